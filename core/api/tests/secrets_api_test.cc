// The local-secret and family commands driven through handle_request, as the
// app sends them.
#include <gtest/gtest.h>

#include <string>

#include "core/api/api.h"
#include "core/tests/api_support.h"

namespace tarnwick_core {
namespace {

using testing::ApiTest;
using testing::denied_reply;
using testing::kHour;
using testing::kMinute;
using testing::kMonday;
using testing::kOk;

constexpr int64_t kNow = kMonday + 10 * kHour;

// Both lists are pasted in as raw JSON, so callers pass the quotes themselves, as in "pin" with
// its quotes, or nothing for an empty list. The other fields are fixed, so this fits only a state
// without contacts, recovery code, lock or pending reset.
std::string auth_reply(std::string_view methods, std::string_view usable, bool unlocked) {
  return R"({"type":"auth","state":{"methods":[)" + std::string(methods) + R"(],"usable":[)" +
         std::string(usable) +
         R"(],"guardian_methods":[],"locked_until_ms":0,"reset_at_ms":null,)"
         R"("has_recovery_code":false,"contact_required":false,"contacts":0,"unlocked":)" +
         (unlocked ? "true" : "false") + "}}";
}

// The message repeats the kind as a prefix, because the reply carries the display text of the
// error and not the bare reason.
std::string protocol_reply(std::string_view message) {
  return R"({"type":"error","code":"error.protocol","message":"protocol: )" + std::string(message) +
         R"(","cooldown_minutes":0})";
}

TEST_F(ApiTest, SecretAndFamilyCommandsWithoutProfile) {
  EXPECT_EQ(call(R"({"cmd":"my_role"})"), R"({"type":"role","role":null})");
  EXPECT_EQ(call(R"({"cmd":"devices_seen"})"), R"({"type":"devices","devices":[]})");
  EXPECT_EQ(call(R"({"cmd":"pending_requests"})"), R"({"type":"requests","requests":[]})");
  EXPECT_EQ(call(R"({"cmd":"family_alerts"})"), R"({"type":"alerts","alerts":[]})");
  // With no method configured there is nothing to unlock with, and the state counts as unlocked.
  EXPECT_EQ(call(R"({"cmd":"auth_state"})"), auth_reply("", "", true));

  EXPECT_EQ(call(R"({"cmd":"check_secret","factor":"pin","secret":"482915"})"), kOk);
  EXPECT_EQ(call(R"({"cmd":"check_secret","factor":"pin","secret":"1357"})"),
            denied_reply("weak_pin"));
  EXPECT_EQ(call(R"({"cmd":"check_secret","factor":"biometric","secret":"x"})"),
            denied_reply("method_not_set"));
  // The strength of the secret is checked before its holder: this PIN is refused as too easy,
  // while the good one below gets as far as the holder check and fails there, since the device has
  // no role.
  EXPECT_EQ(call(R"({"cmd":"set_secret","factor":"pin","secret":"111111"})"),
            denied_reply("easy_pin"));
  EXPECT_EQ(call(R"({"cmd":"set_secret","factor":"pin","secret":"482915"})"),
            protocol_reply("invalid secret holder for this device"));
  // The content of a request is likewise checked before the role. Zero minutes and a bad domain
  // get their own errors, and only the valid rest_day request reaches the rule that the minor must
  // ask.
  EXPECT_EQ(call(R"({"cmd":"family_request","what":{"what":"extra_permit","minutes":0}})"),
            protocol_reply("request out of range"));
  EXPECT_EQ(call(R"({"cmd":"family_request","what":{"what":"add_site","domain":"x"}})"),
            denied_reply("invalid_domain"));
  EXPECT_EQ(call(R"({"cmd":"family_request","what":{"what":"rest_day"}})"),
            protocol_reply("only the minor makes requests"));
}

TEST_F(ApiTest, OwnerSetsAPinAndUnlocksWithIt) {
  create_profile();
  EXPECT_EQ(call(R"({"cmd":"my_role"})"), R"({"type":"role","role":"owner"})");
  EXPECT_EQ(call(R"({"cmd":"set_secret","factor":"pin","secret":"482915"})", kNow), kOk);
  // Setting the PIN does not lock the settings; that takes the lock_settings command below.
  EXPECT_EQ(call(R"({"cmd":"auth_state"})", kNow), auth_reply(R"("pin")", R"("pin")", true));
  EXPECT_EQ(call(R"({"cmd":"lock_settings"})", kNow), kOk);
  EXPECT_EQ(call(R"({"cmd":"auth_state"})", kNow), auth_reply(R"("pin")", R"("pin")", false));
  // A command may also be sent as an array, with its name first and then its fields in order. The
  // wrong PIN is refused, but one such attempt does not keep the right one from working at the
  // same moment.
  EXPECT_EQ(call(R"(["authorize_local","pin","000001"])", kNow), denied_reply("wrong_secret"));
  EXPECT_EQ(call(R"({"cmd":"authorize_local","factor":"pin","secret":"482915"})", kNow), kOk);
  EXPECT_EQ(call(R"({"cmd":"auth_state"})", kNow), auth_reply(R"("pin")", R"("pin")", true));
  const std::string devices = call(R"({"cmd":"devices_seen"})", kNow);
  EXPECT_NE(devices.find(R"("label":"PC")"), std::string::npos) << devices;
  EXPECT_NE(devices.find(R"("is_me":true)"), std::string::npos) << devices;
}

// A laxer change was accepted for the next wake; setting a secret in
// between used to write the configuration in force plus the new method,
// which, being stricter, took over and dropped the promised change.
TEST_F(ApiTest, SettingASecretKeepsAnAcceptedLaterChange) {
  create_profile();
  std::string laxer(testing::kConfigJson);
  // The 19 characters replaced are the quoted key (17), the colon and the digit.
  laxer.replace(laxer.find(R"("permits_per_day":2)"), 19, R"("permits_per_day":3)");
  // 31 hours after the start of Monday is Tuesday 07:00, the wake time at which the laxer change
  // takes force.
  const int64_t tuesday_wake = kMonday + 31 * kHour;
  EXPECT_EQ(call(R"({"cmd":"set_config","config":)" + laxer + "}", kNow),
            R"({"type":"effective","from_ms":)" + std::to_string(tuesday_wake) + "}");
  EXPECT_EQ(call(R"({"cmd":"set_secret","factor":"pin","secret":"482915"})", kNow + kMinute), kOk);

  // Still Monday: the old limit of 2 holds, but the new PIN method is in force at once.
  const std::string monday = call(R"({"cmd":"active_config"})", kNow + 2 * kMinute);
  EXPECT_NE(monday.find(R"("permits_per_day":2)"), std::string::npos) << monday;
  EXPECT_NE(monday.find(R"("pin")"), std::string::npos) << monday;
  // A minute past the wake both must hold: the promised limit of 3, and the PIN set after that
  // change was accepted.
  const std::string tuesday = call(R"({"cmd":"active_config"})", tuesday_wake + kMinute);
  EXPECT_NE(tuesday.find(R"("permits_per_day":3)"), std::string::npos) << tuesday;
  EXPECT_NE(tuesday.find(R"("pin")"), std::string::npos) << tuesday;
}

TEST_F(ApiTest, RequestLineIsWipedWhateverTheOutcome) {
  // The first request is complete and the second lacks its factor, so both a handled and a
  // rejected line are covered. Each is a copy, because the call below wipes it.
  for (std::string line :
       {std::string(R"({"cmd":"check_secret","factor":"pin","secret":"482915"})"),
        std::string(R"({"cmd":"check_secret","secret":"482915"})")}) {
    // The expected reply is obtained first, while the line still has its content.
    const std::string expected = call(line);
    // Pointer and size are saved because the string is empty afterwards. Reading through the
    // pointer relies on the call clearing the string without releasing its buffer.
    const char* bytes = line.data();
    const size_t size = line.size();
    EXPECT_EQ(handle_request_line(core_, kNow, 0, AgentStatus{}, line), expected);
    EXPECT_TRUE(line.empty());
    EXPECT_EQ(std::string(bytes, size), std::string(size, '\0')) << "the buffer itself is zeroed";
  }
}

}  // namespace
}  // namespace tarnwick_core
