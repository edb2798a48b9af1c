#include "core/log/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <iterator>

namespace tarnwick_core {
namespace {

constexpr std::string_view kKeyRefused = "wrong key or damaged database";
constexpr std::string_view kKeyCheck = "SELECT count(*) FROM sqlite_master";
// cipher_memory_security is a setting of later SQLCipher releases; the 3.x
// library ignores it because it always wipes the memory it frees.
constexpr std::string_view kPragmas =
    "PRAGMA cipher_memory_security = ON; PRAGMA secure_delete = ON; PRAGMA foreign_keys = ON;";
// Room for 32 MiB of pages on this connection instead of the library's 2 MB.
// Every event adds an entry at a random place in the index of event ids, so
// once that index outgrows the cache nearly every insert reads and decrypts
// a page again; 32 MiB holds the index of a few hundred thousand events. A
// setting of the connection: the file is left as it is.
constexpr std::string_view kCacheSize = "PRAGMA cache_size = -32768";
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS events (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  author TEXT NOT NULL,\n"
    "  seq INTEGER NOT NULL,\n"
    "  at_ms INTEGER NOT NULL,\n"
    "  json BLOB NOT NULL,\n"
    "  uploaded INTEGER NOT NULL DEFAULT 0\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS events_at ON events(at_ms);\n"
    "CREATE INDEX IF NOT EXISTS events_author_seq ON events(author, seq);\n"
    "CREATE TABLE IF NOT EXISTS meta (k TEXT PRIMARY KEY, v TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS notices (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  json TEXT NOT NULL,\n"
    "  at_ms INTEGER NOT NULL,\n"
    "  delivered INTEGER NOT NULL DEFAULT 0\n"
    ");";
constexpr std::string_view kLoadEvents = "SELECT json FROM events ORDER BY rowid";
// One range of an author's events in stored seq order, read through
// events_author_seq without touching the author's other rows.
constexpr std::string_view kAuthorEventsBetween =
    "SELECT json FROM events WHERE author = ?1 AND seq BETWEEN ?2 AND ?3 ORDER BY seq LIMIT ?4";
constexpr std::string_view kMetaRead = "SELECT v FROM meta WHERE k = ?1";
// The library predates upsert clauses; with no other column, trigger or
// foreign key on meta, replacing the row has the same effect.
constexpr std::string_view kMetaWrite = "INSERT OR REPLACE INTO meta (k, v) VALUES (?1, ?2)";
constexpr std::string_view kEventInsert =
    "INSERT OR IGNORE INTO events (id, author, seq, at_ms, json) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kNoticeInsert =
    "INSERT OR IGNORE INTO notices (id, json, at_ms) VALUES (?1, ?2, ?3)";

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_NULL:
      return "Null";
    default:
      return "Blob";
  }
}

// The SQL text that sets a raw key: PRAGMA key = "x'<hex>'" (or rekey); the
// text holds the key, so it lives only in a zeroing buffer.
SecretBytes key_statement(std::string_view pragma, const SecretKey32& key) {
  const auto hex = crypto::hex_encode_secret(key.span());
  const std::string prefix = "PRAGMA " + std::string(pragma) + " = \"x'";
  constexpr std::string_view kSuffix = "'\";";
  SecretBytes sql;
  sql.reserve(prefix.size() + hex.size() + kSuffix.size() + 1);
  sql.insert(sql.end(), prefix.begin(), prefix.end());
  sql.insert(sql.end(), hex.begin(), hex.end());
  sql.insert(sql.end(), kSuffix.begin(), kSuffix.end());
  sql.push_back('\0');
  return sql;
}

}  // namespace

namespace store_detail {
void StatementCloser::operator()(sqlite3_stmt* statement) const {
  sqlite3_finalize(statement);
}
void ConnectionCloser::operator()(sqlite3* db) const {
  sqlite3_close_v2(db);
}
}  // namespace store_detail

CoreResult<std::optional<crypto::Bytes>> EventJsonRows::next() {
  if (done_)
    return std::nullopt;
  const int rc = sqlite3_step(statement_.get());
  if (rc == SQLITE_DONE) {
    done_ = true;
    return std::nullopt;
  }
  if (rc != SQLITE_ROW) {
    done_ = true;
    return fail(CoreError::storage(sqlite3_errmsg(db_)));
  }
  const int type = sqlite3_column_type(statement_.get(), 0);
  if (type != SQLITE_BLOB) {
    done_ = true;
    return fail(
        CoreError::storage("Invalid column type " + std::string(type_name(type)) +
                           " at index: 0, name: " + sqlite3_column_name(statement_.get(), 0)));
  }
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(statement_.get(), 0));
  const int size = sqlite3_column_bytes(statement_.get(), 0);
  return crypto::Bytes(data, data + size);
}

CoreResult<std::vector<crypto::Bytes>> EventJsonRows::rest() {
  std::vector<crypto::Bytes> rows;
  while (true) {
    auto row = next();
    if (!row)
      return fail(row.error());
    if (!*row)
      return rows;
    rows.push_back(std::move(**row));
  }
}

Store::Store(sqlite3* db) : db_(db) {}

Store::~Store() = default;

CoreResult<Store> Store::open(const std::string& path, const SecretKey32& key) {
  bool no_room_for_index = false;
  auto store = open_with(path, key, WalIndex::kSharedFile, no_room_for_index);
  if (!store && no_room_for_index)
    store = open_with(path, key, WalIndex::kPrivateMemory, no_room_for_index);
  return store;
}

CoreResult<Store> Store::open_with(const std::string& path, const SecretKey32& key, WalIndex index,
                                   bool& no_room_for_index) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  Store store(raw);  // closes the connection on every early return
  if (rc != SQLITE_OK) {
    return fail(CoreError::storage(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  sqlite3_busy_timeout(raw, 5000);

  if (sqlite3_exec(raw, reinterpret_cast<const char*>(key_statement("key", key).data()), nullptr,
                   nullptr, nullptr) != SQLITE_OK) {
    return fail(store.error());
  }
  // Held from the first read until the connection closes, so that the
  // write-ahead log's index lives in this process's memory: its shared file
  // beside the database must grow on the first read, which a full disk
  // refuses.
  if (index == WalIndex::kPrivateMemory) {
    if (auto done = store.execute("PRAGMA locking_mode = EXCLUSIVE"); !done)
      return fail(done.error());
  }
  // The first read of the file is where a wrong key shows; the library's
  // own message ("file is encrypted or is not a database") is replaced by
  // one text for every cause.
  if (auto check = store.prepare(kKeyCheck, {});
      !check || sqlite3_step(check->get()) != SQLITE_ROW) {
    const int cause = sqlite3_errcode(raw) & 0xff;
    no_room_for_index = cause == SQLITE_FULL || cause == SQLITE_IOERR;
    return fail(CoreError::storage(std::string(kKeyRefused)));
  }

  if (auto done = store.execute_batch(kPragmas); !done)
    return fail(done.error());
  if (auto done = store.execute(kCacheSize); !done)
    return fail(done.error());
  if (auto done = store.enable_wal(); !done)
    return fail(done.error());
  if (auto done = store.execute_batch(kSchema); !done)
    return fail(done.error());
  return store;
}

std::optional<std::string> Store::database_path() const {
  const char* name = sqlite3_db_filename(db_.get(), "main");
  if (name == nullptr || *name == '\0')
    return std::nullopt;
  return std::string(name);
}

CoreResult<void> Store::erase_and_rekey(const SecretKey32& key) {
  // Nothing prepared may outlive the rewrite of every page.
  insert_event_.reset();
  // One transaction, so that a stop in the middle never leaves some tables
  // emptied and others not: opening decides by emptiness whether an erase
  // got as far as deleting.
  if (auto done = execute_batch(
          "BEGIN IMMEDIATE; DELETE FROM events; DELETE FROM meta; DELETE FROM notices; COMMIT;");
      !done) {
    sqlite3_exec(db_.get(), "ROLLBACK;", nullptr, nullptr, nullptr);
    return done;
  }
  // Re-keying rewrites every page, which the write-ahead log cannot do.
  if (auto done = execute("PRAGMA journal_mode = DELETE"); !done)
    return done;
  if (auto done = execute("VACUUM;"); !done)
    return done;
  if (sqlite3_exec(db_.get(), reinterpret_cast<const char*>(key_statement("rekey", key).data()),
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(error());
  }
  return enable_wal();
}

CoreResult<bool> Store::is_empty() {
  auto holds = holds_row(
      "SELECT EXISTS (SELECT 1 FROM events) OR EXISTS (SELECT 1 FROM meta) OR "
      "EXISTS (SELECT 1 FROM notices)");
  if (!holds)
    return fail(holds.error());
  return !*holds;
}

CoreResult<bool> Store::holds_profile() {
  return holds_row(
      "SELECT EXISTS (SELECT 1 FROM events) OR EXISTS (SELECT 1 FROM meta WHERE k = "
      "'genesis_author')");
}

CoreResult<void> Store::checkpoint() {
  if (sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) !=
      SQLITE_OK) {
    return fail(error());
  }
  return {};
}

namespace {

std::optional<std::string> mark_path(const std::optional<std::string>& database_path) {
  if (!database_path)
    return std::nullopt;
  return *database_path + "-acked";
}

}  // namespace

void Store::mark_acknowledged(const AcknowledgedMark& mark) {
  if (!acknowledged_) {
    const auto path = mark_path(database_path());
    if (!path)
      return;
    acknowledged_.emplace(*path);
  }
  acknowledged_->write(mark);
}

std::optional<Store::AcknowledgedMark> Store::acknowledged_mark() const {
  const auto path = mark_path(database_path());
  if (!path)
    return std::nullopt;
  return AcknowledgedMarkFile::read(*path);
}

CoreResult<void> Store::enable_wal() {
  auto statement = prepare("PRAGMA journal_mode = WAL", {});
  if (!statement)
    return fail(statement.error());
  // The mode the database reports back is of no interest.
  return run_to_end(statement->get());
}

CoreResult<EventJsonRows> Store::stored_event_json() {
  return select_event_json(kLoadEvents);
}

CoreResult<std::vector<crypto::Bytes>> Store::load_event_json() {
  auto rows = stored_event_json();
  if (!rows)
    return fail(rows.error());
  return rows->rest();
}

CoreResult<EventJsonRows> Store::select_event_json(std::string_view sql,
                                                   std::initializer_list<SqlValue> params) {
  auto statement = prepare(sql, params);
  if (!statement)
    return fail(statement.error());
  return EventJsonRows(db_.get(), std::move(*statement));
}

CoreResult<std::vector<crypto::Bytes>> Store::author_event_json_after(std::string_view author,
                                                                      uint64_t after,
                                                                      size_t limit) {
  // A seq is stored with the bits of a signed integer, so in stored order
  // the seqs from 2^63 up (negative there) come before the small ones. The
  // seqs above `after` are read as the two ranges they make in unsigned
  // order: those below 2^63, then those from it.
  constexpr uint64_t kSignBit = uint64_t{1} << 63;
  std::vector<crypto::Bytes> rows;
  if (after == UINT64_MAX || limit == 0)
    return rows;
  const uint64_t from = after + 1;
  auto read_range = [&](uint64_t low, uint64_t high) -> CoreResult<void> {
    const auto left = static_cast<int64_t>(std::min<size_t>(limit - rows.size(), INT64_MAX));
    auto selected = select_event_json(kAuthorEventsBetween, {author, static_cast<int64_t>(low),
                                                             static_cast<int64_t>(high), left});
    if (!selected)
      return fail(selected.error());
    auto range = selected->rest();
    if (!range)
      return fail(range.error());
    std::move(range->begin(), range->end(), std::back_inserter(rows));
    return {};
  };
  if (from < kSignBit) {
    if (auto read = read_range(from, kSignBit - 1); !read)
      return fail(read.error());
  }
  if (rows.size() < limit) {
    if (auto read = read_range(std::max(from, kSignBit), UINT64_MAX); !read)
      return fail(read.error());
  }
  return rows;
}

CoreResult<void> Store::insert_event(const EventRow& row) {
  if (!insert_event_) {
    auto prepared = prepare(kEventInsert, {});
    if (!prepared)
      return fail(prepared.error());
    insert_event_ = std::move(*prepared);
  }
  sqlite3_stmt* statement = insert_event_.get();
  // The values are bound without a copy, so they are cleared before the
  // row's views can go; the statement is left ready for the next event on
  // every path.
  struct ResetAfterUse {
    sqlite3_stmt* statement;
    ~ResetAfterUse() {
      sqlite3_reset(statement);
      sqlite3_clear_bindings(statement);
    }
  } reset{statement};
  // A zero-length blob must still be a blob, not NULL, so never pass nullptr.
  static const uint8_t kEmpty = 0;
  const uint8_t* data = row.json.empty() ? &kEmpty : row.json.data();
  const auto bind_text = [&](int index, std::string_view text) {
    return sqlite3_bind_text(statement, index, text.empty() ? "" : text.data(),
                             static_cast<int>(text.size()), SQLITE_STATIC) == SQLITE_OK;
  };
  if (!bind_text(1, row.id) || !bind_text(2, row.author) ||
      sqlite3_bind_int64(statement, 3, static_cast<int64_t>(row.seq)) != SQLITE_OK ||
      sqlite3_bind_int64(statement, 4, row.at_ms) != SQLITE_OK ||
      sqlite3_bind_blob(statement, 5, data, static_cast<int>(row.json.size()), SQLITE_STATIC) !=
          SQLITE_OK) {
    return fail(error());
  }
  return run_to_end(statement);
}

CoreResult<std::optional<std::string>> Store::meta_get(std::string_view key) {
  auto statement = prepare(kMetaRead, {key});
  if (!statement)
    return fail(statement.error());
  const int rc = sqlite3_step(statement->get());
  if (rc == SQLITE_DONE)
    return std::nullopt;
  if (rc != SQLITE_ROW)
    return fail(error());
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement->get(), 0));
  return std::string(text ? text : "", sqlite3_column_bytes(statement->get(), 0));
}

CoreResult<void> Store::meta_set(std::string_view key, std::string_view value) {
  return execute(kMetaWrite, {key, value});
}

CoreResult<void> Store::insert_notice(const Notice& notice) {
  const std::string json = notice_json(notice);
  return execute(kNoticeInsert, {notice.id, json, notice.at_ms});
}

CoreResult<bool> Store::holds_row(std::string_view sql) {
  auto statement = prepare(sql, {});
  if (!statement)
    return fail(statement.error());
  if (sqlite3_step(statement->get()) != SQLITE_ROW)
    return fail(error());
  return sqlite3_column_int(statement->get(), 0) != 0;
}

CoreResult<void> Store::execute(std::string_view sql, std::initializer_list<SqlValue> params) {
  auto statement = prepare(sql, params);
  if (!statement)
    return fail(statement.error());
  return run_to_end(statement->get());
}

CoreResult<void> Store::execute_batch(std::string_view sql) {
  const std::string text(sql);
  if (sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(error());
  }
  return {};
}

CoreResult<store_detail::Statement> Store::prepare(std::string_view sql,
                                                   std::initializer_list<SqlValue> params) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK) {
    return fail(error());
  }
  store_detail::Statement statement(raw);
  int index = 1;
  for (const auto& param : params) {
    int rc;
    if (const auto* number = std::get_if<int64_t>(&param)) {
      rc = sqlite3_bind_int64(raw, index, *number);
    } else {
      const auto text = std::get<std::string_view>(param);
      rc = sqlite3_bind_text(raw, index, text.empty() ? "" : text.data(),
                             static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK)
      return fail(error());
    ++index;
  }
  return statement;
}

CoreResult<void> Store::run_to_end(sqlite3_stmt* statement) {
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE)
    return fail(error());
  return {};
}

CoreError Store::error() const {
  return CoreError::storage(sqlite3_errmsg(db_.get()));
}

}  // namespace tarnwick_core
