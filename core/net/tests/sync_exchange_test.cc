#include "core/net/sync_exchange.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "core/crypto/crypto.h"
#include "core/net/event_blobs.h"
#include "core/net/quic_peer_net.h"
#include "core/net/tests/net_fixture.h"
#include "core/state/append.h"
#include "proto/frame.h"

namespace tarnwick_core::testing {
namespace {

using namespace std::chrono_literals;
using Script = std::vector<Msg>;

std::vector<std::vector<std::string>> event_batches(const std::vector<std::string>& blobs) {
  std::vector<std::vector<std::string>> batches;
  EventBatches split;
  auto keep = [&](const tarnwick_proto::TextList& batch) {
    batches.emplace_back(batch.begin(), batch.end());
  };
  for (const std::string& blob : blobs) {
    if (auto closed = split.add(blob))
      keep(*closed);
  }
  if (auto last = split.finish())
    keep(*last);
  return batches;
}

TEST(EventBatches, SplitAtTheBlobCountAndTheByteBudget) {
  auto sizes = [](const std::vector<std::string>& blobs) {
    std::vector<size_t> counts;
    for (const auto& batch : event_batches(blobs))
      counts.push_back(batch.size());
    return counts;
  };
  EXPECT_TRUE(event_batches({}).empty());
  EXPECT_EQ(sizes(std::vector<std::string>(257, "x")), (std::vector<size_t>{256, 1}));
  // A blob joins a message while the sizes before it (each with 3 bytes
  // added) plus its own stay within the budget.
  const std::string third(kBatchBudget / 3 - 3, 'x');
  EXPECT_EQ(sizes({third, third, third + "xxx"}), (std::vector<size_t>{3}));
  EXPECT_EQ(sizes({third, third, third + "xxxx"}), (std::vector<size_t>{2, 1}));
  const auto batches = event_batches({"a", "b", "c"});
  EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{{"a", "b", "c"}}));
}

using Have = std::map<std::string, uint64_t>;

// What the sender selects for a peer by the peer's `have`, from a real core
// whose log holds events of two authors, the owner's and the laptop's.
class SenderSelection : public ::testing::Test {
 protected:
  SenderSelection() { make_profile(owner, {&laptop}); }

  // Every event of `device`'s log, in event order.
  static std::vector<SignedEvent> logged(NetDevice& device) {
    std::vector<SignedEvent> events;
    for (const auto& [id, event] : device.core->lock()->log.accepted)
      events.push_back(event);
    std::sort(events.begin(), events.end(), event_order);
    return events;
  }

  // Seals every event of `from`'s log to `to`, which ingests them as it
  // would after a round.
  static void bring(NetDevice& from, NetDevice& to) {
    auto recipient = age::Recipient::parse(to.member(Role::kOwner).age_recipient);
    ASSERT_TRUE(recipient);
    auto texts = encode_event_blobs(logged(from), *recipient);
    ASSERT_TRUE(texts) << texts.error().message();
    std::vector<crypto::Bytes> blobs;
    for (const std::string& text : *texts)
      blobs.push_back(crypto::base64_decode(text, true).value());
    auto ingested = ingest_events(*to.core->lock(), blobs);
    ASSERT_TRUE(ingested) << ingested.error().message();
  }

  SyncPeer laptop_peer() const {
    const Member member = laptop.member(Role::kOwner);
    return SyncPeer{member.node_id,
                    member.device_id,
                    age::Recipient::parse(member.age_recipient).value(),
                    false,
                    {}};
  }

  CoreResult<std::vector<SignedEvent>> selected(const Have& have) {
    return events_for_peer(*owner.core, have, laptop_peer());
  }

  NetDevice owner;
  NetDevice laptop;
};

// The events of the owner's log a peer holding `have` lacks, in event order.
std::vector<SignedEvent> lacking(const std::vector<SignedEvent>& log, const Have& have) {
  std::vector<SignedEvent> lacked;
  for (const SignedEvent& event : log) {
    const auto held = have.find(event.body.author);
    if (event.body.seq > (held == have.end() ? 0 : held->second))
      lacked.push_back(event);
  }
  return lacked;
}

TEST_F(SenderSelection, EachAuthorsEventsAboveWhatThePeerHoldsInEventOrder) {
  bring(owner, laptop);
  laptop.append(kNetStart + 1'000, EventKind{EventKind::PassStarted{10}});
  owner.append(kNetStart + 2'000, EventKind{EventKind::PassStarted{20}});
  laptop.append(kNetStart + 3'000, EventKind{EventKind::PassStarted{30}});
  owner.append(kNetStart + 4'000, EventKind{EventKind::PassStarted{40}});
  bring(laptop, owner);
  const std::vector<SignedEvent> log = logged(owner);
  const std::string owner_id = owner.id();
  const uint64_t owner_head = owner.core->lock()->log.heads.at(owner_id).seq;

  const Have cases[] = {
      {},
      {{owner.id(), 1}},
      {{owner.id(), owner_head - 1}, {laptop.id(), 1}},
      {{owner.id(), owner_head}, {laptop.id(), 2}},
      {{owner.id(), owner_head + 5}, {laptop.id(), 9}},
      {{"an author only the peer knows", 3}},
  };
  for (const Have& have : cases) {
    auto events = selected(have);
    ASSERT_TRUE(events) << events.error().message();
    EXPECT_EQ(*events, lacking(log, have)) << ::testing::PrintToString(have);
  }

  SyncPeer without_recipient = laptop_peer();
  without_recipient.recipient.reset();
  EXPECT_EQ(events_for_peer(*owner.core, {}, without_recipient).value(),
            std::vector<SignedEvent>{});
}

// Only the rows the peer may be sent are read: a stored row it holds
// already is not, so even one that no longer reads stops nothing.
TEST_F(SenderSelection, ReadsNoneOfTheRowsThePeerHolds) {
  owner.append(kNetStart + 2'000, EventKind{EventKind::PassStarted{20}});
  const std::vector<SignedEvent> log = logged(owner);
  const std::string owner_id = owner.id();
  ASSERT_TRUE(owner.core->lock()->store.execute(
      "UPDATE events SET json = CAST('damaged' AS BLOB) WHERE author = ?1 AND seq = 1",
      {owner_id}));

  const Have holds_first{{owner.id(), 1}};
  auto events = selected(holds_first);
  ASSERT_TRUE(events) << events.error().message();
  EXPECT_EQ(*events, lacking(log, holds_first));

  auto all = selected({});
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().kind(), CoreError::Kind::kStorage);
}

// One exchange carries the first kMaxEventsPerExchange of what the peer
// lacks in event order, whichever author they come from: here the laptop's
// few events come early among more than that many of the owner's.
TEST_F(SenderSelection, AtMostOneExchangesWorthTheFirstInEventOrderOfAllAuthors) {
  bring(owner, laptop);
  for (const int64_t at : {5, 15, 25})
    laptop.append(kNetStart + at, EventKind{EventKind::PassStarted{10}});
  {
    auto state = owner.core->lock();
    ASSERT_TRUE(state->store.execute("BEGIN"));
    for (size_t i = 1; i <= kMaxEventsPerExchange + 100; ++i) {
      ASSERT_TRUE(append_own_event(*state, kNetStart + static_cast<int64_t>(i),
                                   EventKind{EventKind::Heartbeat{}}));
    }
    ASSERT_TRUE(state->store.execute("COMMIT"));
  }
  bring(laptop, owner);
  const std::vector<SignedEvent> log = logged(owner);

  auto events = selected({});
  ASSERT_TRUE(events) << events.error().message();
  ASSERT_EQ(events->size(), kMaxEventsPerExchange);
  EXPECT_TRUE(std::equal(events->begin(), events->end(), log.begin()));
  EXPECT_EQ(
      std::count_if(events->begin(), events->end(),
                    [&](const SignedEvent& event) { return event.body.author == laptop.id(); }),
      3);
}

std::string blob_text(size_t bytes) {
  return crypto::base64_encode(crypto::Bytes(bytes, 7), true);
}

Msg events(size_t count, size_t bytes = 1) {
  tarnwick_proto::TextList blobs;
  for (size_t i = 0; i < count; ++i)
    blobs.push_back(blob_text(bytes));
  return Msg{Msg::Events{std::move(blobs)}};
}

// This device dials a scripted peer that answers its hello with the
// script's messages, as a faulty or hostile member might.
class ScriptedPeer : public ::testing::Test {
 protected:
  ScriptedPeer() {
    make_profile(device, {});
    tarnwick_quic::EndpointOptions options;
    options.secret = tarnwick_quic::SecretKey(std::array<uint8_t, 32>{9});
    options.address = "127.0.0.1";
    options.alpns = {std::string(kSyncAlpn)};
    peer_endpoint = tarnwick_quic::Endpoint::bind(*peer_runtime, options).value();
  }
  ~ScriptedPeer() override {
    peer_endpoint.reset();
    peer_runtime.reset();
  }

  Msg::Hello peer_hello(uint8_t v = kProtocolVersion) {
    return Msg::Hello{v, device.id(), {}, {1, ""}};
  }

  CoreResult<SyncOutcome> exchange_with(Script script) {
    peer_runtime->spawn([](std::shared_ptr<tarnwick_quic::Endpoint> endpoint,
                           Script script) -> asio::awaitable<void> {
      auto conn = co_await endpoint->accept();
      if (!conn)
        co_return;
      auto stream = co_await conn->accept_stream();
      if (!stream)
        co_return;
      co_await tarnwick_proto::read_msg_frame(*stream);
      for (const Msg& msg : script)
        co_await tarnwick_proto::write_msg(*stream, msg);
      co_await conn->closed();
    }(peer_endpoint, std::move(script)));
    auto net = peer_net_handle(*device.core);
    EXPECT_TRUE(net);
    const auto local = peer_endpoint->local_address();
    SyncPeer peer{tarnwick_quic::to_hex(peer_endpoint->id()),
                  std::nullopt,
                  std::nullopt,
                  false,
                  {PeerAddress{local.address().to_string(), local.port()}}};
    auto hello = build_hello(*device.core->lock(), kNetStart);
    EXPECT_TRUE(hello);
    auto future = asio::co_spawn(asio::make_strand((*net)->runtime().context()),
                                 sync_with_peer((*net)->endpoint(), peer, *hello, device.core),
                                 asio::use_future);
    return future.get();
  }

  NetDevice device;
  std::shared_ptr<tarnwick_quic::Runtime> peer_runtime = tarnwick_quic::Runtime::start().value();
  std::shared_ptr<tarnwick_quic::Endpoint> peer_endpoint;
};

TEST_F(ScriptedPeer, WhatThePeerSendsIsJudgedBeforeItIsKept) {
  Msg other_profile{peer_hello()};
  std::get<Msg::Hello>(other_profile.value).profile = "someone else";
  Script ten_thousand{Msg{peer_hello()}};
  for (int i = 0; i < 40; ++i)
    ten_thousand.push_back(events(250));
  Script one_more = ten_thousand;
  ten_thousand.push_back(Msg{Msg::Done{}});
  one_more.push_back(events(1));

  const struct {
    const char* what;
    Script script;
    std::optional<CoreError> error;
    size_t blobs;
  } cases[] = {
      {"256 blobs in one message", {Msg{peer_hello()}, events(256), Msg{Msg::Done{}}}, {}, 256},
      {"257 blobs", {Msg{peer_hello()}, events(257)}, CoreError::protocol("too many events"), 0},
      {"10,000 blobs over several messages", ten_thousand, {}, 10'000},
      {"10,001 blobs", one_more, CoreError::protocol("too many events"), 0},
      {"a blob of the largest size",
       {Msg{peer_hello()}, events(1, kMaxBlobBytes), Msg{Msg::Done{}}},
       {},
       1},
      {"a blob one byte larger",
       {Msg{peer_hello()}, events(1, kMaxBlobBytes + 1)},
       CoreError::protocol("blob too large"),
       0},
      {"a blob that is not base64",
       {Msg{peer_hello()}, Msg{Msg::Events{{"not base64!"}}}},
       CoreError::protocol("invalid base64 in event blob"),
       0},
      {"version 1", {Msg{peer_hello(1)}}, CoreError::protocol("different version or profile"), 0},
      {"version 3", {Msg{peer_hello(3)}}, CoreError::protocol("different version or profile"), 0},
      {"another profile", {other_profile}, CoreError::protocol("different version or profile"), 0},
      {"events first", {events(1)}, CoreError::protocol("expected hello"), 0},
      {"done first", {Msg{Msg::Done{}}}, CoreError::protocol("expected hello"), 0},
      {"a second hello",
       {Msg{peer_hello()}, Msg{peer_hello()}},
       CoreError::protocol("unexpected message"),
       0},
      {"a join",
       {Msg{peer_hello()}, Msg{Msg::Join{"t", "b"}}},
       CoreError::protocol("unexpected message"),
       0},
  };
  for (const auto& c : cases) {
    auto outcome = exchange_with(c.script);
    if (c.error) {
      ASSERT_FALSE(outcome) << c.what;
      EXPECT_EQ(outcome.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(outcome) << c.what << ": " << outcome.error().message();
      EXPECT_EQ(outcome->blobs.size(), c.blobs) << c.what;
      EXPECT_EQ(outcome->sent, 0u) << c.what;
    }
  }
}

TEST_F(ScriptedPeer, APeerThatStallsCostsAtMostTheExchangeDeadline) {
  const auto start = std::chrono::steady_clock::now();
  auto outcome = exchange_with({Msg{peer_hello()}});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), CoreError::network("timeout"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kExchangeDeadline + 5s);
}

// While a command holds the core lock, the endpoint goes on serving: the
// connection tasks that need the lock wait for it off the endpoint's
// workers, so another connection's handshake completes and a stalled
// peer's deadline passes while the lock is still held.
TEST(EndpointWorkers, KeepServingWhileTheCoreLockIsHeld) {
  using tarnwick_quic::Connection;
  NetDevice device;
  make_profile(device, {});
  const PeerAddress address = device.listen();
  auto net = peer_net_handle(*device.core);
  ASSERT_TRUE(net);
  const tarnwick_quic::EndpointId device_id = (*net)->endpoint()->id();
  const asio::ip::udp::endpoint device_address(asio::ip::make_address(address.ip), address.port);

  std::shared_ptr<tarnwick_quic::Runtime> dialer_runtime = tarnwick_quic::Runtime::start().value();
  tarnwick_quic::EndpointOptions options;
  options.secret.data()[0] = 7;
  options.address = "127.0.0.1";
  auto dialer = tarnwick_quic::Endpoint::bind(*dialer_runtime, options).value();
  auto dial = [&] {
    return peer_block_on(*dialer_runtime,
                         dialer->connect(device_id, {device_address}, std::string(kSyncAlpn)));
  };
  // A peer that never answers: a socket nobody reads.
  asio::io_context silent_context;
  asio::ip::udp::socket silent(silent_context,
                               asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));

  std::vector<Connection> held;
  {
    auto command = device.core->lock();
    // Two connections whose tasks go on to the member check, which waits
    // for the lock: as many as the endpoint has workers.
    for (int i = 0; i < 2; ++i) {
      auto connected = dial();
      ASSERT_TRUE(connected) << connected.error().text;
      held.push_back(std::move(*connected));
    }
    auto stalled =
        asio::co_spawn(asio::make_strand((*net)->runtime().context()),
                       peer_connection(*(*net)->endpoint(), tarnwick_quic::to_hex(dialer->id()),
                                       {PeerAddress{"127.0.0.1", silent.local_endpoint().port()}},
                                       std::string(kSyncAlpn)),
                       asio::use_future);
    auto third = dial();
    EXPECT_TRUE(third) << "a handshake while the lock is held: " << third.error().text;
    ASSERT_EQ(stalled.wait_for(60s), std::future_status::ready)
        << "the stalled peer's deadline did not pass while the lock was held";
    auto outcome = stalled.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), CoreError::network("timeout"));
    if (third)
      held.push_back(std::move(*third));
  }
  held.clear();
  dialer.reset();
}

// A member's sync connection to `owner` at `at` that has begun the exchange
// and then says nothing more: the accepting side has sent its hello and
// waits for the member's.
CoreResult<PeerStream> stall_after_hello(NetDevice& member, const NetDevice& owner,
                                         const PeerAddress& at) {
  auto net = peer_net_handle(*member.core);
  if (!net)
    return fail(net.error());
  auto stall = [](std::shared_ptr<tarnwick_quic::Endpoint> endpoint, std::string node_id,
                  PeerAddress at) -> asio::awaitable<CoreResult<PeerStream>> {
    std::vector<PeerAddress> addresses{at};
    auto opened =
        co_await open_peer_stream(*endpoint, node_id, std::move(addresses), std::string(kSyncAlpn));
    if (!opened)
      co_return fail(opened.error());
    // One byte of a frame's length: the stream reaches the other side, but
    // no message does.
    tarnwick_quic::Bytes first_byte(1, 0);
    if (auto written = co_await opened->stream.write(std::move(first_byte)); !written)
      co_return fail(CoreError::network(written.error().text));
    auto hello = co_await tarnwick_proto::read_msg_frame(opened->stream);
    if (!hello)
      co_return fail(CoreError::network(hello.error().text));
    co_return std::move(*opened);
  };
  return peer_block_on(**net, stall((*net)->endpoint(), owner.node_id(), at));
}

// An accepting exchange that waits for its peer does not keep the core:
// when the core's owner lets go, the core ends at once on the owner's
// thread, and with it the endpoint's run time and the exchange.
TEST(AcceptingSide, WaitingForItsPeerDoesNotKeepTheCore) {
  NetDevice owner;
  NetDevice member;
  make_profile(owner, {&member});
  const PeerAddress at = owner.listen();
  auto stalled = stall_after_hello(member, owner, at);
  ASSERT_TRUE(stalled) << stalled.error().message();

  const std::weak_ptr<Core> core = owner.core;
  owner.core.reset();
  EXPECT_TRUE(core.expired()) << "a task still holds the core";
  auto net = peer_net_handle(*member.core);
  ASSERT_TRUE(net);
  auto read_next = [](tarnwick_quic::Stream& stream) -> asio::awaitable<CoreResult<void>> {
    auto next = co_await tarnwick_proto::read_msg_frame(stream);
    if (!next)
      co_return fail(CoreError::network(next.error().text));
    co_return CoreResult<void>{};
  };
  const auto next = peer_block_on(**net, within(60s, read_next(stalled->stream)));
  ASSERT_FALSE(next) << "the exchange went on without its core";
  EXPECT_NE(next.error(), CoreError::network("timeout"));
}

// The core's owner ends the peer network before it lets the core go, as the
// agent does at shutdown. An accepting task that waits for the core lock
// holds the core for that step only: ending the peer network waits for the
// step, and the core then ends on the owner's thread, not on one of the
// endpoint's.
TEST(AcceptingSide, WaitingForTheCoreLockWhenItsOwnerEndsThePeerNetwork) {
  NetDevice owner;
  NetDevice member;
  make_profile(owner, {&member});
  const PeerAddress at = owner.listen();
  auto net = peer_net_handle(*member.core);
  ASSERT_TRUE(net);
  std::optional<tarnwick_quic::Connection> connection;
  std::thread owners_thread;
  std::atomic<bool> ended_on_owners_thread{false};
  const std::string owner_id = owner.node_id();
  {
    auto command = owner.core->lock();
    auto connected = peer_block_on(
        **net, peer_connection(*(*net)->endpoint(), owner_id, {at}, std::string(kSyncAlpn)));
    ASSERT_TRUE(connected) << connected.error().message();
    connection = std::move(*connected);
    // The accepting task's member check holds the core while it waits.
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (owner.core.use_count() < 2 && std::chrono::steady_clock::now() < limit)
      std::this_thread::yield();
    ASSERT_EQ(owner.core.use_count(), 2) << "no task waits for the core lock";
    owners_thread = std::thread([&ended_on_owners_thread, core = std::move(owner.core)]() mutable {
      core->peer_net_slot().close();
      const std::weak_ptr<Core> gone = core;
      core.reset();
      ended_on_owners_thread = gone.expired();
    });
  }
  owners_thread.join();
  EXPECT_TRUE(ended_on_owners_thread);
}

// An accepting side that cannot build its hello ends its task at once, so
// the dialer learns of it then and not after the close wait.
TEST(AcceptingSide, ThatCannotBuildItsHelloLetsTheConnectionGoAtOnce) {
  NetDevice owner;
  NetDevice member;
  make_profile(owner, {&member});
  const PeerAddress at = owner.listen();
  ASSERT_TRUE(owner.core->lock()->store.execute("DELETE FROM meta WHERE k = 'genesis_author'"));
  auto net = peer_net_handle(*member.core);
  ASSERT_TRUE(net);
  auto hello = build_hello(*member.core->lock(), kNetStart);
  ASSERT_TRUE(hello);
  const SyncPeer peer{owner.node_id(), owner.id(), std::nullopt, false, {at}};
  const auto start = std::chrono::steady_clock::now();
  auto outcome =
      peer_block_on(**net, sync_with_peer((*net)->endpoint(), peer, *hello, member.core));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), CoreError::Kind::kNetwork) << outcome.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kCloseWait) << outcome.error().message();
}

// What starting an endpoint gives in a child process that may start no
// thread at all: the error's text, or "started".
std::string start_without_threads() {
  return text_of_child([]() -> std::string {
    // Root may always start threads; the limit holds for any other user.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
      return "cannot leave root";
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0)
      return "cannot limit threads";
    auto started = quic_peer_net_starter({}, "127.0.0.1")(crypto::random_secret32(), 0);
    return started ? "started" : started.error().message();
  });
}

TEST(PeerEndpoint, ARunTimeWhoseThreadsCannotStartIsANetworkError) {
  const std::string outcome = start_without_threads();
  EXPECT_EQ(outcome.rfind("network: ", 0), 0u) << outcome;
  EXPECT_GT(outcome.size(), std::string("network: ").size()) << outcome;
}

}  // namespace
}  // namespace tarnwick_core::testing
