#include "core/state/append.h"

#include <algorithm>

#include "core/base/saturating.h"
#include "core/log/authorization.h"
#include "core/log/event_signature.h"
#include "core/log/event_store.h"
#include "core/log/log_rollback.h"

namespace tarnwick_core {
namespace {

CoreResult<void> append_at(CoreState& state, int64_t at_ms, EventKind kind) {
  EventBody body;
  body.author = state.keys.device_id();
  if (const auto head = state.log.heads.find(body.author); head != state.log.heads.end()) {
    body.seq = head->second.seq + 1;
    body.prev = head->second.event_id;
  } else {
    body.seq = 1;
  }
  body.at_ms = at_ms;
  body.kind = std::move(kind);
  SignedEvent event{std::move(body), {}};
  const crypto::Bytes message = event_signing_message(event.body);
  event.sig = sign_message(state.keys.signer(), message);
  const std::string id = event_id_of(message);

  LogRollback rollback(state.log);
  // The signature was made just now with the device's own key, so the log
  // takes it without verifying it again; every other check still applies.
  if (!state.log.accepted.contains(id)) {
    auto applied = apply_verified_event(state.log, event, id);
    if (!applied)
      return fail(applied.error());
    rollback.note_applied(id);
  }
  // An event takes effect only once stored: the day, the heads and the next
  // sequence number stay as they were when the store refuses it.
  auto stored = store_insert_event(state.store, event, id);
  if (!stored) {
    std::move(rollback).restore(state.log);
    return stored;
  }
  state.store.mark_acknowledged({event.body.author, event.body.seq});
  return stored;
}

}  // namespace

CoreResult<void> append_own_event(CoreState& state, int64_t now, EventKind kind) {
  const int64_t latest = latest_at_ms(state.log);
  const bool is_tamper = std::holds_alternative<EventKind::Tamper>(kind.value);
  if (sat_sub(latest, now) >= kClockBehindLimitMs && !is_tamper) {
    auto tamper = append_at(state, latest, EventKind{EventKind::Tamper{TamperKind::kClockChanged}});
    if (!tamper)
      return tamper;
    return append_at(state, latest, std::move(kind));
  }
  return append_at(state, std::max(now, latest), std::move(kind));
}

CoreResult<void> record_heartbeat(Core& core, int64_t now) {
  auto state = core.lock();
  return append_own_event(*state, now, EventKind{EventKind::Heartbeat{}});
}

}  // namespace tarnwick_core
