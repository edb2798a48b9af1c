#include "netfilter/resolver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "netfilter/forward_sockets.h"
#include "netfilter/tests/dns_fixtures.h"
#include "netfilter/tests/loopback_dns.h"

namespace tarnwick_netfilter {
namespace {

using namespace testing;
using asio::ip::udp;
using Mode = FakeUpstream::Mode;
using std::chrono::milliseconds;

udp::endpoint loopback(const char* ip) {
  return {asio::ip::make_address(ip), 0};
}

// A resolver on 127.0.0.1 with a port the system chooses, in front of the
// given upstream servers, with records of what it logged.
struct Running {
  std::shared_ptr<TablePolicy> policy;
  std::unique_ptr<Resolver> resolver;
  std::mutex mutex;
  std::vector<std::string> logged;

  Running(std::vector<udp::endpoint> upstream, std::map<std::string, QueryDecision> table = {},
          std::vector<udp::endpoint> listen = {loopback("127.0.0.1")})
      : policy(std::make_shared<TablePolicy>(std::move(table))) {
    ResolverSettings settings;
    settings.listen = std::move(listen);
    settings.upstream = std::move(upstream);
    settings.workers = 2;
    auto started =
        Resolver::start(settings, policy, [this](std::string_view message, std::string_view) {
          std::lock_guard lock(mutex);
          logged.emplace_back(message);
        });
    if (started)
      resolver = std::move(*started);
    else
      ADD_FAILURE() << started.error().text;
  }

  udp::endpoint at(std::size_t i = 0) const { return resolver->listening().at(i); }
};

std::optional<DnsMessage> resolve(const udp::endpoint& at, const DnsMessage& asked,
                                  milliseconds wait = milliseconds(5000)) {
  auto bytes = ask(at, bytes_of(asked), wait);
  if (!bytes)
    return std::nullopt;
  auto message = read_message(*bytes);
  EXPECT_TRUE(message);
  return message ? std::optional(*message) : std::nullopt;
}

std::uint8_t last_octet(const DnsMessage& answer) {
  return answer.answers.at(0).data.at(3);
}

TEST(Resolver, ForwardsOverLoopbackAndCapsTheTtl) {
  bool with_v6 = ipv6_loopback_available();
  std::vector<const char*> addresses = {"127.0.0.1"};
  if (with_v6)
    addresses.push_back("::1");
  // Every listener with every kind of upstream address: the answer's source
  // is checked against IPv4 and IPv6 socket addresses alike.
  for (const char* upstream_ip : addresses) {
    FakeUpstream upstream(upstream_ip == std::string("::1") ? "::1" : "127.0.0.2", Mode::kAnswer,
                          9);
    std::vector<udp::endpoint> listen;
    for (const char* ip : addresses)
      listen.push_back(loopback(ip));
    Running running({upstream.endpoint()}, {}, listen);
    for (std::size_t i = 0; i < listen.size(); ++i) {
      auto answer = resolve(running.at(i), query(0x5151, "allowed.example", kTypeA, true));
      ASSERT_TRUE(answer) << running.at(i) << " to " << upstream.endpoint();
      EXPECT_EQ(answer->header.id, 0x5151);
      EXPECT_EQ(last_octet(*answer), 9);
      EXPECT_EQ(answer->answers.at(0).ttl, 60u);
    }
  }
  if (!with_v6)
    GTEST_SKIP() << "no IPv6 loopback here: only 127.0.0.1 was tried";
}

TEST(Resolver, ASilentServerIsGivenUpAfterItsWaitWithoutHoldingUpOtherQueries) {
  // Two silent servers keep the first query waiting for two full waits, so
  // the second query is answered in between on any machine, however loaded.
  FakeUpstream silent("127.0.0.3", Mode::kSilent);
  FakeUpstream also_silent("127.0.0.9", Mode::kSilent);
  FakeUpstream good("127.0.0.4", Mode::kAnswer, 4);
  Running running({silent.endpoint(), also_silent.endpoint(), good.endpoint()},
                  {{"blocked.example", QueryDecision::nxdomain()}});
  auto started = std::chrono::steady_clock::now();
  auto slow = std::async(std::launch::async, [&] {
    return resolve(running.at(), query(1, "allowed.example", kTypeA), milliseconds(15000));
  });
  auto blocked = resolve(running.at(), query(2, "blocked.example", kTypeA));
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->header.rcode(), kRcodeNxDomain);
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the second query waited for the first";

  auto answer = slow.get();
  ASSERT_TRUE(answer);
  EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(5900));
  EXPECT_EQ(last_octet(*answer), 4);
  EXPECT_EQ(silent.queries(), 1);
  EXPECT_EQ(also_silent.queries(), 1);
  EXPECT_EQ(good.queries(), 1);
}

TEST(Resolver, AnAnswerTooShortEndsTheSearchWithoutReply) {
  FakeUpstream bad("127.0.0.5", Mode::kElevenBytes);
  FakeUpstream good("127.0.0.6", Mode::kAnswer);
  Running running({bad.endpoint(), good.endpoint()});
  EXPECT_FALSE(resolve(running.at(), query(3, "allowed.example", kTypeA), milliseconds(700)));
  EXPECT_EQ(bad.queries(), 1);
  EXPECT_EQ(good.queries(), 0);
}

TEST(Resolver, DatagramsFromAnotherSocketOrUnderAnotherIdAreDroppedAndTheWaitGoesOn) {
  // Junk sent to the forwarding socket ahead of the real answer does not
  // end the attempt: the server's own answer still counts.
  {
    FakeUpstream first("127.0.0.7", Mode::kJunkFirst, 7);
    FakeUpstream second("127.0.0.8", Mode::kAnswer, 8);
    Running running({first.endpoint(), second.endpoint()});
    for (std::uint16_t id : {4, 5, 6}) {
      auto answer = resolve(running.at(), query(id, "allowed.example", kTypeA));
      ASSERT_TRUE(answer) << id;
      EXPECT_EQ(answer->header.id, id);
      EXPECT_EQ(last_octet(*answer), 7);
    }
    EXPECT_EQ(second.queries(), 0);
  }
  // Junk alone is no answer: once the wait has run out the next server is
  // asked.
  for (auto mode : {Mode::kFromElsewhere, Mode::kOtherId}) {
    FakeUpstream junk("127.0.0.7", mode, 7);
    FakeUpstream good("127.0.0.8", Mode::kAnswer, 8);
    Running running({junk.endpoint(), good.endpoint()});
    auto answer = resolve(running.at(), query(4, "allowed.example", kTypeA), milliseconds(10000));
    ASSERT_TRUE(answer);
    EXPECT_EQ(last_octet(*answer), 8);
    EXPECT_EQ(junk.queries(), 1);
    EXPECT_EQ(good.queries(), 1);
  }
}

TEST(Resolver, ForwardedQueriesLeaveUnderFreshIdsFromPooledSocketsOnManyPorts) {
  FakeUpstream upstream("127.0.0.12", Mode::kAnswer);
  Running running({upstream.endpoint()});
  const std::size_t kQueries = 3 * kMaxUses;
  for (std::size_t i = 0; i < kQueries; ++i) {
    // Every client asks under the same id; the upstream server never sees it.
    auto answer = resolve(running.at(), query(0x4242, "allowed.example", kTypeA));
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->header.id, 0x4242);
  }
  std::set<std::uint16_t> ports;
  std::set<std::uint16_t> ids;
  std::set<std::pair<std::uint16_t, std::uint16_t>> ids_on_ports;
  for (const auto& asked : upstream.asked()) {
    ports.insert(asked.port);
    ids.insert(asked.id);
    ids_on_ports.insert({asked.port, asked.id});
  }
  // Not one fixed port, nor a new socket per query.
  EXPECT_GE(ports.size(), kMinIdleChoice);
  EXPECT_LT(ports.size(), kQueries / 4);
  // Random ids, of which a few may repeat by chance, but never on one port.
  EXPECT_GT(ids.size(), kQueries * 9 / 10);
  EXPECT_EQ(ids_on_ports.size(), kQueries);
}

TEST(Resolver, AnEarlierQuerysAnswerArrivingOnAReusedSocketIsNotTaken) {
  FakeUpstream upstream("127.0.0.13", Mode::kRepeatsEarlierAnswer);
  Running running({upstream.endpoint()});
  const std::size_t kQueries = 100;
  for (std::size_t i = 0; i < kQueries; ++i) {
    std::string asked = "host" + std::to_string(i) + ".example";
    // The same client id each time: only the forwarded id tells the
    // earlier answer from this one.
    auto answer = resolve(running.at(), query(7, asked, kTypeA));
    ASSERT_TRUE(answer) << i;
    ASSERT_EQ(answer->questions.size(), 1u);
    EXPECT_EQ(answer->questions[0].name.to_text(), name(asked).to_text()) << i;
  }
  std::set<std::uint16_t> ports;
  for (const auto& asked : upstream.asked())
    ports.insert(asked.port);
  EXPECT_LT(ports.size(), kQueries / 2) << "the sockets were hardly reused";
}

// Holds every decision on "held.example" until released, as the core's
// lock holds the day's policy while another thread has it; every other
// name is answered NXDOMAIN at once.
class HeldPolicy : public QueryPolicy {
 public:
  QueryDecision decide(const QueryQuestion& question) override {
    if (question.name == "held.example.") {
      std::unique_lock lock(mutex_);
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    }
    return QueryDecision::nxdomain();
  }
  bool wait_until_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

TEST(Resolver, QueriesAreReceivedAndAnsweredWhileAPolicyDecisionWaits) {
  auto policy = std::make_shared<HeldPolicy>();
  ResolverSettings settings;
  settings.listen = {loopback("127.0.0.1")};
  settings.workers = 2;
  auto resolver = Resolver::start(settings, policy, {});
  ASSERT_TRUE(resolver) << resolver.error().text;
  // Released before the resolver goes, or its worker would never return.
  std::shared_ptr<void> release(nullptr, [&](void*) { policy->release(); });
  auto at = (*resolver)->listening().at(0);

  auto held = std::async(std::launch::async, [&] {
    return resolve(at, query(1, "held.example", kTypeA), milliseconds(60000));
  });
  ASSERT_TRUE(policy->wait_until_held());
  // Each of these is received, decided and answered while the first
  // decision still waits.
  for (std::uint16_t id = 2; id < 6; ++id) {
    auto answer = resolve(at, query(id, "other.example", kTypeA), milliseconds(30000));
    ASSERT_TRUE(answer) << id;
    EXPECT_EQ(answer->header.id, id);
  }
  policy->release();
  auto answer = held.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->header.id, 1);
}

TEST(Resolver, OversizedDatagramsAreDroppedAndServingGoesOn) {
  FakeUpstream upstream("127.0.0.2", Mode::kAnswer);
  Running running({upstream.endpoint()});
  Bytes huge = bytes_of(query(5, "allowed.example", kTypeA));
  huge.resize(5000, 0);
  EXPECT_FALSE(ask(running.at(), huge, milliseconds(300)));
  EXPECT_TRUE(resolve(running.at(), query(6, "allowed.example", kTypeA)));
  EXPECT_EQ(upstream.queries(), 1);
  std::lock_guard lock(running.mutex);
  EXPECT_TRUE(running.logged.empty());
}

TEST(Resolver, QueriesInFlightAreBoundedAndCountedBackDown) {
  FakeUpstream silent("127.0.0.10", Mode::kSilent);
  FakeUpstream good("127.0.0.11", Mode::kAnswer);
  {
    Running flooded({silent.endpoint()});
    for (std::size_t i = 0; i < kMaxQueriesInFlight + 100; ++i) {
      ask(flooded.at(), bytes_of(query(static_cast<std::uint16_t>(i), "allowed.example", kTypeA)),
          milliseconds(0));
      // Paced, so that the kernel's receive buffer is not what drops them.
      if (i % 32 == 31)
        std::this_thread::sleep_for(milliseconds(10));
    }
    // However slowly a loaded machine forwards them: the count stops at
    // the bound, and the check after the pause sees no more.
    for (int i = 0; i < 1500 && silent.queries() < static_cast<int>(kMaxQueriesInFlight); ++i)
      std::this_thread::sleep_for(milliseconds(20));
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(silent.queries(), static_cast<int>(kMaxQueriesInFlight));
  }
  // Finished queries give their place back: many more than the bound, one
  // after the other, are all answered.
  Running running({good.endpoint()});
  for (std::size_t i = 0; i < kMaxQueriesInFlight + 100; ++i)
    ASSERT_TRUE(
        resolve(running.at(), query(static_cast<std::uint16_t>(i), "allowed.example", kTypeA)))
        << i;
}

TEST(Resolver, WithoutUpstreamServersOnlyItsOwnAnswersGoOut) {
  Running running({}, {{"blocked.example", QueryDecision::nxdomain()}});
  EXPECT_TRUE(resolve(running.at(), query(7, "blocked.example", kTypeA)));
  EXPECT_FALSE(resolve(running.at(), query(8, "allowed.example", kTypeA), milliseconds(300)));
}

TEST(Resolver, AnAddressThatCannotBeBoundIsReportedAndTheOthersServe) {
  FakeUpstream taken("127.0.0.9", Mode::kSilent);
  Running running({}, {{"blocked.example", QueryDecision::nxdomain()}},
                  {taken.endpoint(), loopback("127.0.0.1")});
  ASSERT_TRUE(running.resolver);
  EXPECT_EQ(running.resolver->listening().size(), 1u);
  EXPECT_EQ(running.logged, std::vector<std::string>{"could not open port 53"});
  EXPECT_TRUE(resolve(running.at(), query(9, "blocked.example", kTypeA)));

  ResolverSettings only_taken;
  only_taken.listen = {taken.endpoint()};
  EXPECT_FALSE(Resolver::start(only_taken, std::make_shared<TablePolicy>(), {}));
}

}  // namespace
}  // namespace tarnwick_netfilter
