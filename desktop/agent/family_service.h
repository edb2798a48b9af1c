#pragma once

// The family thread as the shipped agent runs it: the role and the domain
// policy from the agent's core, the local resolver of netfilter on
// 127.0.0.1:53 and [::1]:53, the firewall through nftables and the system's
// resolver settings through the platform layer.

#include <filesystem>
#include <memory>

#include "core/policy/domain_policy.h"
#include "desktop/agent/core_service.h"
#include "desktop/agent/family.h"
#include "netfilter/query_policy.h"
#include "netfilter/resolver.h"
#include "platform/network_tools.h"

namespace tarnwick_agent {

// The resolver's questions answered by the day's domain policy, at the
// trusted time of a clock tick taken for each query. Safe from the
// resolver's worker threads at once; each call takes the core's lock.
class DayQueryPolicy final : public tarnwick_netfilter::QueryPolicy {
 public:
  DayQueryPolicy(std::shared_ptr<tarnwick_core::DomainPolicy> policy,
                 std::shared_ptr<ServiceCore> core,
                 std::shared_ptr<const tarnwick_platform::Clock> clock)
      : policy_(std::move(policy)), core_(std::move(core)), clock_(std::move(clock)) {}

  tarnwick_netfilter::QueryDecision decide(
      const tarnwick_netfilter::QueryQuestion& question) override;

 private:
  std::shared_ptr<tarnwick_core::DomainPolicy> policy_;
  std::shared_ptr<ServiceCore> core_;
  std::shared_ptr<const tarnwick_platform::Clock> clock_;
};

class MachineFamilySystem final : public FamilySystem {
 public:
  // `listen` are the resolver's addresses (the loopback's port 53 unless a
  // test moves it).
  MachineFamilySystem(std::shared_ptr<CoreService> core,
                      std::shared_ptr<const tarnwick_platform::Clock> clock,
                      tarnwick_platform::NetworkTools tools,
                      tarnwick_netfilter::ResolverSettings resolver = {});

  std::optional<tarnwick_core::Role> my_role() override;
  uint32_t use_category_list(tarnwick_core::CategorySet domains) override;
  std::string current_dns_servers() override;
  bool start_resolver(std::vector<asio::ip::udp::endpoint> upstream) override;
  bool resolver_listens() override;
  void block_encrypted_dns() override;
  void point_dns_at_agent() override;
  bool filter_settings_present() override;
  void restore_dns(const std::filesystem::path& upstream_file) override;

  // The addresses the resolver listens on; empty before it started.
  std::vector<asio::ip::udp::endpoint> resolver_addresses() const;

 private:
  std::shared_ptr<CoreService> core_;
  std::shared_ptr<const tarnwick_platform::Clock> clock_;
  const tarnwick_platform::NetworkTools tools_;
  tarnwick_netfilter::ResolverSettings resolver_settings_;
  std::shared_ptr<tarnwick_core::DomainPolicy> policy_;
  // Serves for the life of the thread, which is the life of the process.
  std::unique_ptr<tarnwick_netfilter::Resolver> resolver_;
};

// What `restore-dns` does: the system's own DNS settings back, the firewall
// rules gone and the saved upstream servers (`upstream_file`) forgotten.
void restore_family_network(const tarnwick_platform::NetworkTools& tools,
                            const std::filesystem::path& upstream_file);

// The family thread body for a core opened by open_core_service.
FamilyThread shipped_family_thread(std::filesystem::path install_folder,
                                   std::filesystem::path data_folder,
                                   tarnwick_platform::NetworkTools tools);

}  // namespace tarnwick_agent
