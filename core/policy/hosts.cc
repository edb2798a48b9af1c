/*
 * Holds the built-in host tables and the name comparisons that the policy makes with them. A name
 * is replaced by a safe host in two steps, first by the search engine's pattern and then by
 * whole-name rows, and the first hit wins. Reachable hosts are compared by suffix instead, on
 * label borders. The functions expect normalized names, since the comparisons are case-sensitive
 * and do not strip a final dot.
 */
#include "core/policy/hosts.h"

#include <algorithm>

namespace tarnwick_core {

namespace {

constexpr size_t kShortestRewrittenName = 4;
constexpr std::string_view kWww = "www.";

bool is_letter_label(std::string_view label) {
  return !label.empty() &&
         std::all_of(label.begin(), label.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// One label, or two joined by a dot, of the letters a to z only.
bool is_country_suffix(std::string_view suffix) {
  const auto dot = suffix.find('.');
  if (dot == std::string_view::npos)
    return is_letter_label(suffix);
  // The split is at the first dot, so a third label leaves a dot in the second part and fails the
  // letter check.
  return is_letter_label(suffix.substr(0, dot)) && is_letter_label(suffix.substr(dot + 1));
}

bool matches_engine_pattern(const PolicyHosts& hosts, std::string_view name) {
  if (hosts.engine_word.empty())
    return false;
  if (name.starts_with(kWww))
    name.remove_prefix(kWww.size());
  if (!name.starts_with(hosts.engine_word) || name.size() <= hosts.engine_word.size() ||
      name[hosts.engine_word.size()] != '.')
    return false;
  return is_country_suffix(name.substr(hosts.engine_word.size() + 1));
}

}  // namespace

const PolicyHosts& shipped_policy_hosts() {
  // Built once, on the first call, even when several threads make that call together.
  static const PolicyHosts hosts{
      .reachable =
          {
              "whatsapp.com",               // messaging: web
              "whatsapp.net",               // messaging: network
              "wa.me",                      // messaging: short links
              "accounts.google.com",        // sign-in: web mail and search
              "login.microsoftonline.com",  // sign-in: office cloud
              "api.push.apple.com",         // push notifications
              "courier.push.apple.com", "gateway.push.apple.com", "feedback.push.apple.com",
              "time.apple.com",       // network time: mobile
              "debian.pool.ntp.org",  // network time: this desktop
              "captive.apple.com",    // connectivity check: mobile
              "nmcheck.gnome.org",    // connectivity check: this desktop
          },
      .safe_search =
          {
              {"www.youtube.com", "restrict.youtube.com"},
              {"youtube.com", "restrict.youtube.com"},
              {"m.youtube.com", "restrict.youtube.com"},
              {"youtubei.googleapis.com", "restrict.youtube.com"},
              {"youtube.googleapis.com", "restrict.youtube.com"},
              {"www.youtube-nocookie.com", "restrict.youtube.com"},
              {"www.bing.com", "strict.bing.com"},
              {"bing.com", "strict.bing.com"},
              {"duckduckgo.com", "safe.duckduckgo.com"},
              {"www.duckduckgo.com", "safe.duckduckgo.com"},
          },
      .engine_word = "google",
      .engine_safe_host = "forcesafesearch.google.com",
  };
  return hosts;
}

std::optional<std::string> safe_search_target(const PolicyHosts& hosts, std::string_view name) {
  if (name.size() < kShortestRewrittenName)
    return std::nullopt;
  if (matches_engine_pattern(hosts, name))
    return hosts.engine_safe_host;
  for (const auto& row : hosts.safe_search) {
    if (row.host == name)
      return row.safe_host;
  }
  return std::nullopt;
}

std::string_view last_two_labels(std::string_view name) {
  const auto last = name.rfind('.');
  // A dot at index 0 has nothing before it, and last - 1 would wrap round to the largest size.
  if (last == std::string_view::npos || last == 0)
    return name;
  const auto second_last = name.rfind('.', last - 1);
  return second_last == std::string_view::npos ? name : name.substr(second_last + 1);
}

// The character before the suffix must be a dot: m.example.com matches example.com through the dot
// at 13 - 11 - 1 = 1, while badexample.com does not match. Equal lengths are settled first, as
// that index would wrap below zero for them.
bool host_matches(std::string_view name, std::string_view host) {
  if (name.size() == host.size())
    return name == host;
  return name.size() > host.size() && name.ends_with(host) &&
         name[name.size() - host.size() - 1] == '.';
}

}  // namespace tarnwick_core
