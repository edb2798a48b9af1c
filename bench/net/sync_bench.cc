// Replicating 10,000 and 100,000 events between two real cores over QUIC on
// loopback (sync rounds of a device that holds none of them, each bringing
// one exchange's worth), printed beside the figures that bound it: the work
// no replication can skip (opening the same blobs and verifying their
// events' signatures, on every core), the transport's raw throughput in 1 MiB
// frames, and the rate at which open_core verifies a log of the same size.
// Then the round that brings one new event to a device that holds the rest
// of a log of 1,000 and of 100,000 events: what the sender reads for it
// must not grow with the log.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "bench/floor_reporter.h"
#include "core/api/profile.h"
#include "core/base/parallel.h"
#include "core/log/secret_store.h"
#include "core/net/event_blobs.h"
#include "core/net/quic_peer_net.h"
#include "core/net/sync_round.h"
#include "core/state/append.h"
#include "core/state/device_facts.h"
#include "platform/tests/scratch_dir.h"
#include "quic/frame.h"

namespace tarnwick_core {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kStart = 1'750'000'000'000;
constexpr int64_t kTick = 3'600'000;
// The wall time of every round: after the last event the benches append.
constexpr int64_t kRoundWall = kStart + 3'600'000;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::abort();
}

struct Device {
  explicit Device(std::shared_ptr<SecretStore> store = std::make_shared<MemorySecretStore>())
      : secrets(std::move(store)) {
    auto opened = open_core(folder.path() / "core.db", secrets);
    if (!opened)
      die(opened.error().message());
    core = *opened;
    install_quic_peer_net(core, "127.0.0.1");
  }
  // The endpoint's tasks may hold the core for a step until it has stopped.
  // A bench that let the core go has stopped its endpoint already.
  ~Device() {
    if (core)
      core->peer_net_slot().close();
  }
  Member member(Role role) {
    auto state = core->lock();
    return Member{state->keys.device_id(),
                  state->keys.age_recipient(),
                  "bench",
                  role,
                  state->keys.node_id(),
                  false};
  }
  PeerAddress listen() {
    if (!peer_net_start(*core, 0))
      die("cannot listen");
    return PeerAddress{"127.0.0.1", listening_port(*core).value()};
  }

  tarnwick_platform::testing_support::ScratchDir folder;
  std::shared_ptr<SecretStore> secrets;
  std::shared_ptr<Core> core;
};

// An owner whose endpoint listens, and the address at which it does.
struct Owner {
  Owner() {
    if (!create_profile(*device.core, kStart, "owner", Config{}, Role::kOwner))
      die("no profile");
    address = device.listen();
  }
  // Makes `joiner` a member and fills the log up to `events` events.
  void admit(Device& joiner, size_t events) {
    const Member joined = joiner.member(Role::kOwner);
    auto state = device.core->lock();
    const Member me{state->keys.device_id(),
                    state->keys.age_recipient(),
                    "owner",
                    Role::kOwner,
                    state->keys.node_id(),
                    false};
    if (!append_own_event(*state, kStart, EventKind{EventKind::MembersChanged{{me, joined}}}))
      die("members refused");
    // One transaction: the log is the bench's setting, not what it measures.
    if (!state->store.execute("BEGIN"))
      die("begin");
    while (state->log.accepted.size() < events)
      append_heartbeat(*state);
    if (!state->store.execute("COMMIT"))
      die("commit");
  }
  void append_heartbeat() { append_heartbeat(*device.core->lock()); }
  Device device;
  PeerAddress address;

 private:
  static void append_heartbeat(CoreState& state) {
    const auto at = kStart + static_cast<int64_t>(state.log.accepted.size());
    if (!append_own_event(state, at, EventKind{EventKind::Heartbeat{}}))
      die("append refused");
  }
};

void join(Device& joiner, Owner& owner) {
  auto state = joiner.core->lock();
  const std::string profile = owner.device.core->lock()->keys.device_id();
  if (!state->store.meta_set(kGenesisAuthorKey, profile))
    die("meta");
  state->log.genesis_author = profile;
  state->peer.pairing_peer = owner.device.core->lock()->keys.node_id();
  state->peer.peer_addrs[*state->peer.pairing_peer] = {owner.address};
}

size_t held(Device& device) {
  return device.core->lock()->log.accepted.size();
}

// Sync rounds of `joiner` until it holds `events` events; a round brings at
// most one exchange's worth.
void catch_up(Device& joiner, size_t events) {
  while (held(joiner) < events) {
    const size_t before = held(joiner);
    auto completed = sync_round(joiner.core, kRoundWall, kTick);
    if (!completed || *completed != 1 || held(joiner) == before)
      die("a round brought nothing");
  }
}

void BM_ReplicateEvents(benchmark::State& state) {
  const auto events = static_cast<size_t>(state.range(0));
  Owner owner;
  Device joiner;
  owner.admit(joiner, events);
  join(joiner, owner);
  for (auto _ : state)
    catch_up(joiner, events);
  state.counters["events_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReplicateEvents)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_OpenCoreVerifies(benchmark::State& state) {
  const auto events = static_cast<size_t>(state.range(0));
  Owner owner;
  Device joiner;
  owner.admit(joiner, events);
  const fs::path database = owner.device.folder.path() / "core.db";
  auto secrets = owner.device.secrets;
  owner.device.core->peer_net_slot().close();
  owner.device.core.reset();
  for (auto _ : state) {
    auto opened = open_core(database, secrets);
    if (!opened)
      die(opened.error().message());
  }
  state.counters["events_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpenCoreVerifies)
    ->Arg(10'000)
    ->Arg(100'000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Every event of the owner's log sealed to `recipient`, decoded from its
// blob text, sealed on all cores.
std::vector<crypto::Bytes> sealed_log(Owner& owner, const age::Recipient& recipient) {
  std::vector<SignedEvent> events;
  for (const auto& [id, event] : owner.device.core->lock()->log.accepted)
    events.push_back(event);
  std::vector<crypto::Bytes> blobs(events.size());
  parallel_for(events.size(), [&](size_t i) {
    auto texts = encode_event_blobs({events[i]}, recipient);
    if (!texts)
      die(texts.error().message());
    blobs[i] = crypto::base64_decode(texts->front(), true).value();
  });
  return blobs;
}

// The floor of the receiving side: every blob of the rounds opened with the
// device's age identity and its event's signature verified, on all cores.
void BM_DecryptAndVerifyBlobs(benchmark::State& state) {
  const auto events = static_cast<size_t>(state.range(0));
  Owner owner;
  Device joiner;
  owner.admit(joiner, events);
  auto receiver = joiner.core->lock();
  const age::Identity& identity = receiver->keys.age_identity();
  const std::vector<crypto::Bytes> blobs = sealed_log(owner, identity.recipient());
  for (auto _ : state) {
    std::vector<char> verified(blobs.size(), 0);
    parallel_for(blobs.size(), [&](size_t i) {
      auto plaintext = age::decrypt(identity, blobs[i], kBlobSizeClasses.back() + 1);
      if (!plaintext)
        return;
      uint32_t n = 0;
      for (size_t b = 0; b < 4; ++b)
        n |= static_cast<uint32_t>((*plaintext)[b]) << (8 * b);
      auto event = read_signed_event_json({reinterpret_cast<const char*>(plaintext->data()) + 4,
                                           std::min<size_t>(n, plaintext->size() - 4)});
      verified[i] = event && verify_event(*event);
    });
    if (std::count(verified.begin(), verified.end(), 1) != static_cast<long>(events))
      die("a blob did not open");
  }
  state.counters["events_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecryptAndVerifyBlobs)
    ->Arg(10'000)
    ->Arg(100'000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The round that brings a device the one event it lacks of a log it holds
// otherwise: the connection, both hellos and one blob, whatever the size of
// the log. Each iteration adds an event, which the next round brings.
void BM_RoundSendsOneNewEvent(benchmark::State& state) {
  const auto events = static_cast<size_t>(state.range(0));
  Owner owner;
  Device joiner;
  owner.admit(joiner, events);
  join(joiner, owner);
  catch_up(joiner, events);
  for (auto _ : state) {
    state.PauseTiming();
    owner.append_heartbeat();
    const size_t lacked = held(joiner) + 1;
    state.ResumeTiming();
    catch_up(joiner, lacked);
  }
}
BENCHMARK(BM_RoundSendsOneNewEvent)
    ->Arg(1'000)
    ->Arg(100'000)
    ->Iterations(50)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The transport alone: 1 MiB frames on one connection, one way, each batch
// answered with one small frame.
constexpr int kFramesPerBatch = 16;

// What one event of the round costs in an events message: its blob text and
// the quotes and comma around it.
size_t wire_bytes_per_event() {
  Device device;
  if (!create_profile(*device.core, kStart, "owner", Config{}, Role::kOwner))
    die("no profile");
  auto state = device.core->lock();
  if (!append_own_event(*state, kStart + 1, EventKind{EventKind::Heartbeat{}}))
    die("append refused");
  const SignedEvent& event = std::prev(state->log.accepted.end())->second;
  auto blobs = encode_event_blobs({event}, age::Identity::generate().recipient());
  if (!blobs)
    die(blobs.error().message());
  return blobs->front().size() + 3;
}

asio::awaitable<void> swallow_frames(std::shared_ptr<tarnwick_quic::Endpoint> server) {
  auto conn = co_await server->accept();
  if (!conn)
    co_return;
  auto stream = co_await conn->accept_stream();
  if (!stream)
    co_return;
  const tarnwick_quic::Bytes ack{1};
  for (;;) {
    for (int i = 0; i < kFramesPerBatch; ++i) {
      if (!co_await tarnwick_quic::read_frame(*stream))
        co_return;
    }
    if (!co_await tarnwick_quic::write_frame(*stream, ack))
      co_return;
  }
}

asio::awaitable<tarnwick_quic::Result<tarnwick_quic::Stream>> open_bulk(
    std::shared_ptr<tarnwick_quic::Endpoint> client,
    std::shared_ptr<tarnwick_quic::Endpoint> server, tarnwick_quic::Connection* conn) {
  std::vector<asio::ip::udp::endpoint> addresses{server->local_address()};
  auto connected = co_await client->connect(server->id(), addresses, "twk/bench/1");
  if (!connected)
    co_return tl::unexpected(connected.error());
  *conn = *connected;
  co_return co_await conn->open_stream();
}

asio::awaitable<tarnwick_quic::Result<bool>> send_batch(tarnwick_quic::Stream stream,
                                                        const tarnwick_quic::Bytes* frame) {
  for (int i = 0; i < kFramesPerBatch; ++i) {
    auto written = co_await tarnwick_quic::write_frame(stream, *frame);
    if (!written)
      co_return tl::unexpected(written.error());
  }
  auto ack = co_await tarnwick_quic::read_frame(stream);
  if (!ack)
    co_return tl::unexpected(ack.error());
  co_return true;
}

void BM_RawFrames1MiB(benchmark::State& state) {
  using namespace tarnwick_quic;
  std::shared_ptr<Runtime> server_owner = Runtime::start().value();
  Runtime& server_runtime = *server_owner;
  std::shared_ptr<Runtime> client_owner = Runtime::start().value();
  Runtime& client_runtime = *client_owner;
  EndpointOptions server_options;
  server_options.secret.data()[0] = 1;
  server_options.address = "127.0.0.1";
  server_options.alpns = {"twk/bench/1"};
  auto server = *Endpoint::bind(server_runtime, server_options);
  EndpointOptions client_options;
  client_options.secret.data()[0] = 2;
  client_options.address = "127.0.0.1";
  auto client = *Endpoint::bind(client_runtime, client_options);
  server_runtime.spawn(swallow_frames(server));
  Connection conn;
  auto stream = peer_block_on(client_runtime, open_bulk(client, server, &conn));
  if (!stream)
    die(stream.error().text);
  const Bytes frame(kMaxFrameBody, 7);
  for (auto _ : state) {
    auto sent = peer_block_on(client_runtime, send_batch(*stream, &frame));
    if (!sent)
      die(sent.error().text);
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * kFramesPerBatch * kMaxFrameBody));
  // The same bytes as events of the round, each its blob text in a message.
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kFramesPerBatch * kMaxFrameBody) /
                             static_cast<double>(wire_bytes_per_event()),
                         benchmark::Counter::kIsRate);
  conn = Connection();
  *stream = Stream();
  client.reset();
  server.reset();
}
BENCHMARK(BM_RawFrames1MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwick_core

int main(int argc, char** argv) {
  using tarnwick_bench::Compare;
  return tarnwick_bench::run_with_floors(
      argc, argv,
      {{"BM_ReplicateEvents/10000/iterations:1/real_time",
        "BM_DecryptAndVerifyBlobs/10000/real_time",
        "replicating 10,000 events beside opening and verifying their blobs on all cores",
        Compare::kRate},
       {"BM_ReplicateEvents/10000/iterations:1/real_time", "BM_OpenCoreVerifies/10000/real_time",
        "replicating 10,000 events beside open_core verifying as many", Compare::kRate},
       {"BM_ReplicateEvents/100000/iterations:1/real_time",
        "BM_DecryptAndVerifyBlobs/100000/real_time",
        "replicating 100,000 events beside opening and verifying their blobs on all cores",
        Compare::kRate},
       {"BM_ReplicateEvents/100000/iterations:1/real_time", "BM_OpenCoreVerifies/100000/real_time",
        "replicating 100,000 events beside open_core verifying as many", Compare::kRate},
       {"BM_ReplicateEvents/100000/iterations:1/real_time",
        "BM_ReplicateEvents/10000/iterations:1/real_time",
        "replicating 100,000 events beside replicating 10,000", Compare::kTime},
       {"BM_DecryptAndVerifyBlobs/100000/real_time", "BM_DecryptAndVerifyBlobs/10000/real_time",
        "opening and verifying 100,000 blobs beside 10,000", Compare::kTime},
       {"BM_OpenCoreVerifies/100000/real_time", "BM_OpenCoreVerifies/10000/real_time",
        "open_core verifying 100,000 events beside 10,000", Compare::kTime},
       {"BM_RoundSendsOneNewEvent/100000/iterations:50/real_time",
        "BM_RoundSendsOneNewEvent/1000/iterations:50/real_time",
        "a round bringing one new event to a holder of 100,000 beside one of 1,000",
        Compare::kTime}});
}
