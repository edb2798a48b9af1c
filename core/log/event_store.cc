/*
 * Turns signed events into the JSON text that the store keeps, and back. Rows are read one at a
 * time through next_event_row or all together in store_load_events; both parse with
 * read_stored_event, which turns a JSON refusal into a storage error.
 */
#include "core/log/event_store.h"

#include "core/log/event_log.h"

namespace tarnwick_core {

CoreResult<void> store_insert_event(Store& store, const SignedEvent& event) {
  return store_insert_event(store, event, event_id(event.body));
}

// The id is stored as given and not compared with the event, so it must be the event_id of this
// body.
CoreResult<void> store_insert_event(Store& store, const SignedEvent& event, std::string_view id) {
  std::string json;
  json.reserve(128);
  write_signed_event_json(event, json);
  // These columns repeat fields of the event so that a row can be found without reading its JSON.
  return store.insert_event(
      {id, event.body.author, event.body.seq, event.body.at_ms, crypto::bytes_of(json)});
}

CoreError storage_error_from_json(const json::Error& error) {
  return CoreError::storage(error.text());
}

CoreResult<SignedEvent> read_stored_event(crypto::ByteView json) {
  auto event = read_signed_event_json(
      std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
  if (!event)
    return fail(storage_error_from_json(event.error()));
  return std::move(*event);
}

// The outer result carries a failed read; an empty optional inside a success means the rows have
// ended, so callers test both.
CoreResult<std::optional<SignedEvent>> next_event_row(EventJsonRows& rows) {
  auto row = rows.next();
  if (!row)
    return fail(row.error());
  if (!*row)
    return std::nullopt;
  auto event = read_stored_event(**row);
  if (!event)
    return fail(event.error());
  return std::optional<SignedEvent>(std::move(*event));
}

CoreResult<std::vector<SignedEvent>> store_select_events(Store& store, std::string_view sql,
                                                         std::initializer_list<SqlValue> params) {
  auto rows = store.select_event_json(sql, params);
  if (!rows)
    return fail(rows.error());
  std::vector<SignedEvent> events;
  for (;;) {
    auto event = next_event_row(*rows);
    // Returning here drops the events read so far, so a caller never takes a partial list for a
    // whole one.
    if (!event)
      return fail(event.error());
    if (!*event)
      return events;
    events.push_back(std::move(**event));
  }
}

CoreResult<std::vector<SignedEvent>> store_load_events(Store& store) {
  auto rows = store.load_event_json();
  if (!rows)
    return fail(rows.error());
  std::vector<SignedEvent> events;
  events.reserve(rows->size());
  for (const auto& row : *rows) {
    auto event = read_stored_event(row);
    if (!event)
      return fail(event.error());
    events.push_back(std::move(*event));
  }
  return events;
}

}  // namespace tarnwick_core
