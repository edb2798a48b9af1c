#include "core/net/event_blobs.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <stop_token>
#include <system_error>
#include <thread>

#include "core/base/parallel.h"
#include "core/log/authorization.h"
#include "core/log/event_store.h"
#include "core/log/log_rollback.h"

namespace tarnwick_core {

namespace {

constexpr size_t kLengthPrefix = 4;

std::optional<size_t> size_class(size_t text_length) {
  for (size_t size : kBlobSizeClasses) {
    if (text_length + kLengthPrefix <= size)
      return size;
  }
  return std::nullopt;
}

// The event text of one event, wiped when it goes.
struct EventText {
  std::string text;
  ~EventText() { sodium_memzero(text.data(), text.size()); }
};

CoreResult<std::string> encode_one(const SignedEvent& event, const age::Recipient& recipient) {
  EventText event_text;
  write_signed_event_json(event, event_text.text);
  const std::string& text = event_text.text;
  const std::optional<size_t> padded_size = size_class(text.size());
  if (!padded_size)
    return fail(CoreError::protocol("event too large"));
  SecretBytes plaintext(*padded_size, 0);
  const auto n = static_cast<uint32_t>(text.size());
  for (size_t i = 0; i < kLengthPrefix; ++i)
    plaintext[i] = static_cast<uint8_t>(n >> (8 * i));
  std::copy(text.begin(), text.end(), plaintext.begin() + kLengthPrefix);
  auto ciphertext = age::encrypt(recipient, plaintext);
  if (!ciphertext)
    return fail(ciphertext.error());
  return crypto::base64_encode(*ciphertext, true);
}

// The event in a ciphertext, or nothing when any check fails.
std::optional<SignedEvent> open_blob(const age::Identity& identity, const crypto::Bytes& blob) {
  if (blob.size() > kMaxBlobBytes)
    return std::nullopt;
  // Past the largest class and its prefix nothing of an event can follow.
  auto plaintext = age::decrypt(identity, blob, kBlobSizeClasses.back() + 1);
  if (!plaintext || plaintext->size() < kLengthPrefix)
    return std::nullopt;
  uint32_t n = 0;
  for (size_t i = 0; i < kLengthPrefix; ++i)
    n |= static_cast<uint32_t>((*plaintext)[i]) << (8 * i);
  if (n > plaintext->size() - kLengthPrefix)
    return std::nullopt;
  auto event =
      read_signed_event_json({reinterpret_cast<const char*>(plaintext->data()) + kLengthPrefix, n});
  if (!event)
    return std::nullopt;
  return std::move(*event);
}

// The notice a newly stored event of another device calls for on a device
// with `role`.
std::optional<NoticeKind> notice_for(const EventKind& kind, Role role) {
  using K = EventKind;
  if (std::holds_alternative<K::EmergencyStarted>(kind.value) && role == Role::kGuardian)
    return NoticeKind{NoticeKind::EmergencyAlert{}};
  if (std::holds_alternative<K::Tamper>(kind.value) && role == Role::kGuardian)
    return NoticeKind{NoticeKind::TamperAlert{}};
  if (std::holds_alternative<K::Request>(kind.value) &&
      (role == Role::kGuardian || role == Role::kTrustedContact))
    return NoticeKind{NoticeKind::RequestReceived{}};
  if (const auto* decision = std::get_if<K::Decision>(&kind.value);
      decision && (role == Role::kOwner || role == Role::kMinor))
    return NoticeKind{NoticeKind::RequestAnswered{decision->approved}};
  const auto* contact = std::get_if<K::ForContact>(&kind.value);
  if (!contact || role != Role::kTrustedContact)
    return std::nullopt;
  const auto& alert = contact->alert.value;
  if (std::holds_alternative<ContactAlert::Tamper>(alert))
    return NoticeKind{NoticeKind::TamperAlert{}};
  if (std::holds_alternative<ContactAlert::Emergency>(alert))
    return NoticeKind{NoticeKind::EmergencyAlert{}};
  if (std::holds_alternative<ContactAlert::LocalReset>(alert))
    return NoticeKind{NoticeKind::LocalResetStarted{}};
  if (std::holds_alternative<ContactAlert::ExitScheduled>(alert))
    return NoticeKind{NoticeKind::ContactExitScheduled{}};
  return std::nullopt;
}

CoreResult<void> store_notice(CoreState& state, const SignedEvent& event, const std::string& self) {
  if (event.body.author == self)
    return {};
  const Member* me = find_member(state.log.members, self);
  if (me == nullptr)
    return {};
  auto kind = notice_for(event.body.kind, me->role);
  if (!kind)
    return {};
  return state.store.insert_notice(
      Notice{event_id(event.body), std::move(*kind), event.body.at_ms});
}

// A received event with its id and whether its signature holds, both found
// before the core's log is touched, so that they can be worked out for a
// whole batch at once on every core.
struct CheckedEvent {
  SignedEvent event;
  std::string id;
  bool verified = false;
};

// Opens the blobs and puts their events in event order. Blobs that fail a
// check are dropped.
std::vector<CheckedEvent> open_in_order(const age::Identity& identity,
                                        const std::vector<crypto::Bytes>& ciphertexts) {
  std::vector<std::optional<SignedEvent>> opened(ciphertexts.size());
  parallel_for(ciphertexts.size(),
               [&](size_t i) { opened[i] = open_blob(identity, ciphertexts[i]); });
  std::vector<CheckedEvent> events;
  events.reserve(opened.size());
  for (std::optional<SignedEvent>& event : opened) {
    if (event)
      events.push_back(CheckedEvent{std::move(*event), {}, false});
  }
  std::sort(events.begin(), events.end(), [](const CheckedEvent& a, const CheckedEvent& b) {
    return event_order(a.event, b.event);
  });
  return events;
}

// Works out the id and the signature check of events in order, on every
// core, while the caller applies the events checked so far: applying and
// storing run on one thread, and would otherwise wait for every check
// before the first event is applied.
class OrderedChecks {
 public:
  // Starts checking `events`, which must neither move nor be touched
  // beyond what wait() has handed over until this object is gone.
  explicit OrderedChecks(std::vector<CheckedEvent>& events)
      : events_(events.data()), count_(events.size()), checked_(count_) {
    // One core is left to the thread that applies.
    const size_t threads =
        std::min<size_t>(count_, std::max(2u, std::thread::hardware_concurrency()) - 1);
    for (size_t t = 0; t < threads; ++t) {
      try {
        threads_.emplace_back([this](std::stop_token stop) { check_in_turn(stop); });
      } catch (const std::system_error&) {
        break;  // a limit on the user's tasks: fewer checkers, or none
      }
    }
  }

  // Returns once event `i` is checked; without checker threads, checks it
  // (and those before it) on the calling thread.
  void wait(size_t i) {
    while (threads_.empty() && !checked_[i].load(std::memory_order_acquire))
      check(next_++);
    checked_[i].wait(false, std::memory_order_acquire);
  }

 private:
  void check_in_turn(const std::stop_token& stop) {
    for (size_t i = next_++; i < count_ && !stop.stop_requested(); i = next_++)
      check(i);
  }

  void check(size_t i) {
    CheckedEvent& checked = events_[i];
    checked.id = event_id(checked.event.body);
    checked.verified = verify_event(checked.event).has_value();
    checked_[i].store(true, std::memory_order_release);
    checked_[i].notify_one();
  }

  CheckedEvent* events_;
  size_t count_;
  std::vector<std::atomic<bool>> checked_;
  std::atomic<size_t> next_{0};
  std::vector<std::jthread> threads_;  // last, so that they stop first
};

// Stores what the passes apply in one transaction, so that a batch costs
// one commit (each commit waits for the disk to flush, which would
// otherwise dominate the time of a large batch). A batch that fails to
// store is taken out of the in-memory log again (log_rollback.h); the peer
// sends it again in a later exchange.
class BatchTransaction {
 public:
  explicit BatchTransaction(CoreState& state) : state_(state) {}
  BatchTransaction(const BatchTransaction&) = delete;
  BatchTransaction& operator=(const BatchTransaction&) = delete;
  // An ingest that ends early, by a failure, leaves no transaction open.
  ~BatchTransaction() {
    if (open_)
      abandon();
  }

  // Called before an event is applied: opens the transaction when none is open.
  CoreResult<void> before_apply() {
    if (open_)
      return {};
    if (auto begun = state_.store.execute("BEGIN"); !begun)
      return begun;
    open_ = true;
    rollback_.emplace(state_.log);
    return {};
  }

  // Stores an event that apply_event has just added to the log under `id`,
  // with the notice it calls for.
  CoreResult<void> store(const SignedEvent& event, std::string id, bool notices,
                         const std::string& self) {
    auto written = store_insert_event(state_.store, event, id);
    rollback_->note_applied(std::move(id));
    if (written && notices)
      written = store_notice(state_, event, self);
    if (!written)
      return abandon(written.error());
    return {};
  }

  // Commits the open transaction, if any.
  CoreResult<void> commit() {
    if (!open_)
      return {};
    if (auto committed = state_.store.execute("COMMIT"); !committed)
      return abandon(committed.error());
    open_ = false;
    return {};
  }

 private:
  tl::unexpected<CoreError> abandon(CoreError error) {
    abandon();
    return fail(std::move(error));
  }

  void abandon() {
    open_ = false;
    // The store may have rolled back already (a full disk or an I/O
    // error ends the transaction); then this fails harmlessly.
    state_.store.execute("ROLLBACK");
    std::move(*rollback_).restore(state_.log);
    rollback_.reset();
  }

  CoreState& state_;
  bool open_ = false;
  // What the log was when the transaction began.
  std::optional<LogRollback> rollback_;
};

// Runs the passes. Each pass tries the events in order, holding back every
// event of an author one of whose events failed in the pass; a pass that
// stores nothing ends ingest.
CoreResult<size_t> apply_in_passes(CoreState& state, std::vector<CheckedEvent> pending,
                                   bool notices) {
  const std::string self = state.keys.device_id();
  BatchTransaction batch(state);
  // Only the first pass meets events still being checked.
  std::optional<OrderedChecks> checks(std::in_place, pending);
  size_t stored = 0;
  while (!pending.empty()) {
    std::set<std::string, std::less<>> held_authors;
    std::vector<CheckedEvent> held;
    bool progress = false;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (checks)
        checks->wait(i);
      CheckedEvent& checked = pending[i];
      const std::string& author = checked.event.body.author;
      if (held_authors.contains(author)) {
        held.push_back(std::move(checked));
        continue;
      }
      if (state.log.accepted.contains(checked.id))
        continue;
      if (auto opened = batch.before_apply(); !opened)
        return fail(opened.error());
      if (!checked.verified || !apply_verified_event(state.log, checked.event, checked.id)) {
        held_authors.insert(author);
        held.push_back(std::move(checked));
        continue;
      }
      if (auto written = batch.store(checked.event, std::move(checked.id), notices, self); !written)
        return fail(written.error());
      progress = true;
      ++stored;
    }
    checks.reset();
    if (!progress)
      break;
    pending = std::move(held);
  }
  if (auto committed = batch.commit(); !committed)
    return fail(committed.error());
  return stored;
}

}  // namespace

bool event_order(const SignedEvent& a, const SignedEvent& b) {
  if (a.body.at_ms != b.body.at_ms)
    return a.body.at_ms < b.body.at_ms;
  if (a.body.author != b.body.author)
    return a.body.author < b.body.author;
  return a.body.seq < b.body.seq;
}

CoreResult<std::vector<std::string>> encode_event_blobs(const std::vector<SignedEvent>& events,
                                                        const age::Recipient& recipient) {
  // Each blob is sealed on its own, so a batch is sealed on every core. A
  // seal costs two X25519 operations, worth a thread for a few dozen.
  constexpr size_t kSealsPerThread = 32;
  std::vector<CoreResult<std::string>> sealed(events.size());
  parallel_for(
      events.size(), [&](size_t i) { sealed[i] = encode_one(events[i], recipient); },
      kSealsPerThread);
  std::vector<std::string> blobs;
  blobs.reserve(events.size());
  for (CoreResult<std::string>& blob : sealed) {
    if (!blob)
      return fail(blob.error());
    blobs.push_back(std::move(*blob));
  }
  return blobs;
}

CoreResult<size_t> ingest_events(CoreState& state, const std::vector<crypto::Bytes>& ciphertexts) {
  std::vector<CheckedEvent> events = open_in_order(state.keys.age_identity(), ciphertexts);
  if (events.empty())
    return size_t{0};
  // The batch that makes this device a member brings no notices.
  const bool notices = !state.log.members.empty();
  return apply_in_passes(state, std::move(events), notices);
}

}  // namespace tarnwick_core
