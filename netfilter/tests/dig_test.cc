// Debian's dig as the client of the resolver, in front of a test upstream
// server on another loopback address.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "netfilter/resolver.h"
#include "netfilter/tests/dns_fixtures.h"
#include "netfilter/tests/loopback_dns.h"
#include "platform/spawn.h"

namespace tarnwick_netfilter {
namespace {

using namespace testing;

constexpr const char* kDig = "/usr/bin/dig";

struct DigAnswer {
  std::string status;
  std::vector<std::vector<std::string>> records;  // name, ttl, class, type, data
};

DigAnswer dig(const asio::ip::udp::endpoint& at, const std::string& qname,
              const std::string& type) {
  auto ran = tarnwick_platform::run_program(
      kDig, {"@" + at.address().to_string(), "-p", std::to_string(at.port()), "+tries=1", "+time=5",
             "+noall", "+comments", "+answer", qname, type});
  EXPECT_TRUE(ran && ran->succeeded()) << (ran ? ran->out + ran->err : ran.error());
  DigAnswer answer;
  std::istringstream lines(ran ? ran->out : "");
  for (std::string line; std::getline(lines, line);) {
    if (auto at_status = line.find("status: "); at_status != std::string::npos)
      answer.status = line.substr(at_status + 8, line.find(',', at_status) - at_status - 8);
    if (line.empty() || line[0] == ';')
      continue;
    std::istringstream fields(line);
    std::vector<std::string> record;
    for (std::string field; fields >> field;)
      record.push_back(field);
    answer.records.push_back(record);
  }
  return answer;
}

TEST(DigThroughResolver, AllowedBlockedAndSafeSearchNames) {
  if (!std::filesystem::exists(kDig))
    GTEST_SKIP() << kDig << " is missing (Debian package bind9-dnsutils)";
  FakeUpstream upstream("127.0.0.2", FakeUpstream::Mode::kAnswer, 5);
  auto policy = std::make_shared<TablePolicy>(std::map<std::string, QueryDecision>{
      {"blocked.example", QueryDecision::nxdomain()},
      {"www.video.example", QueryDecision::safe_search("restrict.video.example")}});
  ResolverSettings settings;
  settings.listen = {{asio::ip::make_address("127.0.0.1"), 0}};
  settings.upstream = {upstream.endpoint()};
  settings.workers = 2;
  auto resolver = Resolver::start(settings, policy, {});
  ASSERT_TRUE(resolver) << resolver.error();
  auto at = (*resolver)->listening().at(0);

  auto allowed = dig(at, "allowed.example", "A");
  EXPECT_EQ(allowed.status, "NOERROR");
  EXPECT_EQ(
      allowed.records,
      (std::vector<std::vector<std::string>>{{"allowed.example.", "60", "IN", "A", "192.0.2.5"}}));

  auto blocked = dig(at, "blocked.example", "A");
  EXPECT_EQ(blocked.status, "NXDOMAIN");
  EXPECT_TRUE(blocked.records.empty());

  auto safe = dig(at, "WWW.Video.Example", "A");
  EXPECT_EQ(safe.status, "NOERROR");
  EXPECT_EQ(safe.records, (std::vector<std::vector<std::string>>{
                              {"WWW.Video.Example.", "60", "IN", "A", "192.0.2.7"},
                              {"WWW.Video.Example.", "60", "IN", "A", "192.0.2.8"}}));
  EXPECT_EQ(upstream.queries(), 2);
}

}  // namespace
}  // namespace tarnwick_netfilter
