// Helpers shared by the core's tests.
#ifndef TARNWICK_CORE_TESTS_TEST_SUPPORT_H_
#define TARNWICK_CORE_TESTS_TEST_SUPPORT_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/crypto/crypto.h"
#include "core/log/store.h"
#include "core/records/events.h"
#include "core/records/members.h"

namespace tarnwick_core {

// Lets test failures show errors as text.
void PrintTo(const CoreError& error, std::ostream* out);

}  // namespace tarnwick_core

namespace tarnwick_core::testing {

// The content of a file of tests/data.
std::string read_test_data(std::string_view name);

// Hex text to bytes; aborts the test program on bad input (fixtures only).
std::vector<uint8_t> unhex(std::string_view hex);

// A fresh directory under the system's temporary folder, removed with the
// object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A device with its own signing key, for making events as peers would.
class TestDevice {
 public:
  // Devices made with the same number have the same key.
  explicit TestDevice(int number);

  const std::string& id() const { return id_; }
  Member member(Role role) const;
  // A correctly signed event of this device.
  SignedEvent sign(uint64_t seq, std::optional<std::string> prev, int64_t at_ms,
                   EventKind kind) const;
  // Signs any body, whatever its author says.
  SignedEvent sign_body(EventBody body) const;
  // The next event after this device's previous one made with sign_next.
  SignedEvent sign_next(int64_t at_ms, EventKind kind);

 private:
  crypto::Ed25519Signer signer_;
  std::string id_;
  uint64_t seq_ = 0;
  std::optional<std::string> prev_;
};

// Makes the store refuse every new row of `table`, as a full disk does
// ("database or disk is full"), until the object goes. For tests that use
// the store from one thread.
class RefusedInserts {
 public:
  explicit RefusedInserts(Store& store, std::string table = "events");
  ~RefusedInserts();
  RefusedInserts(const RefusedInserts&) = delete;
  RefusedInserts& operator=(const RefusedInserts&) = delete;

 private:
  Store& store_;
  std::string trigger_;
};

EventKind members_changed(std::vector<Member> members);
EventKind heartbeat();

}  // namespace tarnwick_core::testing

#endif  // TARNWICK_CORE_TESTS_TEST_SUPPORT_H_
