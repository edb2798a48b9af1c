/*
 * Keeps this device's mDNS announcement in step with the tag the core gives for the current time,
 * and offers resolved services to the core as possible peers. The thread body starts the
 * responder, then the browse, then repeats passes; a pass updates the announcement before it waits
 * for a browse result. The last tag is carried from pass to pass, and an address the core accepts
 * wakes the sync thread if a sender was given.
 */
#include "desktop/agent/lan.h"

#include <string_view>
#include <utility>

#include "core/net/discovery.h"
#include "desktop/agent/logger.h"

namespace tarnwick_agent {
namespace {

constexpr std::string_view kTarget = "tarnwick_agent::lan";

std::string full_name(const std::string& tag) {
  return tag + "." + std::string(tarnwick_core::kDiscoveryServiceType);
}

}  // namespace

LanDiscovery::LanDiscovery(DiscoveryCore& core, tarnwick_platform::Mdns& mdns,
                           std::optional<SyncWakeSender> wake)
    : core_(core), mdns_(mdns), wake_(std::move(wake)) {}

void LanDiscovery::pass(int64_t now_ms, std::chrono::milliseconds wait) {
  follow_tag(now_ms);
  if (auto result = mdns_.next_result(wait)) take(*result, now_ms);
}

// A registration that fails is tried again only when the tag changes, that
// is the next day.
void LanDiscovery::follow_tag(int64_t now_ms) {
  std::optional<std::string> tag = core_.discovery_tag(now_ms);
  // Two empty optionals compare equal as well, so having no tag and nothing announced does no
  // work.
  if (tag == announced_) return;
  if (announced_) mdns_.withdraw(full_name(*announced_));
  if (tag) {
    log_debug(kTarget, "announcing over mDNS", {{"tag", *tag}});
    tarnwick_platform::MdnsAnnouncement announcement{
        *tag, std::string(tarnwick_core::kDiscoveryServiceType), *tag + ".local.",
        tarnwick_core::kDiscoveryPort};
    if (auto announced = mdns_.announce(announcement); !announced) {
      log_warn(kTarget, "could not announce over mDNS", {{"error", announced.error()}});
    }
  }
  announced_ = std::move(tag);
}

void LanDiscovery::take(const tarnwick_platform::MdnsResult& result, int64_t now_ms) {
  if (result.kind != tarnwick_platform::MdnsResult::Kind::kResolved) return;
  const std::string suffix = "." + std::string(tarnwick_core::kDiscoveryServiceType);
  if (!result.full_name.ends_with(suffix)) return;
  // Cutting the suffix undoes full_name: "abc" plus "." plus the type gives back "abc". The view
  // points into `result` and must not outlive it.
  const std::string_view tag =
      std::string_view(result.full_name).substr(0, result.full_name.size() - suffix.size());
  for (const std::string& address : result.addresses) {
    const bool member = core_.parse_peer_addrs(now_ms, tag, address, result.port);
    log_debug(kTarget, "mDNS resolved a service",
              {{"tag", std::string(tag)},
               {"address", address},
               {"port", std::to_string(result.port)},
               {"member", member ? "yes" : "no"}});
    // The first accepted address ends the loop, so a service with several addresses sends at most
    // one wake.
    if (member) {
      if (wake_) wake_->send();
      return;
    }
  }
}

void lan_discovery_thread(ServiceCore& core, const tarnwick_platform::Clock& clock,
                          const MdnsStarter& start_mdns, const std::atomic<bool>& shutdown,
                          std::optional<SyncWakeSender> wake) {
  auto mdns = start_mdns();
  if (!mdns) {
    log_error(kTarget, "no mDNS: peers must be paired again to be found", {{"error", mdns.error()}});
    return;
  }
  if (auto browsing = (*mdns)->browse(std::string(tarnwick_core::kDiscoveryServiceType));
      !browsing) {
    log_error(kTarget, "mDNS browse failed", {{"error", browsing.error()}});
    return;
  }
  LanDiscovery discovery(core, **mdns, std::move(wake));
  // The flag is read between passes, so a quiet network can delay the end by up to kDiscoveryPass,
  // 30 seconds.
  while (!shutdown.load()) {
    discovery.pass(clock_tick(core, clock).now_ms, kDiscoveryPass);
  }
}

}  // namespace tarnwick_agent
