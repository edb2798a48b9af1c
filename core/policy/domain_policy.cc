/*
 * Answers queries from state kept under the core's lock: the cached rule, the category set and the
 * sites blocked so far. decide gets the rule, closes the count of a finished day, then judges the
 * question's type and name. On a filtered device only an allowed name is looked up for a safe
 * host, and only a name refused on an open day is counted. The category set is empty, and so
 * blocks nothing, until use_category_list fills it.
 */
#include "core/policy/domain_policy.h"

#include <limits>
#include <type_traits>
#include <variant>

#include "core/base/saturating.h"
#include "core/log/authorization.h"
#include "core/records/domain.h"
#include "core/rules/rules.h"
#include "core/state/append.h"

namespace tarnwick_core {

namespace {

using Action = PolicyDecision::Action;

// The rule that a day state gives a minor's device.
SiteRule rule_of_state(const DayState& state) {
  return std::visit(
      [](const auto& value) -> SiteRule {
        using State = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<State, DayState::Sleep> ||
                      std::is_same_v<State, DayState::Locked>) {
          return {SiteRule::Kind::kAllowOnly, {}};
        } else if constexpr (std::is_same_v<State, DayState::Focus>) {
          return {SiteRule::Kind::kAllowOnly, value.sites};
        } else {
          // A state type added to the variant lands here, and so opens the day, unless it gets a
          // branch above.
          return {SiteRule::Kind::kOpen, {}};
        }
      },
      state.value);
}

// Tries the name and then each parent: a.b.example is looked up as a.b.example, b.example and
// example. An entry therefore covers the names below it, at one hash look-up per label.
bool in_category_set(const CategorySet& domains, std::string_view name) {
  while (!name.empty()) {
    if (domains.contains(name))
      return true;
    const auto dot = name.find('.');
    if (dot == std::string_view::npos)
      return false;
    name.remove_prefix(dot + 1);
  }
  return false;
}

}  // namespace

DomainPolicy::DomainPolicy(std::shared_ptr<Core> core, PolicyHosts hosts)
    : core_(std::move(core)), hosts_(std::move(hosts)) {}

uint32_t DomainPolicy::use_category_list(CategorySet domains) {
  auto state = core_->lock();
  if (!category_set_filled_) {
    category_set_ = std::move(domains);
    category_set_filled_ = true;
  }
  return static_cast<uint32_t>(
      std::min<size_t>(category_set_.size(), std::numeric_limits<uint32_t>::max()));
}

const DomainPolicy::CachedRule& DomainPolicy::current_rule(CoreState& state, int64_t now_ms,
                                                           int32_t utc_offset_minutes) {
  if (site_rule_cache_) {
    // The age is negative when now_ms has stepped back. Bounding both sides reuses the rule at
    // 4,999 ms and computes it again at 5,000 ms in either direction.
    const int64_t age = sat_sub(now_ms, site_rule_cache_->computed_at_ms);
    if (age > -kSiteRuleCacheMs && age < kSiteRuleCacheMs)
      return *site_rule_cache_;
  }
  CachedRule fresh{{SiteRule::Kind::kUnfiltered, {}}, now_ms, 0};
  const Member* member = find_member(state.log.members, state.keys.device_id());
  if (member != nullptr && member->role == Role::kMinor) {
    if (auto status = current_status(state.log, now_ms, utc_offset_minutes)) {
      fresh.rule = rule_of_state(status->state);
      fresh.day_start_ms = status->day_start_ms;
    } else {
      fresh.rule = {SiteRule::Kind::kOpen, {}};
    }
  }
  site_rule_cache_ = std::move(fresh);
  return *site_rule_cache_;
}

// Must run before the current query is counted, or that site would go to the day before. With
// three sites held, the first query that carries another day start empties the set and appends an
// event with 3; a start of 0 names no day and leaves the count alone.
void DomainPolicy::start_day_count(CoreState& state, int64_t now_ms, int64_t day_start_ms) {
  if (day_start_ms == 0 || day_start_ms == blocked_day_)
    return;
  const size_t count = blocked_sites_.size();
  blocked_sites_.clear();
  blocked_day_ = day_start_ms;
  if (count > 0) {
    const auto reported =
        static_cast<uint16_t>(std::min<size_t>(count, std::numeric_limits<uint16_t>::max()));
    // A count that cannot be stored is lost with the day it belonged to.
    (void)append_own_event(state, now_ms, EventKind{EventKind::BlockedAttempts{reported}});
  }
}

bool DomainPolicy::allowed(const SiteRule& rule, std::string_view name) const {
  switch (rule.kind) {
    case SiteRule::Kind::kUnfiltered:
      return true;
    case SiteRule::Kind::kOpen:
      return !in_category_set(category_set_, name);
    case SiteRule::Kind::kAllowOnly:
      break;
  }
  for (const auto& host : hosts_.reachable) {
    if (host_matches(name, host))
      return true;
  }
  for (const auto& site : rule.sites) {
    const std::string normal = normalize_domain(site);
    // An entry that normalizes to nothing is skipped because host_matches would accept an empty
    // name for it.
    if (!normal.empty() && host_matches(name, normal))
      return true;
  }
  return false;
}

PolicyDecision DomainPolicy::decide(int64_t now_ms, int32_t utc_offset_minutes,
                                    const DnsQuestion& question) {
  auto state = core_->lock();
  const CachedRule& cached = current_rule(*state, now_ms, utc_offset_minutes);
  const SiteRule& rule = cached.rule;
  start_day_count(*state, now_ms, cached.day_start_ms);
  const std::string name = normalize_domain(question.name);
  if (rule.kind == SiteRule::Kind::kUnfiltered)
    return {Action::kForward, {}};
  // Decided before the name is judged, so questions of these types are answered empty even for
  // reachable hosts and are never counted as blocked.
  if (question.type == kTypeHttps || question.type == kTypeSvcb)
    return {Action::kEmptyAnswer, {}};
  if (allowed(rule, name)) {
    if (auto safe_host = safe_search_target(hosts_, name))
      return {Action::kForwardSafe, std::move(*safe_host)};
    return {Action::kForward, {}};
  }
  // With a.ads.example and b.ads.example refused, the set holds ads.example once. At the limit new
  // sites are dropped and the count stays at 10,000.
  if (rule.kind == SiteRule::Kind::kOpen && blocked_sites_.size() < kMaxBlockedSites)
    blocked_sites_.emplace(last_two_labels(name));
  return {Action::kNameError, {}};
}

}  // namespace tarnwick_core
