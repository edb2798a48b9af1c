/*
 * The round works in two phases around one clock base. First the hello and the peer list are fixed
 * under one lock, then each peer is dialed in turn with no lock held, and the lock is taken again
 * to ingest and to keep a time sample. A failed exchange only skips that peer, while a failed
 * ingest or store step ends the round. The closing steps share one lock and run in a fixed order:
 * the new anchor gives the trusted time by which skew, silence and age are then judged.
 */
#include "core/net/sync_round.h"

#include <algorithm>
#include <future>
#include <vector>

#include "core/base/saturating.h"
#include "core/log/authorization.h"
#include "core/log/device_activity.h"
#include "core/log/event_log.h"
#include "core/log/event_store.h"
#include "core/net/event_blobs.h"
#include "core/net/quic_peer_net.h"
#include "core/net/signed_time.h"
#include "core/net/sync_exchange.h"
#include "core/state/append.h"
#include "core/state/device_facts.h"

namespace tarnwick_core {

namespace {

// Measured on the steady clock, so a wall clock set during the round does not distort it.
// Fractions are dropped: 1.9 ms counts as 1.
int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto elapsed = std::chrono::steady_clock::now() - since;
  return std::max<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(),
                           0);
}

// Kinds that define the profile and its rules, kept whatever their age.
bool exempt_from_pruning(const EventKind& kind) {
  using K = EventKind;
  // A kind missing from this list is deleted once it is older than kRetentionMs, so a new kind
  // that the profile depends on must be added here.
  return std::holds_alternative<K::ConfigChanged>(kind.value) ||
         std::holds_alternative<K::MembersChanged>(kind.value) ||
         std::holds_alternative<K::DiscoveryKey>(kind.value) ||
         std::holds_alternative<K::SecretSet>(kind.value) ||
         std::holds_alternative<K::RecoveryCodeSet>(kind.value) ||
         std::holds_alternative<K::LocalResetStarted>(kind.value) ||
         std::holds_alternative<K::ContactApproval>(kind.value);
}

struct RoundStart {
  Msg::Hello hello;
  std::vector<SyncPeer> peers;
};

// The addresses are copied, so the round dials what was known at its start even if an entry
// changes meanwhile.
CoreResult<RoundStart> prepare(Core& core, int64_t hello_time) {
  auto state = core.lock();
  auto hello = build_hello(*state, hello_time);
  if (!hello)
    return fail(hello.error());
  RoundStart start{std::move(*hello), {}};
  for (SyncPeer& peer : sync_peers(*state)) {
    const auto found = state->peer.peer_addrs.find(peer.node_id);
    if (found == state->peer.peer_addrs.end())
      continue;
    peer.addresses = found->second;
    start.peers.push_back(std::move(peer));
  }
  return start;
}

// The signature is checked against the peer's device id, so a peer without one leaves no sample.
// Each node id has one sample, and a newer one replaces it.
void record_sample(CoreState& state, const SyncPeer& peer, const SyncOutcome& outcome,
                   int64_t received_tick) {
  if (!peer.device_id || !verify_signed_time(outcome.peer_time, *peer.device_id))
    return;
  state.peer.time_samples[peer.node_id] =
      TimeSample{outcome.peer_time.unix_ms, received_tick, peer.time_source};
}

}  // namespace

void reanchor(CoreState& state, int64_t wall_now, int64_t tick_now) {
  std::vector<TimeSample> fresh;
  auto consider = [&](const TimeSample& sample) {
    // Unsigned subtraction also drops a sample from a later tick: tick_now 1,000 and tick 1,500
    // wrap to a huge age, far above the limit.
    const auto age = static_cast<uint64_t>(tick_now) - static_cast<uint64_t>(sample.tick_ms);
    if (age <= static_cast<uint64_t>(kSampleFreshnessMs))
      fresh.push_back(sample);
  };
  for (const auto& [node_id, sample] : state.peer.time_samples)
    consider(sample);
  // The own sample is always fresh and, among equal ticks, wins.
  fresh.push_back(TimeSample{wall_now, tick_now, time_source_enabled(state)});

  const TimeSample* source = nullptr;
  for (const TimeSample& sample : fresh) {
    // No fresh sample has a later tick than the own one, so a device that is itself a time source
    // anchors on its own clock.
    if (sample.from_time_source && (!source || sample.tick_ms >= source->tick_ms))
      source = &sample;
  }
  if (source) {
    state.time_anchor = TimeAnchor{source->wall_ms, source->tick_ms};
    return;
  }
  std::vector<int64_t> estimates;
  // Samples have different ages, so each is carried forward to tick_now before they are compared:
  // wall 1,000 at tick 200 becomes 1,300 at tick 500.
  for (const TimeSample& sample : fresh)
    estimates.push_back(sat_add(sample.wall_ms, sat_sub(tick_now, sample.tick_ms)));
  std::sort(estimates.begin(), estimates.end());
  // The own sample keeps the list from being empty. With an even count the later of the two middle
  // values is taken: 10,000 and 12,000 give 12,000.
  state.time_anchor = TimeAnchor{estimates[estimates.size() / 2], tick_now};
}

CoreResult<void> check_clock_skew(CoreState& state, int64_t wall_now, int64_t trusted_now) {
  const int64_t difference = sat_sub(wall_now, trusted_now);
  const bool skewed = difference > kClockSkewLimitMs || difference < -kClockSkewLimitMs;
  // Only the change from within the limit to beyond it appends an event; a lasting skew adds no
  // more until the clock has been back within the limit. A difference of exactly 300,000 is still
  // within it.
  if (skewed && !state.clock_skewed && !state.log.members.empty()) {
    auto appended = append_own_event(state, trusted_now,
                                     EventKind{EventKind::Tamper{TamperKind::kClockChanged}});
    // Returning before the flag is set lets the next round try the event again.
    if (!appended)
      return appended;
  }
  state.clock_skewed = skewed;
  return {};
}

CoreResult<void> note_silent_devices(CoreState& state, int64_t trusted_now) {
  const std::string self = state.keys.device_id();
  const Member* me = find_member(state.log.members, self);
  if (!me || (me->role != Role::kOwner && me->role != Role::kGuardian))
    return {};
  const auto stats = devices_seen_stats(state.log, trusted_now);
  for (const Member& member : state.log.members) {
    const auto found = stats.find(member.device_id);
    if (member.device_id == self || found == stats.end())
      continue;
    const DeviceActivity& activity = found->second;
    std::string reason;
    // Being unseen now takes precedence over a past gap, so a member gets at most one notice per
    // call.
    if (sat_sub(trusted_now, activity.last_seen_ms) > kUnseenLimitMs)
      reason = "unseen:" + std::to_string(activity.last_seen_ms);
    else if (activity.longest_gap_ms > kGapLimitMs)
      reason = "gap:" + std::to_string(activity.longest_gap_ms);
    else
      continue;
    // The id contains the measured value, so an unchanged silence produces the same id in every
    // round: last seen at 1,000 gives "unseen:1000" each time.
    Notice notice{"silent:" + member.device_id + ":" + reason,
                  NoticeKind{NoticeKind::DeviceSilent{}}, trusted_now};
    if (auto stored = state.store.insert_notice(notice); !stored)
      return stored;
  }
  return {};
}

CoreResult<void> prune_store(CoreState& state, int64_t trusted_now) {
  const int64_t cut = sat_sub(trusted_now, kRetentionMs);
  // Every id is collected before the first delete, so that no delete runs
  // under an open read of the same table.
  auto old_events =
      store_select_events(state.store, "SELECT json FROM events WHERE at_ms < ?1", {cut});
  if (!old_events)
    return fail(old_events.error());
  std::vector<std::string> doomed;
  for (const SignedEvent& event : *old_events) {
    if (!exempt_from_pruning(event.body.kind))
      doomed.push_back(event_id(event.body));
  }
  // COMMIT is inside the lambda so that its failure, like that of a delete, reaches the ROLLBACK
  // below. Undelivered notices stay whatever their age.
  auto in_transaction = [&]() -> CoreResult<void> {
    for (const std::string& id : doomed) {
      if (auto deleted = state.store.execute("DELETE FROM events WHERE id = ?1", {id}); !deleted)
        return deleted;
    }
    if (auto deleted =
            state.store.execute("DELETE FROM notices WHERE delivered = 1 AND at_ms < ?1", {cut});
        !deleted)
      return deleted;
    return state.store.execute("COMMIT");
  };
  if (auto begun = state.store.execute("BEGIN"); !begun)
    return begun;
  auto pruned = in_transaction();
  // The result of ROLLBACK is dropped, so the caller gets the error that caused it.
  if (!pruned)
    state.store.execute("ROLLBACK");
  return pruned;
}

CoreResult<uint32_t> sync_round(const std::shared_ptr<Core>& core, int64_t wall_ms,
                                int64_t tick_ms) {
  const auto round_start = std::chrono::steady_clock::now();
  const int64_t hello_time = trusted_now_ms(*core, wall_ms, tick_ms);
  auto start = prepare(*core, hello_time);
  if (!start)
    return fail(start.error());

  uint32_t completed = 0;
  // Without a dialable peer the network handle is not requested, and the closing steps still run.
  if (!start->peers.empty()) {
    auto net = peer_net_handle(*core);
    if (!net)
      return fail(net.error());
    for (const SyncPeer& peer : start->peers) {
      // Read before the exchange because hello_delay_ms counts from the exchange's start. With
      // tick_ms 5,000, 200 ms gone and a hello after 40 ms, the sample's tick is 5,240.
      const int64_t since_start = elapsed_ms(round_start);
      auto outcome =
          peer_block_on(**net, sync_with_peer((*net)->endpoint(), peer, start->hello, core));
      if (!outcome) {
        const std::string source = peer.addresses.empty() ? peer.node_id : peer.addresses[0].ip;
        report_malformed_frame((*net)->malformed_frame_report(), source, kSyncAlpn,
                               outcome.error());
        continue;
      }
      // This lock ends with the loop pass, before the next peer is dialed.
      auto state = core->lock();
      if (auto ingested = ingest_events(*state, outcome->blobs); !ingested)
        return fail(ingested.error());
      record_sample(
          *state, peer, *outcome,
          sat_add(sat_add(tick_ms, since_start),
                  static_cast<int64_t>(std::min<uint64_t>(outcome->hello_delay_ms, INT64_MAX))));
      ++completed;
    }
  }

  const int64_t since_start = elapsed_ms(round_start);
  // Both readings advance by the same steady interval instead of being read again, so they
  // describe one instant.
  const int64_t wall_now = sat_add(wall_ms, since_start);
  const int64_t tick_now = sat_add(tick_ms, since_start);
  auto state = core->lock();
  reanchor(*state, wall_now, tick_now);
  const int64_t trusted_now = trusted_time(state->time_anchor, wall_now, tick_now);
  if (auto checked = check_clock_skew(*state, wall_now, trusted_now); !checked)
    return fail(checked.error());
  if (auto noted = note_silent_devices(*state, trusted_now); !noted)
    return fail(noted.error());
  if (auto pruned = prune_store(*state, trusted_now); !pruned)
    return fail(pruned.error());
  return completed;
}

}  // namespace tarnwick_core
