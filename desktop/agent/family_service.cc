/*
 * Connects the family filter to the real machine. shipped_family_thread builds a
 * MachineFamilySystem and a FamilyFilter on the thread's stack and runs the filter's cycles there.
 * The system object passes each request to the core, the resolver or the platform layer. It shares
 * one DomainPolicy with the DayQueryPolicy given to the resolver, so a list loaded by the filter
 * thread is the one that later queries are decided by.
 */
#include "desktop/agent/family_service.h"

#include <cstdlib>
#include <thread>

#include "core/api/family.h"
#include "desktop/agent/logger.h"
#include "platform/firewall.h"
#include "platform/system_dns.h"

namespace tarnwick_agent {

namespace {

namespace fs = std::filesystem;
namespace netfilter = tarnwick_netfilter;
using Action = tarnwick_core::PolicyDecision::Action;

constexpr char kFamilyTarget[] = "tarnwick_agent::family";
constexpr char kCommonTarget[] = "tarnwick_agent::common";

}  // namespace

netfilter::QueryDecision DayQueryPolicy::decide(const netfilter::QueryQuestion& question) {
  // Taken anew for each query, so a rule that depends on the time of day applies from the next
  // lookup on.
  Tick tick = clock_tick(*core_, *clock_);
  auto decision =
      policy_->decide(tick.now_ms, tick.utc_offset_minutes, {question.name, question.type});
  switch (decision.action) {
    case Action::kForward:
      return netfilter::QueryDecision::forward();
    case Action::kForwardSafe:
      return netfilter::QueryDecision::safe_search(std::move(decision.safe_host));
    case Action::kNameError:
      return netfilter::QueryDecision::nxdomain();
    case Action::kEmptyAnswer:
      return netfilter::QueryDecision::empty_answer();
  }
  // Reached only if the action holds none of the values above. With no default label, the compiler
  // can warn when a new action is not handled.
  return netfilter::QueryDecision::drop();
}

// policy_ is built from the member core_, because the parameter of that name has already been
// moved from. This relies on core_ being declared before policy_ in the class, since members are
// initialised in declaration order.
MachineFamilySystem::MachineFamilySystem(std::shared_ptr<CoreService> core,
                                         std::shared_ptr<const tarnwick_platform::Clock> clock,
                                         tarnwick_platform::NetworkTools tools,
                                         netfilter::ResolverSettings resolver)
    : core_(std::move(core)),
      clock_(std::move(clock)),
      tools_(std::move(tools)),
      resolver_settings_(std::move(resolver)),
      policy_(std::make_shared<tarnwick_core::DomainPolicy>(core_->shared_core())) {}

std::optional<tarnwick_core::Role> MachineFamilySystem::my_role() {
  return tarnwick_core::my_role(core_->core());
}

uint32_t MachineFamilySystem::use_category_list(tarnwick_core::CategorySet domains) {
  return policy_->use_category_list(std::move(domains));
}

std::string MachineFamilySystem::current_dns_servers() {
  return tarnwick_platform::current_dns_servers(tools_);
}

bool MachineFamilySystem::start_resolver(std::vector<asio::ip::udp::endpoint> upstream) {
  // Works on a copy, so the configured settings keep their own upstream value and only this start
  // uses the servers passed in.
  netfilter::ResolverSettings settings = resolver_settings_;
  settings.upstream = std::move(upstream);
  auto started = netfilter::Resolver::start(
      std::move(settings), std::make_shared<DayQueryPolicy>(policy_, core_, clock_),
      [](std::string_view message, std::string_view error) {
        log_error(kCommonTarget, message, {{"error", std::string(error)}});
      });
  if (started) {
    // Keeping the result is what keeps the resolver alive; resolver_listens and resolver_addresses
    // read it from here.
    resolver_ = std::move(*started);
    return true;
  }
  // A taken address has been logged already.
  if (started.error().kind == netfilter::ResolverError::Kind::kNoRuntime) {
    log_error(kCommonTarget, "no runtime for the local DNS", {{"error", started.error().text}});
  }
  return false;
}

bool MachineFamilySystem::resolver_listens() {
  // Before a successful start there is no resolver, and the answer is false.
  return resolver_ && resolver_->receiving();
}

void MachineFamilySystem::block_encrypted_dns() {
  // One batch deletes the old rules and adds the new ones.
  if (auto added = tarnwick_platform::add_firewall_rules(
          tools_, tarnwick_platform::doh_resolver_addresses());
      !added) {
    // A failure is only recorded. The caller gets no result, so the filter still counts as active
    // and goes on to set the DNS.
    log_debug(kFamilyTarget, "firewall rules not added", {{"error", added.error()}});
  }
}

void MachineFamilySystem::point_dns_at_agent() {
  tarnwick_platform::point_dns_at_agent(tools_);
}

bool MachineFamilySystem::filter_settings_present() {
  // Either one is enough, so a filter that was only partly set up or partly undone is still found.
  return tarnwick_platform::firewall_rules_present(tools_) ||
         tarnwick_platform::agent_resolv_conf_in_place(tools_);
}

void MachineFamilySystem::restore_dns(const fs::path& upstream_file) {
  restore_family_network(tools_, upstream_file);
}

// Shared by the running filter and the `restore-dns` verb. It needs no filter state, only the
// tools and the file path, so it also works in a process that never started a resolver.
void restore_family_network(const tarnwick_platform::NetworkTools& tools,
                            const fs::path& upstream_file) {
  tarnwick_platform::restore_system_dns(tools);
  tarnwick_platform::delete_firewall_rules(tools);
  std::error_code ignored;
  // A file that is already gone is no error here. With it removed, the next filter to start a
  // resolver asks the system for its servers again.
  fs::remove(upstream_file, ignored);
}

std::vector<asio::ip::udp::endpoint> MachineFamilySystem::resolver_addresses() const {
  return resolver_ ? resolver_->listening() : std::vector<asio::ip::udp::endpoint>{};
}

FamilyThread shipped_family_thread(fs::path install_folder, fs::path data_folder,
                                   tarnwick_platform::NetworkTools tools) {
  return [install_folder = std::move(install_folder), data_folder = std::move(data_folder),
          tools = std::move(tools)](std::shared_ptr<ServiceCore> core, ShutdownFlag shutdown) {
    // The shipped agent always opens its core with open_core_service.
    auto shipped_core = std::dynamic_pointer_cast<CoreService>(core);
    // The cast gives null for a core of another type, and the process ends before anything on the
    // machine is changed.
    if (!shipped_core) {
      std::abort();
    }
    // Shared rather than local, because the query policy inside the resolver keeps its own hold on
    // the clock.
    auto clock = std::make_shared<tarnwick_platform::SystemClock>();
    // `tools` is copied, not moved: the closure's captures are const, so it can be called again.
    MachineFamilySystem system(shipped_core, clock, tools);
    // The filter keeps references to `system` and the clock, so it must stay declared after both
    // and be destroyed first.
    FamilyFilter filter(system, {install_folder, data_folder}, *clock);
    family_filter_thread(filter, *shutdown,
                         [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); });
  };
}

}  // namespace tarnwick_agent
