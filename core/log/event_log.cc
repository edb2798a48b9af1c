#include "core/log/event_log.h"

#include <algorithm>
#include <atomic>

#include "core/log/event_signature.h"

namespace tarnwick_core {

crypto::Bytes event_signing_message(const EventBody& body) {
  std::string json;
  json.reserve(256);
  write_event_body_json(body, json);
  return signing_message_of(json);
}

std::string event_id(const EventBody& body) {
  return event_id_of(event_signing_message(body));
}

CoreResult<void> verify_event(const SignedEvent& event) {
  return verify_event_signature(event.body.author, event.sig, event_signing_message(event.body));
}

namespace {

// An event sorting this far before the end of the order drops the order
// instead (a peer's old events, a replay): moving that many rule inputs
// would cost more than sorting once when the order is next read.
constexpr size_t kInsertWithinLast = 1024;

bool sorts_before(const AcceptedEvent* a, const AcceptedEvent* b) {
  const EventBody& x = a->second.body;
  const EventBody& y = b->second.body;
  if (x.at_ms != y.at_ms)
    return x.at_ms < y.at_ms;
  if (x.author != y.author)
    return x.author < y.author;
  return x.seq < y.seq;
}

RuleInput rule_input_of(const EventLog& log, const AcceptedEvent& entry) {
  return {entry.second.body.kind, entry.second.body.at_ms,
          log.guardian_events.contains(entry.first)};
}

// Builds the order from `accepted` when no reader has built it yet.
RuleOrder& built_order(const EventLog& log) {
  RuleOrder& order = log.order;
  if (order.inputs)
    return order;
  order.entries.clear();
  order.entries.reserve(log.accepted.size());
  for (const auto& entry : log.accepted)
    order.entries.push_back(&entry);
  std::stable_sort(order.entries.begin(), order.entries.end(), sorts_before);
  auto inputs = std::make_shared<std::vector<RuleInput>>();
  inputs->reserve(order.entries.size());
  for (const auto* entry : order.entries)
    inputs->push_back(rule_input_of(log, *entry));
  order.inputs = std::move(inputs);
  return order;
}

}  // namespace

const std::vector<const AcceptedEvent*>& accepted_in_order(const EventLog& log) {
  return built_order(log).entries;
}

std::shared_ptr<const std::vector<RuleInput>> events_in_order_shared(const EventLog& log) {
  return built_order(log).inputs;
}

const std::vector<RuleInput>& events_in_order(const EventLog& log) {
  return *built_order(log).inputs;
}

void add_to_rule_order(const EventLog& log, const AcceptedEvent& entry) {
  RuleOrder& order = log.order;
  if (!order.inputs)
    return;
  const auto at =
      std::upper_bound(order.entries.begin(), order.entries.end(), &entry, sorts_before);
  const auto position = at - order.entries.begin();
  if (order.entries.end() - at > static_cast<std::ptrdiff_t>(kInsertWithinLast)) {
    order.clear();
    return;
  }
  if (order.inputs.use_count() > 1) {
    // A reader still holds the list as it was.
    order.inputs = std::make_shared<std::vector<RuleInput>>(*order.inputs);
  } else {
    // Holders let go of their snapshots without the state lock; this pairs
    // with the release in their last reference's drop, so that their reads
    // come before the change below.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  order.entries.insert(at, &entry);
  order.inputs->insert(order.inputs->begin() + position, rule_input_of(log, entry));
}

int64_t latest_at_ms(const EventLog& log) {
  return log.newest_at_ms.value_or(0);
}

std::map<std::string, uint64_t> have_map(const EventLog& log) {
  std::map<std::string, uint64_t> have;
  for (const auto& [author, head] : log.heads)
    have.emplace(author, head.seq);
  return have;
}

}  // namespace tarnwick_core
