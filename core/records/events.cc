/*
 * Gives the event records plain functions for writing and reading JSON, driven by the Describe
 * tables in the header, which fix the keys and tags.
 */
#include "core/records/events.h"

namespace tarnwick_core {

void write_signed_event_json(const SignedEvent& event, std::string& out) {
  json::write(out, event);
}

void write_event_body_json(const EventBody& body, std::string& out) {
  json::write(out, body);
}

void write_event_kind_json(const EventKind& kind, std::string& out) {
  json::write(out, kind);
}

// Takes raw text, whereas the two readers below take a value that has already been parsed.
json::Result<SignedEvent> read_signed_event_json(std::string_view bytes) {
  return json::read_text<SignedEvent>(bytes);
}

json::Result<OfflineAsk> read_offline_ask_json(const json::Value& value) {
  return json::from_value<OfflineAsk>(value);
}

json::Result<GrantProof> read_grant_proof_json(const json::Value& value) {
  return json::from_value<GrantProof>(value);
}

}  // namespace tarnwick_core
