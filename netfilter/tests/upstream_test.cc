/*
 * Checks that upstream_file_text undoes parse_upstream_servers and which lines the parser drops.
 * The parsing cases go through addresses_in, which turns endpoints back into text, so expectations
 * compare canonical address strings rather than the spelling in the input.
 */
#include "netfilter/upstream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick_netfilter {
namespace {

std::vector<std::string> addresses_in(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& server : parse_upstream_servers(text)) {
    EXPECT_EQ(server.port(), 53);
    out.push_back(server.address().to_string());
  }
  return out;
}

TEST(UpstreamServers, KeepsWholeAddressesInOrderWithRepeats) {
  // One input covers a CRLF ending, padding, an empty line, upper-case hex and a repeated address.
  EXPECT_EQ(addresses_in("192.0.2.1\r\n  2001:DB8::1 \n\n192.0.2.1"),
            (std::vector<std::string>{"192.0.2.1", "2001:db8::1", "192.0.2.1"}));
}

TEST(UpstreamServers, SkipsWhatIsNoWholeAddress) {
  const char* lines[] = {
      "127.1",          // inet_aton would take it as 127.0.0.1
      "10.1",           // likewise 10.0.0.1
      "192.0.2.1:53",   // a port
      "[2001:db8::1]",  // brackets
      "fe80::1%12",     // a zone index
      "dns.example",    // a host name
      "# 192.0.2.1",    // a comment
      "192.0.2.256",   "0x7f.0.0.1",
  };
  for (const char* line : lines)
    EXPECT_TRUE(addresses_in(line).empty()) << line;
  // The explicit length 11 counts nine address characters, the NUL and the x; without it the
  // string would end at the NUL and hold a valid address.
  std::string with_nul("192.0.2.1\0x", 11);
  EXPECT_TRUE(addresses_in(with_nul).empty());
}

TEST(UpstreamServers, SkipsAddressesThatReachThisMachine) {
  const char* lines[] = {"127.0.0.1", "127.53.0.9",       "0.0.0.0",          "::1",
                         "::",        "::ffff:127.0.0.1", "::ffff:127.1.2.3", "::ffff:0.0.0.0"};
  for (const char* line : lines)
    EXPECT_TRUE(addresses_in(line).empty()) << line;
  EXPECT_EQ(addresses_in("::ffff:192.0.2.1\n128.0.0.1"),
            (std::vector<std::string>{"::ffff:192.0.2.1", "128.0.0.1"}));
}

TEST(UpstreamServers, FileTextReadsBackTheSameList) {
  auto servers = parse_upstream_servers("192.0.2.1\n2001:0DB8:0:0::0:1");
  auto text = upstream_file_text(servers);
  EXPECT_EQ(text, "192.0.2.1\n2001:db8::1");
  EXPECT_EQ(parse_upstream_servers(text), servers);
}

}  // namespace
}  // namespace tarnwick_netfilter
