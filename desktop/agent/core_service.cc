/*
 * Answers the service host by passing its questions to the core library and turning core errors
 * into display text. `open_core_service` opens the store, installs the peer endpoint and wraps the
 * core in a `CoreService`, whose methods then all work on that one shared core. Some writes have
 * no error to return to their caller; their storage failures go to `unstored_` instead, so that a
 * store that cannot write still shows in the log.
 */
#include "desktop/agent/core_service.h"

#include "core/api/api.h"
#include "core/api/profile.h"
#include "core/net/discovery.h"
#include "core/net/quic_peer_net.h"
#include "core/net/sync_round.h"
#include "core/state/append.h"
#include "desktop/agent/logger.h"
#include "desktop/agent/refusal_log.h"

namespace tarnwick_agent {

namespace {

// The core's result with its error as the display text the log shows.
tl::expected<void, std::string> display_error(const tarnwick_core::CoreResult<void>& result) {
  if (!result) {
    return tl::make_unexpected(result.error().message());
  }
  // The empty braces are the success value of an expected without a value, not an empty error
  // text.
  return {};
}

}  // namespace

tl::expected<void, std::string> CoreService::set_time_source() {
  return display_error(tarnwick_core::set_time_source(*core_));
}

tl::expected<void, std::string> CoreService::peer_net_start(uint16_t port) {
  return display_error(tarnwick_core::peer_net_start(*core_, port));
}

void CoreService::peer_net_stop() {
  core_->peer_net_slot().close();
}

tl::expected<uint32_t, std::string> CoreService::sync_round(int64_t wall_ms, int64_t tick_ms) {
  auto completed = tarnwick_core::sync_round(core_, wall_ms, tick_ms);
  // Converted by hand because `display_error` takes only results that carry no value, and this one
  // carries a number.
  if (!completed)
    return tl::make_unexpected(completed.error().message());
  return *completed;
}

bool CoreService::has_members() {
  // The temporary from `lock()` lives to the end of this statement, so the list is read under the
  // state lock, which is free again on return.
  return !core_->lock()->log.members.empty();
}

int64_t CoreService::trusted_now_ms(int64_t wall_ms, int64_t tick_ms) {
  return tarnwick_core::trusted_now_ms(*core_, wall_ms, tick_ms);
}

std::optional<std::string> CoreService::discovery_tag(int64_t now_ms) {
  return tarnwick_core::discovery_tag(*core_, now_ms);
}

bool CoreService::parse_peer_addrs(int64_t now_ms, std::string_view tag, std::string_view address,
                                   uint16_t port) {
  return tarnwick_core::parse_peer_addrs(*core_, now_ms, tag, address, port);
}

void CoreService::record_service_stopped(int64_t now_ms) {
  using tarnwick_core::EventKind;
  // The lock is held for the whole append and released at the end of this statement, before
  // anything is logged. The caller is not told of a failure.
  auto appended = tarnwick_core::append_own_event(
      *core_->lock(), now_ms,
      EventKind{EventKind::Tamper{tarnwick_core::TamperKind::kServiceStopped}});
  log_unstored("tamper", appended);
}

void CoreService::log_unstored(std::string_view what,
                               const tarnwick_core::CoreResult<void>& result) {
  // Errors of another kind end here without a trace, so a caller that must react to them has to
  // look at `result` itself.
  if (!result && result.error().kind() == tarnwick_core::CoreError::Kind::kStorage)
    unstored_.note(what, result.error().message());
}

tl::expected<void, std::string> CoreService::checkpoint() {
  return display_error(tarnwick_core::checkpoint_store(*core_));
}

std::string CoreService::handle_request(int64_t now_ms, int32_t utc_offset_minutes,
                                        tarnwick_core::AgentStatus agent, std::string& line) {
  std::string reply =
      tarnwick_core::handle_request_line(core_, now_ms, utc_offset_minutes, std::move(agent), line);
  // The core has already put its outcome into the reply text, so a storage failure has to be read
  // back out of it. The caller gets the reply unchanged either way.
  if (auto unstored = tarnwick_core::storage_failure_message(reply))
    unstored_.note("command", *unstored);
  return reply;
}

tl::expected<std::shared_ptr<ServiceCore>, std::string> open_core_service(
    const std::filesystem::path& database, std::shared_ptr<tarnwick_core::SecretStore> secrets) {
  auto core = tarnwick_core::open_core(database, std::move(secrets));
  if (!core) {
    return tl::make_unexpected(core.error().message());
  }
  // This has to come before the final `std::move(*core)`, which leaves nothing to ask.
  for (const std::string& problem : (*core)->opening_problems()) {
    log_error("tarnwick_agent::service", "the store lost acknowledged events",
              {{"error", problem}});
  }
  // The callbacks below own these logs through shared pointers, so the logs live as long as a copy
  // of the callback does, also after this function has returned.
  auto refusals = std::make_shared<RefusalLog>();
  auto malformed_frames = std::make_shared<MalformedFrameLog>();
  // No port is given here; it comes later with `peer_net_start`.
  tarnwick_core::install_quic_peer_net(
      *core, "::",
      {[refusals](const tarnwick_quic::Refusal& refusal) { refusals->note(refusal); },
       [malformed_frames](const tarnwick_core::MalformedFrame& frame) {
         malformed_frames->note(frame);
       }});
  return std::make_shared<CoreService>(std::move(*core));
}

}  // namespace tarnwick_agent
