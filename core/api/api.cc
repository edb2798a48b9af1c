/*
 * Answers one JSON request text with one JSON reply text. The request is checked for size, parsed
 * into a variant and visited by a dispatcher, whose overload for that command calls a handler and
 * wraps the result in a response, which is then written out as text. Failures become error replies
 * on the way, so a caller gets text for a bad request as well. The line-based entry does the same
 * and then wipes the caller's buffer, and a separate reader picks the message out of a storage
 * error reply.
 */
#include "core/api/api.h"

#include <sodium.h>

#include <utility>

#include "core/api/api_commands.h"
#include "core/api/day_commands.h"
#include "core/api/profile.h"
#include "core/api/report.h"

namespace tarnwick_core {
namespace {

// The room the reply text starts with; most replies fit.
constexpr size_t kReplyReserve = 128;

// Runs one command and gives its reply. One overload per command.
class Dispatcher {
 public:
  // Keeps references to the caller's shared pointer and to the core behind it, so the pointer must
  // not be null and must outlive the dispatcher.
  Dispatcher(const std::shared_ptr<Core>& core, CommandTime time, AgentStatus agent)
      : shared_(core), core_(*core), time_(time), agent_(std::move(agent)) {}

  // Moves the agent status out into the reply after filling in its core part, so a dispatcher can
  // serve one request only.
  Response operator()(const Request::Status&) {
    agent_.core = handle_status(core_, time_.now_ms, time_.utc_offset_min);
    return {Response::Status{std::move(agent_)}};
  }
  Response operator()(const Request::ActiveConfig&) {
    return {Response::Config{handle_active_config(core_, time_.now_ms, time_.utc_offset_min)}};
  }
  Response operator()(const Request::TodayGoals&) {
    return {Response::Goals{handle_today_goals(core_, time_.now_ms, time_.utc_offset_min)}};
  }
  // The temporary from `lock()` lives until the end of the return expression, so the members are
  // read into the reply before it is released.
  Response operator()(const Request::Members&) {
    return {Response::Members{core_.lock()->log.members}};
  }
  Response operator()(const Request::DevicesSeen&) { return run_devices_seen(core_, time_); }
  // Takes the request by mutable reference because its label and config are moved on; the parsed
  // request must therefore not be const.
  Response operator()(Request::CreateProfile& request) {
    return ok_or_error(create_profile(core_, time_.now_ms, std::move(request.label),
                                      std::move(request.config), Role::kOwner));
  }
  Response operator()(Request::CheckSecret& request) { return run_check_secret(request); }
  Response operator()(Request::SetSecret& request) { return run_set_secret(core_, time_, request); }
  Response operator()(Request::SetConfig& request) {
    const auto effective =
        handle_set_config(core_, time_.now_ms, time_.utc_offset_min, std::move(request.config));
    if (!effective)
      return error_response(effective.error());
    return {Response::Effective{*effective}};
  }
  Response operator()(Request::PlanDay& request) {
    return ok_or_error(
        handle_plan_day(core_, time_.now_ms, time_.utc_offset_min, std::move(request.goals)));
  }
  Response operator()(const Request::StartPass&) {
    return ok_or_error(handle_start_pass(core_, time_.now_ms, time_.utc_offset_min));
  }
  Response operator()(const Request::StartFocus& request) {
    return ok_or_error(
        handle_start_focus(core_, time_.now_ms, time_.utc_offset_min, request.goal_id));
  }
  Response operator()(const Request::EndFocus&) {
    return ok_or_error(handle_end_focus(core_, time_.now_ms, time_.utc_offset_min));
  }
  Response operator()(const Request::CompleteGoal& request) {
    return ok_or_error(handle_complete_goal(core_, time_.now_ms, time_.utc_offset_min,
                                            request.goal_id, request.method, request.score,
                                            request.minutes));
  }
  Response operator()(const Request::Emergency&) {
    return ok_or_error(handle_emergency(core_, time_.now_ms, time_.utc_offset_min));
  }
  // Hands over the shared pointer instead of the plain reference, which lets the callee hold on to
  // the core.
  Response operator()(const Request::PairingOffer&) { return run_pairing_offer(shared_); }
  Response operator()(const Request::PairingPoll&) { return run_pairing_poll(core_); }
  Response operator()(const Request::PairingConfirm&) { return run_pairing_confirm(core_, time_); }
  Response operator()(const Request::PairingCancel&) { return run_pairing_cancel(core_); }
  Response operator()(const Request::PairingJoin& request) {
    return run_pairing_join(core_, request);
  }
  Response operator()(const Request::MyRole&) { return run_my_role(core_); }
  Response operator()(Request::FamilyRequest& request) {
    return run_family_request(core_, time_, request);
  }
  Response operator()(const Request::PendingRequests&) { return run_pending_requests(core_); }
  Response operator()(const Request::FamilyAlerts&) { return run_family_alerts(core_, time_); }
  Response operator()(const Request::AuthState&) { return run_auth_state(core_, time_); }
  Response operator()(Request::AuthorizeLocal& request) {
    return run_authorize_local(core_, time_, request);
  }
  Response operator()(const Request::LockSettings&) { return run_lock_settings(core_); }
  Response operator()(Request::DiagnosticReport& request) {
    // Entries past the limit are cut from the end and the report is still made, rather than the
    // request being refused.
    if (request.platform.size() > kMaxReportPlatformLines)
      request.platform.resize(kMaxReportPlatformLines);
    return {Response::Text{
        diagnostic_report(core_, time_.now_ms, time_.utc_offset_min, request.platform)}};
  }
  Response operator()(const Request::EraseAll&) {
    return ok_or_error(erase_all(shared_, time_.now_ms, time_.utc_offset_min));
  }

 private:
  const std::shared_ptr<Core>& shared_;
  Core& core_;
  CommandTime time_;
  AgentStatus agent_;
};

}  // namespace

Response error_response(const CoreError& error) {
  ErrorReply reply = error_reply(error);
  return {Response::Error{std::move(reply.code), std::move(reply.message), reply.cooldown_minutes}};
}

Response ok_or_error(const CoreResult<void>& result) {
  if (!result)
    return error_response(result.error());
  return {Response::Ok{}};
}

std::string handle_request(const std::shared_ptr<Core>& core, int64_t now_ms,
                           int32_t utc_offset_min, AgentStatus agent, std::string_view request) {
  // Checked before parsing, so an oversized text costs no parse; a request of exactly the limit
  // still passes.
  if (request.size() > kMaxRequestBytes)
    return std::string(kTooLargeReply);
  auto parsed = json::read_text<Request>(request);
  if (!parsed)
    return std::string(kBadRequestReply);

  Dispatcher dispatch(core, {now_ms, utc_offset_min}, std::move(agent));
  // The visit needs an overload for each request type, so a new command without one does not
  // compile.
  const Response response = std::visit(dispatch, parsed->value);
  std::string reply;
  reply.reserve(kReplyReserve);
  json::write(reply, response);
  return reply;
}

std::optional<std::string> storage_failure_message(std::string_view reply) {
  // Error replies are written tag first, so others are told apart unread.
  constexpr std::string_view kStorageReply = R"({"type":"error","code":"error.storage",)";
  // Relies on the writer putting `type` first and `code` second, without spaces. If that layout
  // changes, storage errors no longer match and this returns nothing. A reply starting
  // `{"type":"ok"` already fails here and is not parsed.
  if (!reply.starts_with(kStorageReply))
    return std::nullopt;
  auto read = json::read_text<Response>(reply);
  if (!read)
    return std::nullopt;
  const auto* error = std::get_if<Response::Error>(&read->value);
  if (!error)
    return std::nullopt;
  return error->message;
}

std::string handle_request_line(const std::shared_ptr<Core>& core, int64_t now_ms,
                                int32_t utc_offset_min, AgentStatus agent, std::string& line) {
  // Runs its destructor on every way out, after the reply is built and also when an exception
  // unwinds, so the caller gets the line back empty.
  struct Wipe {
    std::string& line;
    ~Wipe() {
      // Zeroing has to come before `clear()`, which sets the size to 0: in the other order, a
      // 40-byte line would have 0 bytes wiped. Unlike a plain `memset`, `sodium_memzero` is not
      // optimized away.
      sodium_memzero(line.data(), line.size());
      line.clear();
    }
  } wipe{line};
  return handle_request(core, now_ms, utc_offset_min, std::move(agent), line);
}

}  // namespace tarnwick_core
