#pragma once

// The family web filter's thread. Once a minute it asks for this device's
// role; the first time it finds a minor's device it loads the signed
// category list into the domain policy, finds the upstream DNS servers
// (upstream.txt in the data folder, written from the system's own servers
// when missing), starts the local resolver, blocks encrypted DNS in the
// firewall and logs "family-mode web filter active". From then on, while
// the device is a minor's, it points the system's DNS at the local resolver
// at once and again every five minutes. Nothing is ever undone here: that is
// what `restore-dns` is for.
//
// What the thread changes on the machine and asks of the core goes through
// FamilySystem: family_service.h gives the shipped one (the agent's core,
// the netfilter resolver, nftables and the system's resolver settings);
// tests give a double. Records go to the agent's log under the targets
// tarnwick_agent::family and tarnwick_agent::common.

#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/policy/category_list.h"
#include "core/records/members.h"
#include "platform/clock.h"

namespace tarnwick_agent {

class FamilySystem {
 public:
  virtual ~FamilySystem() = default;

  // This device's role, or none while it belongs to no profile.
  virtual std::optional<tarnwick_core::Role> my_role() = 0;
  // Makes a verified category list the domain policy's; returns the number
  // of domains the policy holds.
  virtual uint32_t use_category_list(tarnwick_core::CategorySet domains) = 0;
  // The DNS servers the system uses now, one address text per line.
  virtual std::string current_dns_servers() = 0;
  // Starts the local resolver forwarding to `upstream` (possibly empty);
  // false only when it cannot run at all in this process.
  virtual bool start_resolver(std::vector<asio::ip::udp::endpoint> upstream) = 0;
  // Replaces the firewall rules against encrypted DNS.
  virtual void block_encrypted_dns() = 0;
  // Points the system's DNS at the local resolver.
  virtual void point_dns_at_agent() = 0;
};

struct FamilySettings {
  std::filesystem::path install_folder;  // holds lists/categories.txt and its .minisig
  std::filesystem::path data_folder;     // holds upstream.txt
  // The key the category list must be signed with.
  std::string category_list_key = std::string(tarnwick_core::category_list_public_key());
};

// How often the system's DNS is pointed at the local resolver again, since
// the network's own settings may come back (a new connection, DHCP).
inline constexpr int64_t kDnsRepeatMs = 300'000;
// The thread's cycle.
inline constexpr std::chrono::seconds kFamilyCycle{60};

// The thread's state and one cycle of it. `system` and `clock` must outlive
// the filter; one thread uses it.
class FamilyFilter {
 public:
  FamilyFilter(FamilySystem& system, FamilySettings settings,
               const tarnwick_platform::Clock& clock);

  // One cycle. False once the thread must end because the local resolver
  // could not run.
  bool cycle();

 private:
  bool start_up();
  void load_category_list();
  std::vector<asio::ip::udp::endpoint> upstream_servers();

  FamilySystem& system_;
  const FamilySettings settings_;
  const tarnwick_platform::Clock& clock_;
  bool started_ = false;
  int64_t next_dns_run_ms_;  // on the clock's tick count
};

// The thread's body: a cycle, then `sleep` for kFamilyCycle, until
// `shutdown` is seen (before each cycle) or the filter ends.
void family_filter_thread(FamilyFilter& filter, const std::atomic<bool>& shutdown,
                          const std::function<void(std::chrono::seconds)>& sleep);

}  // namespace tarnwick_agent
