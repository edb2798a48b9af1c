// The encrypted store: one SQLCipher database file holding the signed events
// of the profile's log, a small table of device settings (meta) and the
// notices that replicated events leave for attention.
//
// A Store owns one connection, opened in the library's multi-thread mode: it
// does no locking of its own, so every use must be serialised by the caller
// (the core holds its state lock). The store never interprets events: it
// keeps each event's JSON text with the columns it is looked up by.
#ifndef TARNWICK_CORE_LOG_STORE_H_
#define TARNWICK_CORE_LOG_STORE_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.h"
#include "core/crypto/crypto.h"
#include "core/crypto/secret_bytes.h"
#include "core/log/acknowledged_mark.h"
#include "core/records/notice.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tarnwick_core {

// One event as the store keeps it; the caller computes every column.
struct EventRow {
  std::string_view id;      // 64 lowercase hex digits of the event id
  std::string_view author;  // the body's author
  uint64_t seq = 0;         // stored with the same bits as a signed integer
  int64_t at_ms = 0;
  crypto::ByteView json;  // the whole signed event as its writer produces it
};

using SqlValue = std::variant<int64_t, std::string_view>;

namespace store_detail {
struct StatementCloser {
  void operator()(sqlite3_stmt* statement) const;
};
struct ConnectionCloser {
  void operator()(sqlite3* db) const;
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;
}  // namespace store_detail

// A running query whose first result column is an event's `json`. Each
// row's value must be a blob; after a failure the reading stops. It must not
// outlive the Store that made it.
class EventJsonRows {
 public:
  // The next row's JSON bytes, or nothing at the end of the rows.
  CoreResult<std::optional<crypto::Bytes>> next();
  // The JSON bytes of every row not yet read, in order.
  CoreResult<std::vector<crypto::Bytes>> rest();

 private:
  friend class Store;
  EventJsonRows(sqlite3* db, store_detail::Statement statement)
      : db_(db), statement_(std::move(statement)) {}

  sqlite3* db_;
  store_detail::Statement statement_;
  bool done_ = false;
};

class Store {
 public:
  // Opens (creating when absent) the database at `path` with its raw
  // 32-byte key, and makes sure the schema exists. A key that does not open
  // the file, and a file that is not a database, both give Storage "wrong key
  // or damaged database". An existing store opens and reads on a full disk
  // too; its writes then fail until there is room again.
  static CoreResult<Store> open(const std::string& path, const SecretKey32& key);

  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;
  ~Store();

  // The file name of the main database; none for a database in memory.
  std::optional<std::string> database_path() const;

  // Deletes every event, meta value and notice (all or none), then re-keys
  // the file with `key` and returns to write-ahead logging. Not undone on
  // failure: the rows may be gone while the key is still the old one.
  CoreResult<void> erase_and_rekey(const SecretKey32& key);

  // Whether no table holds a row, as an erase leaves the store.
  CoreResult<bool> is_empty();
  // Whether the store holds a profile: an event, or the genesis author that
  // a joining device records before the first event reaches it.
  CoreResult<bool> holds_profile();

  // Copies the write-ahead log into the database file and empties the log,
  // so that damage to the log file cannot take what was written before.
  CoreResult<void> checkpoint();

  // The highest sequence number of this device's own events that a caller
  // was told are stored, in the file "<database>-acked"
  // (acknowledged_mark.h). Writing it never fails the caller.
  using AcknowledgedMark = tarnwick_core::AcknowledgedMark;
  void mark_acknowledged(const AcknowledgedMark& mark);
  // The last mark written for this database; none when absent or unreadable.
  std::optional<AcknowledgedMark> acknowledged_mark() const;

  // Sets the journal mode to write-ahead logging.
  CoreResult<void> enable_wal();

  // Every stored event's JSON, in insertion order.
  CoreResult<std::vector<crypto::Bytes>> load_event_json();
  // The same rows one at a time, for a reader that works on them as they come.
  CoreResult<EventJsonRows> stored_event_json();
  // Runs a query whose first column is `json` of the events table.
  CoreResult<EventJsonRows> select_event_json(std::string_view sql,
                                              std::initializer_list<SqlValue> params = {});
  // The JSON of `author`'s events whose seq is above `after`, in seq order,
  // at most `limit` of them: what a peer holding `after` may be sent next.
  // Only those rows are read, whatever else the author has stored.
  CoreResult<std::vector<crypto::Bytes>> author_event_json_after(std::string_view author,
                                                                 uint64_t after, size_t limit);
  // Stores one event; an event whose id is already stored is left as it is.
  CoreResult<void> insert_event(const EventRow& row);

  CoreResult<std::optional<std::string>> meta_get(std::string_view key);
  // Inserts the pair, or replaces the value of an existing key.
  CoreResult<void> meta_set(std::string_view key, std::string_view value);

  // Stores one notice; a notice whose id is already stored is left as it is.
  CoreResult<void> insert_notice(const Notice& notice);

  // Runs one statement with its parameters (?1, ?2, ...), ignoring any rows.
  CoreResult<void> execute(std::string_view sql, std::initializer_list<SqlValue> params = {});

 private:
  explicit Store(sqlite3* db);

  // Where the write-ahead log's index lives: in a file beside the database
  // that other connections share, or in this connection's memory, which
  // then keeps the file to itself.
  enum class WalIndex { kSharedFile, kPrivateMemory };
  // Opens with the index `index`; sets `no_room_for_index` when the first
  // read failed for want of room on the disk.
  static CoreResult<Store> open_with(const std::string& path, const SecretKey32& key,
                                     WalIndex index, bool& no_room_for_index);

  CoreResult<store_detail::Statement> prepare(std::string_view sql,
                                              std::initializer_list<SqlValue> params);
  CoreResult<void> run_to_end(sqlite3_stmt* statement);
  // Runs a query whose one row is a truth value.
  CoreResult<bool> holds_row(std::string_view sql);
  // Runs several statements separated by semicolons.
  CoreResult<void> execute_batch(std::string_view sql);
  CoreError error() const;

  std::unique_ptr<sqlite3, store_detail::ConnectionCloser> db_;
  // The event insert, prepared on first use and kept: every accepted event
  // is written with it. Declared after the connection so that it is
  // finalized first.
  store_detail::Statement insert_event_;
  // Opened on the first mark and kept, so that each later one is one write.
  std::optional<AcknowledgedMarkFile> acknowledged_;
};

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_LOG_STORE_H_
