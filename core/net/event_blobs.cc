#include "core/net/event_blobs.h"

#include <algorithm>
#include <optional>
#include <set>

#include "core/log/authorization.h"
#include "core/log/event_store.h"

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

// Runs the passes. Each pass tries the events in order, holding back every
// event of an author one of whose events failed in the pass; a pass that
// stores nothing ends ingest.
CoreResult<size_t> apply_in_passes(CoreState& state, std::vector<SignedEvent> pending,
                                   bool notices) {
  const std::string self = state.keys.device_id();
  size_t stored = 0;
  while (!pending.empty()) {
    std::set<std::string, std::less<>> held_authors;
    std::vector<SignedEvent> held;
    bool progress = false;
    for (SignedEvent& event : pending) {
      if (held_authors.contains(event.body.author)) {
        held.push_back(std::move(event));
        continue;
      }
      auto applied = apply_event(state.log, event);
      if (!applied) {
        held_authors.insert(event.body.author);
        held.push_back(std::move(event));
        continue;
      }
      if (*applied == ApplyResult::kAlreadyPresent)
        continue;
      if (auto written = store_insert_event(state.store, event); !written)
        return fail(written.error());
      progress = true;
      ++stored;
      if (notices) {
        if (auto noted = store_notice(state, event, self); !noted)
          return fail(noted.error());
      }
    }
    if (!progress)
      break;
    pending = std::move(held);
  }
  return stored;
}

// Stores of one ingest go in one transaction, so that a large batch costs
// one commit. A failure still commits what came before it: stored events
// stay stored, as they stay applied in the log.
class IngestTransaction {
 public:
  explicit IngestTransaction(Store& store)
      : store_(store), open_(store.execute("BEGIN").has_value()) {}
  IngestTransaction(const IngestTransaction&) = delete;
  IngestTransaction& operator=(const IngestTransaction&) = delete;
  ~IngestTransaction() { commit(); }

  CoreResult<void> commit() {
    if (!open_)
      return {};
    open_ = false;
    auto committed = store_.execute("COMMIT");
    if (!committed)
      store_.execute("ROLLBACK");
    return committed;
  }

 private:
  Store& store_;
  bool open_;
};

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
  std::vector<std::string> blobs;
  blobs.reserve(events.size());
  for (const SignedEvent& event : events) {
    auto blob = encode_one(event, recipient);
    if (!blob)
      return fail(blob.error());
    blobs.push_back(std::move(*blob));
  }
  return blobs;
}

CoreResult<size_t> ingest_events(CoreState& state, const std::vector<crypto::Bytes>& ciphertexts) {
  std::vector<SignedEvent> events;
  events.reserve(ciphertexts.size());
  for (const crypto::Bytes& blob : ciphertexts) {
    if (auto event = open_blob(state.keys.age_identity(), blob))
      events.push_back(std::move(*event));
  }
  if (events.empty())
    return size_t{0};
  std::sort(events.begin(), events.end(), event_order);
  // The batch that makes this device a member brings no notices.
  const bool notices = !state.log.members.empty();
  IngestTransaction transaction(state.store);
  auto stored = apply_in_passes(state, std::move(events), notices);
  auto committed = transaction.commit();
  if (!stored)
    return stored;
  if (!committed)
    return fail(committed.error());
  return stored;
}

}  // namespace tarnwick_core
