// A real core (an SQLCipher file in a temporary folder) whose device joins a
// profile with a chosen role, with peers whose events can be applied as if
// they had replicated. Shared by the tests of the commands on a profile.
#ifndef TARNWICK_CORE_TESTS_PROFILE_FIXTURE_H_
#define TARNWICK_CORE_TESTS_PROFILE_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/state/core.h"
#include "core/records/events.h"
#include "core/tests/test_support.h"

namespace tarnwick_core::testing {

inline constexpr int64_t kProfileStart = 1'700'000'000'000;

class ProfileFixture : public ::testing::Test {
 protected:
  void SetUp() override;

  // Makes the profile at kProfileStart: the member list (this device with
  // `role`, then `others`) and `config` in force from then on, both written
  // by this device when it is an owner or guardian. Otherwise peer 1 writes
  // them and leads the list, as the guardian of a minor or the owner a
  // trusted contact serves.
  void create_profile(Role role, std::vector<Member> others = {}, const Config& config = {});

  // Appends an event of this device at `now`; the test fails if it is refused.
  void append(int64_t now, EventKind kind);
  // Applies an event of peer `number` (1 to 3) as if it had replicated.
  void apply_peer(int number, int64_t at_ms, EventKind kind);

  std::string my_id();
  // The kinds of the events this device has stored, in the order written.
  std::vector<EventKind> stored_kinds();

  TestDevice& peer(int number) { return peers_.at(static_cast<size_t>(number - 1)); }

  TempDir dir_;
  std::shared_ptr<Core> core_;

 private:
  std::vector<TestDevice> peers_{TestDevice(1), TestDevice(2), TestDevice(3)};
};

}  // namespace tarnwick_core::testing

#endif  // TARNWICK_CORE_TESTS_PROFILE_FIXTURE_H_
