/*
 * Checks by table how domains are normalized and which ones count as valid. Normalizing trims
 * white space, then trailing dots, and lowers ASCII letters without judging the result, while
 * validation refuses what is not already in that form.
 */
#include "core/records/domain.h"

#include <gtest/gtest.h>

namespace tarnwick_core {
namespace {

TEST(NormalizeDomainTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"  Example.COM.. ", "example.com"},
      {"\t\n\v\f\rkhan.org\r\n", "khan.org"},
      {"\u00a0\u2003\u3000wiki.org\u2029\u0085", "wiki.org"},
      {"\u200bwiki.org", "\u200bwiki.org"},  // a zero-width space is no white space
      {"a.b. .", "a.b. "},                   // spaces go once, before the dots
      {"..a..b", "..a..b"},
      {"...", ""},
      {"", ""},
      {" \u3000 ", ""},
      {"ÉCOLE.fr", "École.fr"},   // only ASCII letters change
      {"\xff.org ", "\xff.org"},  // a stray byte is kept
  };
  for (const auto& [text, normal] : cases)
    EXPECT_EQ(normalize_domain(text), normal) << text;
}

std::string labels_of_length(size_t total) {
  std::string domain;
  // Each round adds 63 letters and a dot. For 253 the loop stops at 192, and 57 letters and ".com"
  // fill the rest. No label exceeds 63, so only the total length decides.
  while (domain.size() + 64 < total)
    domain += std::string(63, 'a') + ".";
  domain += std::string(total - domain.size() - 4, 'b') + ".com";
  return domain;
}

TEST(DomainValidityTest, Table) {
  // A domain needs two labels or more, and an all-digit last label is refused although "y1"
  // passes.
  const std::pair<std::string, bool> cases[] = {
      {"example.com", true},
      {"a-b.c0.example.org", true},
      {"x.y1", true},
      {std::string(63, 'a') + ".com", true},
      {labels_of_length(253), true},
      {labels_of_length(254), false},
      {"com", false},
      {"", false},
      {"a..com", false},
      {".a.com", false},
      {"a.com.", false},
      {std::string(64, 'a') + ".com", false},
      {"-a.com", false},
      {"a-.com", false},
      {"a_b.com", false},
      {"Example.com", false},
      {"a.123", false},
      {"école.fr", false},
      {"a b.com", false},
  };
  for (const auto& [domain, valid] : cases)
    EXPECT_EQ(is_valid_domain(domain), valid) << domain;
}

}  // namespace
}  // namespace tarnwick_core
