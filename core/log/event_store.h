// Signed events in the encrypted store: the store keeps each event's JSON
// text with the columns it is found by; these functions write and read the
// records through it.
#ifndef TARNWICK_CORE_LOG_EVENT_STORE_H_
#define TARNWICK_CORE_LOG_EVENT_STORE_H_

#include <optional>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/json/json.h"
#include "core/log/store.h"
#include "core/records/events.h"

namespace tarnwick_core {

// Stores one event under its id; an id already stored is left as it is.
CoreResult<void> store_insert_event(Store& store, const SignedEvent& event);
// The same for a caller that has the event's id already.
CoreResult<void> store_insert_event(Store& store, const SignedEvent& event, std::string_view id);

// The next row's event of a query whose first column is `json`, or nothing
// at the end of the rows.
CoreResult<std::optional<SignedEvent>> next_event_row(EventJsonRows& rows);

// Every event of a query whose first column is `json`, in row order; fails
// as a whole on the first row that cannot be read.
CoreResult<std::vector<SignedEvent>> store_select_events(Store& store, std::string_view sql,
                                                         std::initializer_list<SqlValue> params);

// Every stored event in insertion order; fails as a whole on the first row
// that cannot be read.
CoreResult<std::vector<SignedEvent>> store_load_events(Store& store);

// A stored row's JSON refusal as Storage: the reader's message with its position.
CoreError storage_error_from_json(const json::Error& error);

// Reads one stored row's JSON bytes.
CoreResult<SignedEvent> read_stored_event(crypto::ByteView json);

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_LOG_EVENT_STORE_H_
