// The domain policy: what the local DNS resolver does with each query on
// this device. On a minor's device the day decides: locked or asleep, only
// the always-reachable services resolve; in a focus session those and the
// session's sites; while the day is open (a pass, a free day, an emergency)
// everything but the category list's domains, with the search engines and
// the video site held to their safe hosts. Any other device passes every
// well-formed query on unchanged. The policy also counts the sites the
// category list blocked each day and, once the next day has begun, reports
// their number to the profile as a blocked_attempts event.
//
// The policy reads questions, not DNS messages: the resolver decodes the
// query and builds the answer the decision names.
//
//   DomainPolicy policy(core);
//   PolicyDecision decision = policy.decide(now_ms, utc_offset, DnsQuestion{"www.example.org", 1});
//
// Every call takes the core's state lock for its whole duration (the policy's
// own fields are guarded by it too), so callers must not hold it; safe from
// any thread.
#ifndef TARNWICK_CORE_POLICY_DOMAIN_POLICY_H_
#define TARNWICK_CORE_POLICY_DOMAIN_POLICY_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/policy/category_list.h"
#include "core/policy/hosts.h"
#include "core/state/core.h"

namespace tarnwick_core {

// What the day allows this device.
struct SiteRule {
  enum class Kind : uint8_t {
    kUnfiltered,  // no member of the profile, or not a minor
    kAllowOnly,   // asleep, locked (no sites) or in focus (the session's sites)
    kOpen,        // pass, free day, emergency, or no status to go by
  };
  Kind kind = Kind::kUnfiltered;
  std::vector<std::string> sites;

  bool operator==(const SiteRule&) const = default;
};

// The first question of a query: its name in text form (as the client sent
// it, normalized here) and its type.
struct DnsQuestion {
  std::string_view name;
  uint16_t type = 0;
};

// What the resolver does with a query.
struct PolicyDecision {
  enum class Action : uint8_t {
    kForward,      // the query as received goes upstream
    kForwardSafe,  // a query for `safe_host` goes upstream in its place
    kNameError,    // answered at once: NXDOMAIN, no records
    kEmptyAnswer,  // answered at once: NOERROR, no records
  };
  Action action = Action::kForward;
  std::string safe_host;  // kForwardSafe only

  bool operator==(const PolicyDecision&) const = default;
};

// The question types that announce encrypted services (HTTPS, SVCB); a
// filtered device answers them empty so that browsers fall back to plain
// look-ups.
inline constexpr uint16_t kTypeSvcb = 64;
inline constexpr uint16_t kTypeHttps = 65;

// A rule is used for this long after it was computed.
inline constexpr int64_t kSiteRuleCacheMs = 5'000;
// The most distinct sites counted for one day.
inline constexpr size_t kMaxBlockedSites = 10'000;

class DomainPolicy {
 public:
  explicit DomainPolicy(std::shared_ptr<Core> core, PolicyHosts hosts = shipped_policy_hosts());
  DomainPolicy(const DomainPolicy&) = delete;
  DomainPolicy& operator=(const DomainPolicy&) = delete;

  // Makes `domains` (a verified category list) the set that the open day
  // blocks and returns their number. The set is filled once: a later call
  // changes nothing and returns the number in force.
  uint32_t use_category_list(CategorySet domains);

  // The decision for the first question of a query at the trusted time
  // `now_ms`. The resolver drops queries it cannot read without asking.
  PolicyDecision decide(int64_t now_ms, int32_t utc_offset_minutes, const DnsQuestion& question);

 private:
  struct CachedRule {
    SiteRule rule;
    int64_t computed_at_ms = 0;
    int64_t day_start_ms = 0;  // 0 when the rule came from no status
  };

  const CachedRule& current_rule(CoreState& state, int64_t now_ms, int32_t utc_offset_minutes);
  void start_day_count(CoreState& state, int64_t now_ms, int64_t day_start_ms);
  bool allowed(const SiteRule& rule, std::string_view name) const;

  const std::shared_ptr<Core> core_;
  const PolicyHosts hosts_;
  // Guarded by the core's state lock.
  CategorySet category_set_;
  bool category_set_filled_ = false;
  std::optional<CachedRule> site_rule_cache_;
  CategorySet blocked_sites_;
  int64_t blocked_day_ = 0;
};

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_POLICY_DOMAIN_POLICY_H_
