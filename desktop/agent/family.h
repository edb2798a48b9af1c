#pragma once

// The family web filter's thread. Once a minute it asks for this device's
// role; the first time it finds a minor's device it loads the signed
// category list into the domain policy, finds the upstream DNS servers
// (upstream.txt in the data folder, written from the system's own servers
// when missing) and starts the local resolver. While the resolver listens
// and the device is a minor's, the firewall holds every lookup to it and
// the system's DNS is pointed at it, at once and again every five minutes
// ("family-mode web filter active").
//
// The machine is never left pointing at a resolver that is not there: when
// the local resolver cannot listen (or stops), or the device is found no
// longer to be a minor's (also when a previous run of the agent left its
// settings behind), the settings are undone as `restore-dns` undoes them.
// A resolver that does not listen ends the thread.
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
  // true when it listens on at least one of its addresses.
  virtual bool start_resolver(std::vector<asio::ip::udp::endpoint> upstream) = 0;
  // Whether the started resolver still receives on at least one address.
  virtual bool resolver_listens() = 0;
  // Replaces the firewall rules that hold every lookup to the local resolver.
  virtual void block_encrypted_dns() = 0;
  // Points the system's DNS at the local resolver.
  virtual void point_dns_at_agent() = 0;
  // Whether the firewall rules or DNS settings of a filter are in place,
  // perhaps left by an earlier run of the agent.
  virtual bool filter_settings_present() = 0;
  // Undoes them as `restore-dns` does, `upstream_file` included.
  virtual void restore_dns(const std::filesystem::path& upstream_file) = 0;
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
  // does not listen.
  bool cycle();

 private:
  bool filter();
  void stop_filtering();
  void load_category_list();
  std::vector<asio::ip::udp::endpoint> upstream_servers();
  std::filesystem::path upstream_file() const;

  FamilySystem& system_;
  const FamilySettings settings_;
  const tarnwick_platform::Clock& clock_;
  bool resolver_started_ = false;
  // The firewall rules and DNS settings are the filter's: set once the
  // filter is on, cleared when it is undone.
  bool filtering_ = false;
  // Whether an earlier run's settings have been looked for.
  bool leftovers_checked_ = false;
  int64_t next_dns_run_ms_;  // on the clock's tick count
};

// The thread's body: a cycle, then `sleep` for kFamilyCycle, until
// `shutdown` is seen (before each cycle) or the filter ends.
void family_filter_thread(FamilyFilter& filter, const std::atomic<bool>& shutdown,
                          const std::function<void(std::chrono::seconds)>& sleep);

}  // namespace tarnwick_agent
