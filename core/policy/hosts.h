// The host names the domain policy is built with: the services a minor's
// device always reaches, and the search engines and video site it holds to
// their safe modes. They ship with the build; tests may give their own.
#ifndef TARNWICK_CORE_POLICY_HOSTS_H_
#define TARNWICK_CORE_POLICY_HOSTS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick_core {

// A host name asked for exactly, and the safe host asked for in its place.
struct SafeSearchRow {
  std::string host;
  std::string safe_host;
};

struct PolicyHosts {
  // Each reachable as itself and with every name below it.
  std::vector<std::string> reachable;
  // Tried in order after the engine pattern below.
  std::vector<SafeSearchRow> safe_search;
  // A search engine reached under its word and a country suffix of one or
  // two labels ("word.de", "word.co.uk", with or without "www."), all of
  // them sent to one forced-safe-search host.
  std::string engine_word;
  std::string engine_safe_host;
};

// The hosts this build ships with.
const PolicyHosts& shipped_policy_hosts();

// The safe host that replaces the normalized `name`, or nothing.
std::optional<std::string> safe_search_target(const PolicyHosts& hosts, std::string_view name);

// The part of `name` after its second-last dot, or all of it when it has
// fewer than two dots: www.a.example.org gives example.org.
std::string_view last_two_labels(std::string_view name);

// True when `name` is `host` or ends with "." and `host`.
bool host_matches(std::string_view name, std::string_view host);

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_POLICY_HOSTS_H_
