#include "core/log/event_log.h"

#include <algorithm>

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

std::vector<const AcceptedEvent*> accepted_in_order(const EventLog& log) {
  std::vector<const AcceptedEvent*> entries;
  entries.reserve(log.accepted.size());
  for (const auto& entry : log.accepted)
    entries.push_back(&entry);
  std::stable_sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
    const EventBody& x = a->second.body;
    const EventBody& y = b->second.body;
    if (x.at_ms != y.at_ms)
      return x.at_ms < y.at_ms;
    if (x.author != y.author)
      return x.author < y.author;
    return x.seq < y.seq;
  });
  return entries;
}

std::shared_ptr<const std::vector<RuleInput>> events_in_order_shared(const EventLog& log) {
  if (log.in_order)
    return log.in_order;
  const auto entries = accepted_in_order(log);
  std::vector<RuleInput> inputs;
  inputs.reserve(entries.size());
  for (const auto* entry : entries) {
    inputs.push_back({entry->second.body.kind, entry->second.body.at_ms,
                      log.guardian_events.contains(entry->first)});
  }
  log.in_order = std::make_shared<const std::vector<RuleInput>>(std::move(inputs));
  return log.in_order;
}

const std::vector<RuleInput>& events_in_order(const EventLog& log) {
  return *events_in_order_shared(log);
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
