/*
 * Gives network tests whole devices, each with its own store and peer network, and peers that take
 * up connections or handshakes without doing anything useful with them. A device's network
 * callbacks run on their own schedule, so they write refusals and malformed frames to a record
 * guarded by its own mutex, and the accessors copy from it. The idle peers dial the address that
 * listen() returned, from a source address the test picks, each on a run time of its own. Separate
 * helpers put devices into one profile and run a step in a forked child.
 */
#include "core/net/tests/net_fixture.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <future>

#include "core/api/profile.h"
#include "core/crypto/crypto.h"
#include "core/log/event_store.h"
#include "core/log/secret_store.h"
#include "core/net/quic_peer_net.h"
#include "core/state/append.h"
#include "core/state/device_facts.h"

namespace tarnwick_core::testing {

// If the store cannot be opened, the test is marked failed and core stays null. The destructor
// allows for that, while the other methods that use core need a successful open.
NetDevice::NetDevice(std::string address) : address_(std::move(address)) {
  auto opened = open_core(dir_.file("core.db"), std::make_shared<MemorySecretStore>());
  if (!opened) {
    ADD_FAILURE() << opened.error().message();
    return;
  }
  core = *opened;
  // The callback captures the pointer to the record, not this, so it does not depend on where the
  // device object lives.
  auto on_refusal = [refusals = refusals_](const tarnwick_quic::Refusal& refusal) {
    std::lock_guard lock(refusals->mutex);
    ++refusals->count;
    refusals->sources.insert(refusal.source);
    refusals->held_by.insert(refusal.held_by.begin(), refusal.held_by.end());
    refusals->changed.notify_all();
  };
  auto on_malformed_frame = [refusals = refusals_](const MalformedFrame& frame) {
    std::lock_guard lock(refusals->mutex);
    refusals->malformed.push_back(frame);
  };
  install_quic_peer_net(core, address_, PeerReports{on_refusal, on_malformed_frame});
}

NetDevice::~NetDevice() {
  // As the agent does: the endpoint's tasks may hold the core for a step
  // until it has stopped.
  if (core)
    core->peer_net_slot().close();
  core.reset();
}

std::string NetDevice::id() const {
  return core->lock()->keys.device_id();
}

std::string NetDevice::node_id() const {
  return core->lock()->keys.node_id();
}

Member NetDevice::member(Role role) const {
  auto state = core->lock();
  return Member{state->keys.device_id(),
                state->keys.age_recipient(),
                "device",
                role,
                state->keys.node_id(),
                false};
}

PeerAddress NetDevice::listen() {
  // Port 0 lets the system choose a free port, so devices in parallel tests do not collide. The
  // chosen port has to be read back afterwards for the returned address.
  auto started = peer_net_start(*core, 0);
  EXPECT_TRUE(started) << (started ? "" : started.error().message());
  return PeerAddress{address_, listening_port(*core).value_or(0)};
}

void NetDevice::append(int64_t at_ms, EventKind kind) {
  auto state = core->lock();
  auto appended = append_own_event(*state, at_ms, std::move(kind));
  // A fatal assertion leaves only this function. The caller runs on after a failed append unless
  // it checks for the failure itself.
  ASSERT_TRUE(appended) << appended.error().message();
}

std::vector<std::string> NetDevice::stored_texts() const {
  auto state = core->lock();
  auto rows = state->store.load_event_json();
  EXPECT_TRUE(rows);
  std::vector<std::string> texts;
  for (const auto& row : rows.value_or(std::vector<crypto::Bytes>{}))
    texts.emplace_back(row.begin(), row.end());
  // Sorting makes two devices comparable by content even when their events were stored in a
  // different order.
  std::sort(texts.begin(), texts.end());
  return texts;
}

std::vector<std::string> NetDevice::notice_texts() const {
  auto state = core->lock();
  std::vector<std::string> texts;
  auto rows = state->store.select_event_json("SELECT CAST(json AS BLOB) FROM notices ORDER BY id");
  EXPECT_TRUE(rows);
  while (rows) {
    auto row = rows->next();
    if (!row || !*row)
      break;
    texts.emplace_back((*row)->begin(), (*row)->end());
  }
  return texts;
}

// The count is tested under the mutex before any waiting, so a refusal that came before the call
// is not missed. The count is never reset: after the first refusal every later call returns true
// at once.
bool NetDevice::wait_for_refusal(std::chrono::milliseconds limit) {
  std::unique_lock lock(refusals_->mutex);
  return refusals_->changed.wait_for(lock, limit, [this] { return refusals_->count > 0; });
}

std::set<std::string> NetDevice::refused_sources() {
  std::lock_guard lock(refusals_->mutex);
  return refusals_->sources;
}

std::set<std::string> NetDevice::place_holders() {
  std::lock_guard lock(refusals_->mutex);
  return refusals_->held_by;
}

std::vector<MalformedFrame> NetDevice::malformed_frames() {
  std::lock_guard lock(refusals_->mutex);
  return refusals_->malformed;
}

namespace {

std::shared_ptr<tarnwick_quic::Endpoint> dial_only_endpoint(tarnwick_quic::Runtime& runtime,
                                                            const std::string& address) {
  tarnwick_quic::EndpointOptions options;
  // A fresh random key for each call gives each endpoint a different identity, even when several
  // share a source address.
  options.secret = tarnwick_quic::SecretKey(crypto::random_secret32().span());
  options.address = address;
  return tarnwick_quic::Endpoint::bind(runtime, options).value();
}

asio::ip::udp::endpoint udp_endpoint(const PeerAddress& address) {
  return {asio::ip::make_address(address.ip), address.port};
}

// A QUIC version 1 long-header packet of the Retry type.
bool is_retry(const uint8_t* packet, size_t size) {
  // The top four bits are the long-header bit, the fixed bit and the two type bits, 11 for Retry.
  // The low four bits are ignored: 0xf5 gives 0xf0 and matches, while an Initial packet such as
  // 0xc3 gives 0xc0 and does not.
  return size > 0 && (packet[0] & 0xf0) == 0xf0;
}

asio::awaitable<void> dial_once(std::shared_ptr<tarnwick_quic::Endpoint> dialer,
                                std::string node_id, asio::ip::udp::endpoint at) {
  const tarnwick_quic::EndpointId id = tarnwick_quic::endpoint_id_from_hex(node_id).value();
  std::vector<asio::ip::udp::endpoint> addresses{at};
  co_await dialer->connect(id, std::move(addresses), std::string(kSyncAlpn));
}

// Holds one connection at a time and dials again whenever it ends. Only the error text "endpoint
// closed" ends the loop; after any other failure it pauses 10 ms so that a refusing target is not
// dialled in a busy loop. The arguments are taken by value because the coroutine outlives the call
// that starts it.
asio::awaitable<void> keep_silent_connection(std::shared_ptr<tarnwick_quic::Endpoint> dialer,
                                             std::string node_id, asio::ip::udp::endpoint at,
                                             std::shared_ptr<std::atomic<int>> established) {
  const tarnwick_quic::EndpointId id = tarnwick_quic::endpoint_id_from_hex(node_id).value();
  for (;;) {
    std::vector<asio::ip::udp::endpoint> addresses{at};
    auto conn = co_await dialer->connect(id, std::move(addresses), std::string(kPairAlpn));
    if (conn) {
      // Counts connections made, not connections open: a reconnect adds one and a close takes
      // nothing away.
      ++*established;
      co_await conn->closed();
    } else {
      if (conn.error().text == "endpoint closed")
        co_return;
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
}

}  // namespace

SilentPairingHost::SilentPairingHost(const std::string& source, const PeerAddress& target,
                                     const std::string& node_id)
    : runtime_(tarnwick_quic::Runtime::start().value()) {
  runtime_->spawn(keep_silent_connection(dial_only_endpoint(*runtime_, source), node_id,
                                         udp_endpoint(target), established_));
}

SilentPairingHost::~SilentPairingHost() {
  // The run time ends its task, and the task's endpoint with it.
  runtime_.reset();
}

// Each dial is aimed at a relay socket instead of the target, and the relay thread passes on too
// little for the handshake to finish. The target sees packets from the source address, one port
// for each relay.
StalledHandshakes::StalledHandshakes(const std::string& source, const PeerAddress& target,
                                     const std::string& node_id, int count)
    : runtime_(tarnwick_quic::Runtime::start().value()),
      dialer_(dial_only_endpoint(*runtime_, "127.0.0.1")),
      target_(udp_endpoint(target)) {
  for (int i = 0; i < count; ++i) {
    relays_.emplace_back(io_, asio::ip::udp::endpoint(asio::ip::make_address(source), 0));
    // The relay thread reads each socket until it is empty, and a blocking socket would hold it
    // there while the others wait.
    relays_.back().non_blocking(true);
    dialers_.emplace_back();
    runtime_->spawn(dial_once(dialer_, node_id, relays_.back().local_endpoint()));
  }
  // Started only once the relays are complete, since the thread uses both vectors without a lock.
  // Packets that arrive earlier wait in the socket buffers.
  thread_ = std::thread([this] { relay(); });
}

StalledHandshakes::~StalledHandshakes() {
  stop_ = true;
  // The thread notices the stop flag after at most one 50 ms poll, and must have ended before the
  // sockets it reads are destroyed.
  thread_.join();
  dialer_.reset();
  runtime_.reset();
}

void StalledHandshakes::relay() {
  std::vector<pollfd> polled;
  for (auto& socket : relays_)
    polled.push_back(pollfd{socket.native_handle(), POLLIN, 0});
  std::array<uint8_t, 65536> packet;
  while (!stop_) {
    if (poll(polled.data(), polled.size(), 50) <= 0)
      continue;
    for (size_t i = 0; i < relays_.size(); ++i) {
      asio::ip::udp::endpoint from;
      asio::error_code ec;
      // The loop ends when a receive reports an error, normally that nothing is left to read. A
      // failed send also sets ec, but the next receive overwrites it.
      for (size_t n; (n = relays_[i].receive_from(asio::buffer(packet), from, 0, ec)), !ec;) {
        if (from != target_) {
          dialers_[i] = from;
          relays_[i].send_to(asio::buffer(packet.data(), n), target_, 0, ec);
        } else if (dialers_[i] && is_retry(packet.data(), n)) {
          // The target's Retry is let through so that the dialer can send its token back and prove
          // its address. Every other reply from the target is dropped, which leaves the handshake
          // stuck at that point.
          relays_[i].send_to(asio::buffer(packet.data(), n), *dialers_[i], 0, ec);
        }
      }
    }
  }
}

SilentPairingConnections::SilentPairingConnections(const std::string& source,
                                                   const PeerAddress& target,
                                                   const std::string& node_id, int count)
    : runtime_(tarnwick_quic::Runtime::start().value()),
      endpoint_(dial_only_endpoint(*runtime_, source)) {
  const auto id = tarnwick_quic::endpoint_id_from_hex(node_id).value();
  std::vector<std::future<tarnwick_quic::Result<tarnwick_quic::Connection>>> attempts;
  for (int i = 0; i < count; ++i) {
    attempts.push_back(asio::co_spawn(
        asio::make_strand(runtime_->context()),
        endpoint_->connect(id, {udp_endpoint(target)}, std::string(kPairAlpn)), asio::use_future));
  }
  // All attempts are under way before the first is waited for, so they compete for places at the
  // target. Failed ones are skipped, and fewer than count connections may be held.
  for (auto& attempt : attempts) {
    if (auto conn = attempt.get())
      connections_.push_back(std::move(*conn));
  }
}

SilentPairingConnections::~SilentPairingConnections() {
  connections_.clear();
  endpoint_.reset();
  runtime_.reset();
}

// Connections are waited for in turn, each with the full limit, and the first to time out settles
// the answer. With none held the result is true.
bool SilentPairingConnections::all_closed_within(std::chrono::milliseconds limit) {
  for (auto& conn : connections_) {
    auto closed = tarnwick_quic::peer_block_on(
        *runtime_,
        tarnwick_quic::with_timeout(
            [](tarnwick_quic::Connection conn) -> asio::awaitable<tarnwick_quic::Result<int>> {
              co_await conn.closed();
              co_return 0;
            }(conn),
            limit));
    if (!closed)
      return false;
  }
  return true;
}

// Only the owner's log receives the membership event. The others learn just the genesis author, in
// the store and in memory, and whom they pair with, so they still have to fetch the events.
void make_profile(NetDevice& owner, const std::vector<NetDevice*>& others, Role role) {
  auto created = create_profile(*owner.core, kNetStart, "owner", Config{}, Role::kOwner);
  ASSERT_TRUE(created) << created.error().message();
  std::vector<Member> members{owner.member(Role::kOwner)};
  for (const NetDevice* other : others)
    members.push_back(other->member(role));
  owner.append(kNetStart, EventKind{EventKind::MembersChanged{members}});
  for (NetDevice* other : others) {
    auto state = other->core->lock();
    ASSERT_TRUE(state->store.meta_set(kGenesisAuthorKey, owner.id()));
    state->log.genesis_author = owner.id();
    state->peer.pairing_peer = owner.node_id();
  }
}

void know_address(NetDevice& from, const NetDevice& to, const PeerAddress& address) {
  // Read before from is locked, so the two devices' locks are not held together.
  const std::string node = to.node_id();
  from.core->lock()->peer.peer_addrs[node] = {address};
}

bool is_join_refusal(const CoreError& error) {
  return error == CoreError::protocol("the other device did not accept the request");
}

std::string text_of_child(const std::function<std::string()>& step) {
  int fds[2];
  if (pipe(fds) != 0)
    return "no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const std::string text = step();
    // Leaving by _exit skips destructors of the parent's copied objects and exit handlers, which
    // could otherwise remove files the parent still uses.
    _exit(write(fds[1], text.data(), text.size()) < 0 ? 3 : 0);
  }
  // While the parent keeps its own write end open, the read loop below would never see the end of
  // the text.
  close(fds[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Checked after the pipe is drained, because a child with more text than the pipe holds cannot
  // exit until someone reads it. A signal or a non-zero status replaces whatever text did arrive,
  // and a failed fork ends here too.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "the child ended otherwise";
  return text;
}

}  // namespace tarnwick_core::testing
