// A core opened on a fresh database, driven through handle_request with
// JSON lines as the app sends them.
#ifndef TARNWICK_CORE_TESTS_API_SUPPORT_H_
#define TARNWICK_CORE_TESTS_API_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/api/api.h"
#include "core/state/core.h"
#include "core/log/secret_store.h"
#include "core/tests/test_support.h"

namespace tarnwick_core::testing {

// Monday 2026-12-14 00:00 UTC; the tests run at offset 0.
inline constexpr int64_t kMonday = 1'797'206'400'000;
inline constexpr int64_t kHour = 3'600'000;
inline constexpr int64_t kMinute = 60'000;

// Wakes at 07:00, sleeps at 23:00, two 5-minute passes a day an hour apart,
// one key goal "read" (focus or honor, 25 focus minutes) every day.
inline constexpr std::string_view kConfigJson =
    R"({"schedule":{"wake":{"minutes":420},"bedtime":{"minutes":1380}},"permits_per_day":2,)"
    R"("permit_minutes":5,"permit_cooldown_minutes":60,"emergency_minutes":30,)"
    R"("emergency_penalty":1,"habit_penalty":false,"goals":[{"id":"read","title":"Read",)"
    R"("kind":"key","target_minutes":25,"target_count":1,"methods":["focus_session",)"
    R"("honor_declaration"],"weekdays":127}],"free_days":0,"essential_apps":[],)"
    R"("focus_apps":[],"web_allowlist":[]})";

class ApiTest : public ::testing::Test {
 protected:
  ApiTest();

  // The reply to `request` at `now_ms` (offset 0, empty agent status).
  std::string call(std::string_view request, int64_t now_ms = kMonday + 10 * kHour);
  // create_profile with kConfigJson, or `config` when given, at `now_ms`.
  void create_profile(int64_t now_ms = kMonday + 8 * kHour, std::string_view config = kConfigJson);

  std::shared_ptr<Core> reopen();

  TempDir dir_;
  std::shared_ptr<MemorySecretStore> secrets_ = std::make_shared<MemorySecretStore>();
  std::shared_ptr<Core> core_;
};

// The error reply text for a refusal.
std::string denied_reply(std::string_view reason, int minutes = 0);
inline constexpr std::string_view kOk = R"({"type":"ok"})";

}  // namespace tarnwick_core::testing

#endif  // TARNWICK_CORE_TESTS_API_SUPPORT_H_
