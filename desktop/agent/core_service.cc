#include "desktop/agent/core_service.h"

#include "core/append.h"

namespace tarnwick_agent {

namespace {

// The command API's reply for a failure of its own, with the reason that
// applies until the command API joins the agent.
constexpr char kNoCommandApi[] =
    "{\"type\":\"error\",\"code\":\"error.internal\",\"message\":\"the command API is not part of "
    "this build\",\"cooldown_minutes\":0}";

}  // namespace

tl::expected<void, std::string> CoreService::set_time_source() {
  auto state = core_->lock();
  if (auto stored = state->store.meta_set("time_source", "1"); !stored) {
    return tl::make_unexpected(stored.error().message());
  }
  return {};
}

tl::expected<void, std::string> CoreService::peer_net_start(uint16_t) {
  return tl::make_unexpected(std::string("the peer network is not part of this build"));
}

int64_t CoreService::trusted_now_ms(int64_t wall_ms, int64_t tick_ms) {
  return tarnwick_core::trusted_now_ms(*core_, wall_ms, tick_ms);
}

void CoreService::record_service_stopped(int64_t now_ms) {
  auto state = core_->lock();
  using tarnwick_core::EventKind;
  // A refused or unstored event is of no use to report: nobody is told.
  tarnwick_core::append_own_event(
      *state, now_ms, EventKind{EventKind::Tamper{tarnwick_core::TamperKind::kServiceStopped}});
}

std::string CoreService::handle_request(int64_t, int32_t, std::string_view) {
  return kNoCommandApi;
}

tl::expected<std::shared_ptr<ServiceCore>, std::string> open_core_service(
    const std::filesystem::path& database, std::shared_ptr<tarnwick_core::SecretStore> secrets) {
  auto core = tarnwick_core::open_core(database, std::move(secrets));
  if (!core) {
    return tl::make_unexpected(core.error().message());
  }
  return std::make_shared<CoreService>(std::move(*core));
}

}  // namespace tarnwick_agent
