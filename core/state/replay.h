// Rebuilding the in-memory log from the store when the core opens: every
// stored event is read, checked and applied in insertion order.
//
// Reading the rows, checking each one (its JSON and signature) and applying
// them run at the same time: one thread steps through the table, every core
// checks the batches read so far, and one thread applies the checked batches
// in order. The result is what reading the whole table and then applying
// each event would give: a row that cannot be read fails the opening before
// any refusal of an event does.
#ifndef TARNWICK_CORE_STATE_REPLAY_H_
#define TARNWICK_CORE_STATE_REPLAY_H_

#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/log/event_log.h"
#include "core/log/store.h"

namespace tarnwick_core {

// The log of every stored event, or the first failure: of the query, then
// of reading a row, then of applying an event (in the table's order).
CoreResult<EventLog> replay_stored_events(Store& store, std::optional<std::string> genesis_author);

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_STATE_REPLAY_H_
