/*
 * Sends JSON requests to the command interface and compares whole replies as text, so the order of
 * fields and the wording of messages are pinned as well. The first tests run on a device without a
 * profile and cover the size limit, the accepted and refused forms of a request and the pairing
 * replies. The later ones create a profile and look both at the replies and at the state behind
 * them. A lock on the state is taken either for a single statement or after the last request of a
 * test.
 */
#include "core/api/api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log/event_log.h"
#include "core/tests/api_support.h"

namespace tarnwick_core {
namespace {

using testing::ApiTest;
using testing::denied_reply;
using testing::kOk;

// The "core" field is null because there is no configuration to compute a day from; the other
// fields are null because the agent record is empty.
constexpr std::string_view kEmptyStatus =
    R"({"type":"status","agent":{"core":null,"blocked_app":null,"blocked_at_ms":null,)"
    R"("grace_until_ms":null,"synced_at_ms":null}})";

TEST_F(ApiTest, DeviceWithoutProfile) {
  EXPECT_EQ(call(R"({"cmd":"status"})"), kEmptyStatus);
  EXPECT_EQ(call(R"({"cmd":"members"})"), R"({"type":"members","members":[]})");
  EXPECT_EQ(call(R"({"cmd":"active_config"})"), R"({"type":"config","config":null})");
  EXPECT_EQ(call(R"({"cmd":"today_goals"})"), R"({"type":"goals","goals":[]})");
  EXPECT_EQ(call(R"({"cmd":"lock_settings"})"), kOk);

  // Commands that name a goal answer that the goal is unknown, whereas the commands in the loop
  // below answer that nothing is configured.
  EXPECT_EQ(call(R"({"cmd":"start_focus","goal_id":"read"})"), denied_reply("unknown_goal"));
  EXPECT_EQ(call(R"({"cmd":"complete_goal","goal_id":"read","method":"honor_declaration",)"
                 R"("score":80,"minutes":0})"),
            denied_reply("unknown_goal"));
  for (std::string_view request : {R"({"cmd":"plan_day","goals":[]})", R"({"cmd":"start_pass"})",
                                   R"({"cmd":"end_focus"})", R"({"cmd":"emergency"})"}) {
    EXPECT_EQ(call(request), denied_reply("not_configured")) << request;
  }
}

// The agent record is passed in by the caller and copied into the reply: unset fields become null,
// and a negative time is written as it is.
TEST_F(ApiTest, StatusCarriesTheAgentRecord) {
  AgentStatus agent;
  agent.blocked_app = "windows:exe:Game|game.exe";
  agent.blocked_at_ms = 5;
  agent.synced_at_ms = -7;
  EXPECT_EQ(handle_request(core_, 0, 0, agent, R"({"cmd":"status"})"),
            R"({"type":"status","agent":{"core":null,"blocked_app":"windows:exe:Game|game.exe",)"
            R"("blocked_at_ms":5,"grace_until_ms":null,"synced_at_ms":-7}})");
}

TEST_F(ApiTest, SizeLimitIsTestedBeforeReading) {
  const std::string status = R"({"cmd":"status"})";
  // Trailing spaces are legal around JSON, so padding reaches the exact limit without changing the
  // request's meaning.
  std::string largest = status + std::string(kMaxRequestBytes - status.size(), ' ');
  ASSERT_EQ(largest.size(), 65'536u);
  EXPECT_EQ(call(largest), kEmptyStatus);
  // One more space, 65,537 bytes in all, changes the answer although the JSON is still readable.
  EXPECT_EQ(call(largest + " "), kTooLargeReply);
  EXPECT_EQ(
      call(R"({"cmd":"status","x":")" + std::string(kMaxRequestBytes, 'a') + R"("})"),
      R"({"type":"error","code":"error.too_large","message":"message too large","cooldown_minutes":0})");
}

TEST_F(ApiTest, UnreadableRequestsAreBadRequests) {
  // Besides broken JSON the list holds a repeated key, an unknown and a missing command, missing
  // or wrongly typed fields, a control character after the object and a byte that is not UTF-8.
  // The numbers 256 and 65536 are each one past what 8 and 16 bits can hold, so they must be
  // refused and not wrapped to 0.
  const std::vector<std::string_view> bad{
      "",
      "\n",
      R"({"cmd":"status"}x)",
      R"({"cmd":"status"} x)",
      R"({"cmd":"status","cmd":"status"})",
      R"({"cmd":"stats"})",
      R"({"goal_id":"read"})",
      R"({"cmd":"start_focus"})",
      R"({"cmd":"start_focus","goal_id":7})",
      R"(["complete_goal","read","pose_reps",256,20])",
      R"(["complete_goal","read","pose_reps",80])",
      R"({"cmd":"complete_goal","goal_id":"read","method":"pose_reps","score":80,"minutes":65536})",
      R"({"cmd":"create_profile","label":"PC"})",
      "{\"cmd\":\"status\"}\x01",
      "{\"cmd\":\"st\xff\"}",
  };
  for (std::string_view request : bad) {
    EXPECT_EQ(
        call(request),
        R"({"type":"error","code":"error.bad_request","message":"invalid request","cooldown_minutes":0})")
        << request;
  }
}

TEST_F(ApiTest, ReadableRequestForms) {
  // Spaces, tabs and a line ending around the object are accepted, in contrast to the stray
  // characters refused above.
  EXPECT_EQ(call("{\"cmd\":\"status\"}\r\n"), kEmptyStatus);
  EXPECT_EQ(call(" \t{\"cmd\":\"status\"}   "), kEmptyStatus);
  // A command may also be an array: its name first, then its fields by position.
  EXPECT_EQ(call(R"(["status"])"), kEmptyStatus);
  // Read as start_focus for "read": without a profile no goal is known.
  EXPECT_EQ(call(R"({"goal_id":"read","cmd":"start_focus","later":[1,{"x":null}]})"),
            denied_reply("unknown_goal"));
  // The same array with 256 as score, or without its last element, is a bad request; here the
  // refusal comes from the goal, which shows that the request was read.
  EXPECT_EQ(call(R"(["complete_goal","read","pose_reps",80,20])"), denied_reply("unknown_goal"));
}

TEST_F(ApiTest, PairingCommandsReplyWithTheirRecords) {
  auto protocol_error = [](std::string_view message) {
    return R"({"type":"error","code":"error.protocol","message":"protocol: )" +
           std::string(message) + R"(","cooldown_minutes":0})";
  };
  // Cancelling succeeds even when there is nothing to cancel, while polling and confirming need an
  // offer.
  const std::vector<std::pair<std::string_view, std::string>> cases{
      {R"({"cmd":"pairing_poll"})", protocol_error("no pairing in progress")},
      {R"({"cmd":"pairing_cancel"})", R"({"type":"ok"})"},
      {R"({"cmd":"pairing_confirm"})", protocol_error("no pairing in progress")},
      {R"({"cmd":"pairing_join","qr":"x","label":"PC"})", protocol_error("invalid QR")},
  };
  for (const auto& [request, expected] : cases)
    EXPECT_EQ(call(request), expected) << request;
}

TEST_F(ApiTest, CreateProfileWritesThreeEventsAtOneTime) {
  const int64_t now = testing::kMonday + 8 * testing::kHour;
  create_profile(now);

  // This guard keeps the state locked to the end of the test, so further requests do not belong
  // below it.
  auto state = core_->lock();
  const std::string self = state->keys.device_id();
  ASSERT_EQ(state->log.members.size(), 1u);
  EXPECT_EQ(state->log.members[0].device_id, self);
  EXPECT_EQ(state->log.members[0].role, Role::kOwner);
  EXPECT_EQ(state->log.members[0].node_id, state->keys.node_id());
  EXPECT_EQ(state->log.members[0].label, "PC");
  // The genesis author is kept twice, in the log in memory and in the store's meta values, and the
  // two must agree.
  EXPECT_EQ(state->log.genesis_author, self);
  EXPECT_EQ(state->store.meta_get("genesis_author").value(), self);

  const auto inputs = events_in_order(state->log);
  // All three events carry the same time, so their order cannot come from the clock; the member
  // list has to come first and the configuration last.
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<EventKind::MembersChanged>(inputs[0].kind.value));
  EXPECT_TRUE(std::holds_alternative<EventKind::DiscoveryKey>(inputs[1].kind.value));
  const auto& changed = std::get<EventKind::ConfigChanged>(inputs[2].kind.value);
  EXPECT_EQ(changed.effective_from_ms, now);
  for (const auto& input : inputs)
    EXPECT_EQ(input.at_ms, now);
  // The discovery key is 32 random bytes written as hexadecimal, hence 64 characters.
  EXPECT_EQ(std::get<EventKind::DiscoveryKey>(inputs[1].kind.value).key.size(), 64u);
}

TEST_F(ApiTest, CreateProfileRefusals) {
  auto create = [&](const std::string& label) {
    return call(R"({"cmd":"create_profile","label":")" + label + R"(","config":)" +
                std::string(testing::kConfigJson) + "}");
  };
  const std::string too_long =
      R"({"type":"error","code":"error.protocol","message":"protocol: device name too long","cooldown_minutes":0})";
  // One character over the limit of 64. The refusal leaves no profile behind, or the next creation
  // would fail.
  EXPECT_EQ(create(std::string(65, 'a')), too_long);
  std::string emoji;
  for (int i = 0; i < 20; ++i)
    emoji += "\xF0\x9F\x98\x80";
  // The label takes 80 bytes, so a limit counted in bytes would have refused it.
  EXPECT_EQ(create(emoji), kOk);  // 20 characters of 4 bytes

  // This label has an allowed length, so only the existing profile can be the reason for the
  // refusal.
  EXPECT_EQ(
      create(std::string(64, 'a')),
      R"({"type":"error","code":"error.protocol","message":"protocol: the profile already exists","cooldown_minutes":0})");
  // Three events from the one successful creation: neither refusal added any.
  EXPECT_EQ(core_->lock()->log.accepted.size(), 3u);
}

// The limit itself is allowed. Each character takes two bytes, so the label is 128 bytes long.
TEST_F(ApiTest, LabelOfSixtyFourCharactersIsAccepted) {
  std::string label;
  for (int i = 0; i < 64; ++i)
    label += "\xC3\xA9";
  EXPECT_EQ(call(R"({"cmd":"create_profile","label":")" + label + R"(","config":)" +
                 std::string(testing::kConfigJson) + "}"),
            kOk);
}

TEST_F(ApiTest, MembersAndTheConfigurationAfterCreation) {
  create_profile();
  const std::string self = core_->lock()->keys.device_id();
  const std::string reply = call(R"({"cmd":"members"})");
  // Searching backwards from position 0 can match only at the start, so this tests the beginning
  // of the reply and leaves the remaining member fields open.
  EXPECT_EQ(reply.rfind(R"({"type":"members","members":[{"device_id":")" + self, 0), 0u) << reply;
  // The configuration must come back byte for byte, so kConfigJson has to stay in exactly the form
  // the core writes.
  EXPECT_EQ(call(R"({"cmd":"active_config"})"),
            R"({"type":"config","config":)" + std::string(testing::kConfigJson) + "}");
}

TEST_F(ApiTest, LockSettingsClearsTheLocalAuthorization) {
  // The temporary guard is released at the end of the statement, before the request runs.
  core_->lock()->local_auth_at = 5;
  EXPECT_EQ(call(R"({"cmd":"lock_settings"})"), kOk);
  EXPECT_FALSE(core_->lock()->local_auth_at.has_value());
}

}  // namespace
}  // namespace tarnwick_core
