#pragma once

// The service host's view of the agent's core (core/core.h): what
// ServiceCore asks, answered by the core library and its command API.

#include <filesystem>
#include <memory>

#include "core/state/core.h"
#include "desktop/agent/service.h"
#include "desktop/agent/storage_failure_log.h"

namespace tarnwick_agent {

class CoreService final : public ServiceCore {
 public:
  explicit CoreService(std::shared_ptr<tarnwick_core::Core> core) : core_(std::move(core)) {}

  tl::expected<void, std::string> set_time_source() override;
  tl::expected<void, std::string> peer_net_start(uint16_t port) override;
  void peer_net_stop() override;
  tl::expected<uint32_t, std::string> sync_round(int64_t wall_ms, int64_t tick_ms) override;
  bool has_members() override;
  int64_t trusted_now_ms(int64_t wall_ms, int64_t tick_ms) override;
  std::optional<std::string> discovery_tag(int64_t now_ms) override;
  bool parse_peer_addrs(int64_t now_ms, std::string_view tag, std::string_view address,
                        uint16_t port) override;
  void record_service_stopped(int64_t now_ms) override;
  tl::expected<void, std::string> checkpoint() override;
  std::string handle_request(int64_t now_ms, int32_t utc_offset_minutes,
                             tarnwick_core::AgentStatus agent, std::string& line) override;

  tarnwick_core::Core& core() { return *core_; }
  const std::shared_ptr<tarnwick_core::Core>& shared_core() const { return core_; }

  // Logs `result` when it is a failure to store `what` (a full disk); the
  // rules' refusals are no failure of the disk and are not logged.
  void log_unstored(std::string_view what, const tarnwick_core::CoreResult<void>& result);

 private:
  std::shared_ptr<tarnwick_core::Core> core_;
  StorageFailureLog unstored_;
};

// The CoreOpener of the shipped agent: open_core with the peer endpoint on
// the QUIC transport, its error shown as the core's display text
// ("system keystore: ..."). What the core opened despite (events a damaged
// store lost) is logged as errors.
tl::expected<std::shared_ptr<ServiceCore>, std::string> open_core_service(
    const std::filesystem::path& database, std::shared_ptr<tarnwick_core::SecretStore> secrets);

}  // namespace tarnwick_agent
