/*
 * Table tests for two host helpers: safe_search_target, which maps a search or video host to its
 * filtered counterpart or to nothing, and last_two_labels, which cuts a name down to its end. The
 * first runs on the shipped hosts and on a small hand-made set.
 */
#include "core/policy/hosts.h"

#include <gtest/gtest.h>

namespace tarnwick_core {
namespace {

TEST(SafeSearchTargetTest, PatternThenTable) {
  const PolicyHosts& hosts = shipped_policy_hosts();
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"google.com", "forcesafesearch.google.com"},
      {"www.google.com", "forcesafesearch.google.com"},
      {"google.co.uk", "forcesafesearch.google.com"},
      {"www.google.com.br", "forcesafesearch.google.com"},
      {"google.a.co.uk", std::nullopt},  // a third label
      {"google.co1", std::nullopt},      // a digit
      {"google.co-uk", std::nullopt},    // a hyphen
      {"google..uk", std::nullopt},      // an empty label
      {"google.", std::nullopt},
      {"mail.google.com", std::nullopt},  // only one leading www. goes
      {"www.www.google.com", std::nullopt},
      {"googleapis.com", std::nullopt},
      {"www.youtube.com", "restrict.youtube.com"},
      {"youtube.com", "restrict.youtube.com"},
      {"m.youtube.com", "restrict.youtube.com"},
      {"youtubei.googleapis.com", "restrict.youtube.com"},
      {"www.youtube-nocookie.com", "restrict.youtube.com"},
      {"music.youtube.com", std::nullopt},  // matched exactly, not as a suffix
      {"www.bing.com", "strict.bing.com"},
      {"duckduckgo.com", "safe.duckduckgo.com"},
      {"abc", std::nullopt},
  };
  for (const auto& [name, target] : cases)
    EXPECT_EQ(safe_search_target(hosts, name), target) << name;
  EXPECT_EQ(hosts.reachable.size(), 13u);
}

TEST(SafeSearchTargetTest, ShortNamesAreNeverRewritten) {
  // Both table entries would match, but a.b has only three bytes and is passed over, while ab.c
  // with four is rewritten; g.de, also four, takes the pattern.
  PolicyHosts hosts{{}, {{"a.b", "safe.example"}, {"ab.c", "safe.example"}}, "g", "safe.g"};
  EXPECT_EQ(safe_search_target(hosts, "a.b"), std::nullopt);
  EXPECT_EQ(safe_search_target(hosts, "g.de"), "safe.g");
  EXPECT_EQ(safe_search_target(hosts, "ab.c"), "safe.example");
}

TEST(LastTwoLabelsTest, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"www.a.example.org", "example.org"},
      {"example.org", "example.org"},
      {"localhost", "localhost"},
      {"a.b.c", "b.c"},
      {".org", ".org"},
      {"", ""},
  };
  for (const auto& [name, labels] : cases)
    EXPECT_EQ(last_two_labels(name), labels) << name;
}

}  // namespace
}  // namespace tarnwick_core
