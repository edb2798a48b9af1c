/*
 * Checks the encrypted SQLite store: its schema, its error texts, and its event, meta and notice
 * tables. Tests write through the store and then look at the file through a second connection with
 * the same key, so they see what reached the database and not what the store reports. Scopes and
 * temporaries decide when a store closes, which matters wherever the file is inspected, copied or
 * altered between two opens.
 */
#include "core/log/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "core/tests/test_support.h"

namespace tarnwick_core {
namespace {

using crypto::Bytes;

SecretKey32 key_of(uint8_t fill) {
  SecretKey32 key;
  std::fill(key.data(), key.data() + key.size(), fill);
  return key;
}

Bytes bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

class StoreTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("core.db").string(); }

  // Hands the store to the caller, so the connection lasts as long as the caller's variable; a
  // bare open() closes again at the end of the statement.
  Store open() {
    auto store = Store::open(path(), key_);
    EXPECT_TRUE(store) << store.error().message();
    return std::move(*store);
  }

  // Reads one value with a connection of its own, as an outside observer.
  std::string scalar(const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(path().c_str(), &db);
    // The x'...' form passes the 32 bytes as a raw key, without deriving one from a passphrase. It
    // must run before the first statement that reads the database.
    const std::string key_sql = "PRAGMA key = \"x'" + crypto::hex_encode(key_.span()) + "'\";";
    sqlite3_exec(db, key_sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_stmt* statement = nullptr;
    // The marker stands for a failed statement or one without a row, and "<null>" for an SQL NULL,
    // so neither can pass for a real value.
    std::string value = "<error>";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(statement, 0);
      // The text belongs to the statement and has to be copied before sqlite3_finalize.
      value = text ? reinterpret_cast<const char*>(text) : "<null>";
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return value;
  }

  // Runs statements with a connection of its own, as another program would.
  void execute_outside(const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(path().c_str(), &db);
    const std::string key_sql = "PRAGMA key = \"x'" + crypto::hex_encode(key_.span()) + "'\";";
    sqlite3_exec(db, key_sql.c_str(), nullptr, nullptr, nullptr);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message ? message : "");
    // SQLite allocates the message, so it is released with sqlite3_free, which accepts null when
    // there was no error.
    sqlite3_free(message);
    sqlite3_close(db);
  }

  std::vector<std::string> load_texts(Store& store) {
    auto rows = store.load_event_json();
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> texts;
    for (const auto& row : rows.value_or(std::vector<Bytes>{}))
      texts.emplace_back(row.begin(), row.end());
    return texts;
  }

  testing::TempDir dir_;
  SecretKey32 key_ = key_of(7);
};

// Author and seq have the same defaults in many rows, which works because the id alone must be
// unique; the index on author and seq is not a unique one.
EventRow row(std::string_view id, std::string_view json, uint64_t seq = 1, int64_t at_ms = 10) {
  return {id, "author", seq, at_ms, crypto::bytes_of(json)};
}

TEST_F(StoreTest, CreatesAnEncryptedDatabaseWithItsSchema) {
  open();
  EXPECT_EQ(
      scalar("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master ORDER BY name)"),
      "events,events_at,events_author_seq,meta,notices,sqlite_autoindex_events_1,"
      "sqlite_autoindex_meta_1,sqlite_autoindex_notices_1");
  EXPECT_EQ(scalar("PRAGMA journal_mode"), "wal");
  std::ifstream file(path(), std::ios::binary);
  std::string head(16, '\0');
  file.read(head.data(), 16);
  // A plain SQLite file starts with these 16 bytes, the final NUL included, hence the explicit
  // length. In an encrypted file they must not appear.
  EXPECT_NE(head, std::string("SQLite format 3\0", 16));
}

TEST_F(StoreTest, ReopeningKeepsDataAndSchema) {
  {
    Store store = open();
    ASSERT_TRUE(store.insert_event(row("a", "{}")));
    ASSERT_TRUE(store.meta_set("genesis_author", "abc"));
  }
  // Taken between the two opens, so the comparison shows that a second open does not create or
  // alter schema objects.
  const std::string schema = scalar("SELECT group_concat(sql, ';') FROM sqlite_master");
  Store store = open();
  EXPECT_EQ(scalar("SELECT group_concat(sql, ';') FROM sqlite_master"), schema);
  EXPECT_EQ(load_texts(store), std::vector<std::string>{"{}"});
  EXPECT_EQ(*store.meta_get("genesis_author"), "abc");
}

TEST_F(StoreTest, WrongKeyAndNonDatabaseFileGiveTheSameError) {
  open();
  auto wrong_key = Store::open(path(), key_of(8));
  ASSERT_FALSE(wrong_key);

  const auto other = dir_.file("notes.db").string();
  // The temporary stream closes at the end of the statement, so the 5000 bytes are on disk before
  // the store opens the file.
  std::ofstream(other) << std::string(5000, 'x');
  auto not_database = Store::open(other, key_);
  ASSERT_FALSE(not_database);

  EXPECT_EQ(wrong_key.error().message(), "storage: wrong key or damaged database");
  // SQLite cannot tell a wrong key from a damaged file, since both decrypt to nonsense, so one
  // text has to cover both.
  EXPECT_EQ(not_database.error(), wrong_key.error());
}

// The parent directories do not exist and the store does not make them. SQLite's own message is
// passed on behind the storage prefix.
TEST_F(StoreTest, UnopenableFileGivesTheLibraryText) {
  auto store = Store::open(dir_.file("missing/dir/core.db").string(), key_);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "storage: unable to open database file");
}

TEST_F(StoreTest, SecondInsertOfAnIdKeepsTheFirstRow) {
  Store store = open();
  EXPECT_TRUE(store.insert_event(row("a", "first")));
  EXPECT_TRUE(store.insert_event(row("a", "first")));
  // A repeated id counts as success even with different content, and the new content is dropped. A
  // caller cannot learn from the result whether a row was added.
  EXPECT_TRUE(store.insert_event(row("a", "other content")));
  EXPECT_EQ(load_texts(store), std::vector<std::string>{"first"});
  EXPECT_EQ(scalar("SELECT count(*) FROM events"), "1");
  EXPECT_EQ(scalar("SELECT uploaded FROM events"), "0");
}

// What a damaged write-ahead log costs: a copy of the database file alone,
// as if the log beside it were lost, holds what was checkpointed.
TEST_F(StoreTest, ACheckpointPutsWhatWasWrittenBeyondTheLogsReach) {
  for (const bool checkpointed : {false, true}) {
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.file("copy"));
    Store store = open();
    ASSERT_TRUE(store.insert_event(row("a", "first")));
    ASSERT_TRUE(store.insert_event(row("b", "second")));
    if (checkpointed) {
      ASSERT_TRUE(store.checkpoint());
      // The checkpoint also truncates the log to zero bytes, so nothing remains that exists there
      // alone.
      EXPECT_EQ(std::filesystem::file_size(path() + "-wal"), 0u);
    }
    // The store is still open on purpose: closing the last connection would checkpoint by itself
    // and hide the difference. The copy sits in its own directory, without a log beside it.
    std::filesystem::copy_file(path(), dir_.file("copy") / "core.db");

    auto copy = Store::open((dir_.file("copy") / "core.db").string(), key_);
    ASSERT_TRUE(copy) << copy.error().message();
    auto rows = copy->load_event_json();
    // The copy opens in both rounds, but the two rows are there just when the checkpoint ran.
    EXPECT_EQ(rows && rows->size() == 2, checkpointed);
  }
}

TEST_F(StoreTest, MarksOfAcknowledgedEventsAreReadBack) {
  Store store = open();
  EXPECT_FALSE(store.acknowledged_mark());
  store.mark_acknowledged({"abc", 7});
  // The later mark replaces the earlier one, so 8 is read back. Marks live in a file beside the
  // database, readable and writable by the owner alone.
  store.mark_acknowledged({"abc", 8});
  const auto mark = store.acknowledged_mark();
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->author, "abc");
  EXPECT_EQ(mark->seq, 8u);
  EXPECT_EQ(std::filesystem::status(path() + "-acked").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(StoreTest, LoadsInInsertionOrderNotIdOrder) {
  Store store = open();
  for (const auto& id : {"c", "a", "b"})
    ASSERT_TRUE(store.insert_event(row(id, id)));
  EXPECT_EQ(load_texts(store), (std::vector<std::string>{"c", "a", "b"}));
}

TEST_F(StoreTest, SeqAboveSignedRangeIsStoredWithTheSameBits) {
  Store store = open();
  // SQLite integers are signed, so 2^63 + 5 is stored as -2^63 + 5, which is -9223372036854775803.
  // Casting back gives the original value.
  ASSERT_TRUE(store.insert_event(row("a", "{}", (uint64_t{1} << 63) + 5)));
  EXPECT_EQ(scalar("SELECT seq FROM events"), "-9223372036854775803");
  EXPECT_EQ(scalar("SELECT typeof(json) FROM events"), "blob");
}

TEST_F(StoreTest, TextJsonColumnFailsTheWholeLoad) {
  Store store = open();
  ASSERT_TRUE(store.insert_event(row("a", "good")));
  // A string parameter is bound as TEXT, while insert_event stores a blob. The loader insists on a
  // blob, and one such row fails the whole load, the good row included.
  ASSERT_TRUE(store.execute(
      "INSERT INTO events (id, author, seq, at_ms, json) VALUES (?1, 'x', 2, 0, ?2)", {"b", "{}"}));
  auto rows = store.load_event_json();
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(), "storage: Invalid column type Text at index: 0, name: json");
}

TEST_F(StoreTest, SelectsRowsWithParametersAndStopsAfterAFailure) {
  Store store = open();
  ASSERT_TRUE(store.insert_event({"a", "me", 2, 5, crypto::bytes_of("two")}));
  ASSERT_TRUE(store.insert_event({"b", "me", 1, 5, crypto::bytes_of("one")}));
  ASSERT_TRUE(store.insert_event({"c", "you", 1, 5, crypto::bytes_of("three")}));
  auto rows =
      store.select_event_json("SELECT json FROM events WHERE author = ?1 ORDER BY seq", {"me"});
  ASSERT_TRUE(rows);
  EXPECT_EQ(**rows->next(), bytes("one"));
  EXPECT_EQ(**rows->next(), bytes("two"));
  EXPECT_EQ(*rows->next(), std::nullopt);

  // All three rows match, but id is text and not a blob, so the first read fails. The cursor then
  // reports its end instead of moving on to the second row.
  auto bad = store.select_event_json("SELECT id FROM events WHERE at_ms < ?1", {int64_t{6}});
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->next());
  EXPECT_EQ(*bad->next(), std::nullopt);
}

// A store written before events were looked up by author and seq: the same
// tables and rows, without that index.
TEST_F(StoreTest, AStoreWrittenBeforeTheAuthorIndexOpensWithItsRowsAndGainsIt) {
  {
    Store store = open();
    ASSERT_TRUE(store.insert_event({"a", "me", 1, 5, crypto::bytes_of("one")}));
    ASSERT_TRUE(store.insert_event({"b", "me", 2, 6, crypto::bytes_of("two")}));
    ASSERT_TRUE(store.insert_event({"c", "you", 1, 7, crypto::bytes_of("three")}));
    ASSERT_TRUE(store.meta_set("genesis_author", "me"));
  }
  // Done through the outside connection after the store has closed, because opening through the
  // store would bring the index back.
  execute_outside("DROP INDEX events_author_seq;");
  ASSERT_EQ(
      scalar("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master ORDER BY name)"),
      "events,events_at,meta,notices,sqlite_autoindex_events_1,sqlite_autoindex_meta_1,"
      "sqlite_autoindex_notices_1");
  // Limited to tables, since the list of indexes is expected to change.
  const std::string tables =
      scalar("SELECT group_concat(sql, ';') FROM sqlite_master WHERE type = 'table'");
  {
    Store store = open();
    EXPECT_EQ(load_texts(store), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(*store.meta_get("genesis_author"), "me");
    auto after = store.author_event_json_after("me", 1, 10);
    ASSERT_TRUE(after) << after.error().message();
    // The rows written before the index existed must be found through it: above seq 1, "me" has
    // just the row with seq 2.
    EXPECT_EQ(*after, std::vector<Bytes>{bytes("two")});
    ASSERT_TRUE(store.insert_event({"d", "me", 3, 8, crypto::bytes_of("four")}));
    EXPECT_EQ(*store.author_event_json_after("me", 2, 10), std::vector<Bytes>{bytes("four")});
  }
  EXPECT_EQ(scalar("SELECT sql FROM sqlite_master WHERE name = 'events_author_seq'"),
            "CREATE INDEX events_author_seq ON events(author, seq)");
  // SQLite's check also compares index entries with table rows, so a rebuilt index that missed a
  // row would show here.
  EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");
  // The tables and their rows are as they were; the index is all it gains,
  // once: a later open changes nothing.
  EXPECT_EQ(scalar("SELECT group_concat(sql, ';') FROM sqlite_master WHERE type = 'table'"),
            tables);
  const std::string schema = scalar("SELECT group_concat(sql, ';') FROM sqlite_master");
  Store again = open();
  EXPECT_EQ(scalar("SELECT group_concat(sql, ';') FROM sqlite_master"), schema);
  EXPECT_EQ(load_texts(again), (std::vector<std::string>{"one", "two", "three", "four"}));
}

// What a peer holding `after` of an author may be sent next: that author's
// rows above it in seq order, counted as unsigned as it was written, and no
// more than the limit.
TEST_F(StoreTest, AnAuthorsRowsAboveASeqAreReadInSeqOrderUpToTheLimit) {
  constexpr uint64_t kHigh = uint64_t{1} << 63;
  Store store = open();
  // Inserted out of order and on both sides of 2^63. From kHigh on, the stored values are
  // negative, so a plain signed sort would put them before 1.
  const uint64_t seqs[] = {UINT64_MAX, 2, kHigh + 5, 1, 3, kHigh, kHigh - 1};
  for (const uint64_t seq : seqs) {
    const std::string text = std::to_string(seq);
    ASSERT_TRUE(store.insert_event({"me" + text, "me", seq, 5, crypto::bytes_of(text)}));
  }
  // Seq 4 falls inside several of the ranges asked for "me", so a query that forgot the author
  // would return this row.
  ASSERT_TRUE(store.insert_event({"you", "you", 4, 5, crypto::bytes_of("you")}));

  const struct {
    std::string_view author;
    uint64_t after;
    size_t limit;
    std::vector<uint64_t> expected;
  } cases[] = {
      {"me", 0, 10, {1, 2, 3, kHigh - 1, kHigh, kHigh + 5, UINT64_MAX}},
      {"me", 1, 2, {2, 3}},
      {"me", 2, 3, {3, kHigh - 1, kHigh}},
      {"me", kHigh - 1, 10, {kHigh, kHigh + 5, UINT64_MAX}},
      {"me", kHigh, 1, {kHigh + 5}},
      {"me", UINT64_MAX - 1, 10, {UINT64_MAX}},
      {"me", UINT64_MAX, 10, {}},
      {"me", 0, 0, {}},
      {"you", 3, 10, {4}},
      {"nobody", 0, 10, {}},
  };
  for (const auto& c : cases) {
    auto rows = store.author_event_json_after(c.author, c.after, c.limit);
    ASSERT_TRUE(rows) << rows.error().message();
    std::vector<Bytes> expected;
    // Each row of "me" holds its own seq as decimal text, so comparing contents checks both which
    // rows came and their order.
    for (const uint64_t seq : c.expected)
      expected.push_back(bytes(std::to_string(seq)));
    if (c.author == "you")
      expected = {bytes("you")};
    EXPECT_EQ(*rows, expected) << c.author << " after " << c.after << " limit " << c.limit;
  }
}

TEST_F(StoreTest, MetaValuesAreReplacedInPlace) {
  Store store = open();
  EXPECT_EQ(*store.meta_get("kind"), std::nullopt);
  ASSERT_TRUE(store.meta_set("auth_failures", "1"));
  ASSERT_TRUE(store.meta_set("auth_failures", "2"));
  // An empty value is stored as such and differs from an absent key, which reads as nullopt.
  ASSERT_TRUE(store.meta_set("time_source", ""));
  EXPECT_EQ(*store.meta_get("auth_failures"), "2");
  EXPECT_EQ(*store.meta_get("time_source"), "");
  EXPECT_EQ(scalar("SELECT count(*) FROM meta WHERE k = 'auth_failures'"), "1");
}

TEST_F(StoreTest, FirstNoticeOfAnIdStays) {
  Store store = open();
  ASSERT_TRUE(store.insert_notice({"n1", {NoticeKind::RequestAnswered{true}}, 42}));
  // The second notice has another kind and time under the same id; it is accepted without error
  // and changes nothing.
  ASSERT_TRUE(store.insert_notice({"n1", {NoticeKind::TamperAlert{}}, 43}));
  EXPECT_EQ(scalar("SELECT json FROM notices"),
            R"({"id":"n1","kind":{"notice":"request_answered","approved":true},"at_ms":42})");
  // Joins count, time and delivered flag into one string: one row, time 42, not yet delivered.
  EXPECT_EQ(scalar("SELECT count(*) || ' ' || at_ms || ' ' || delivered FROM notices"), "1 42 0");
}

TEST(NoticeJsonTest, WritesEachKind) {
  struct Case {
    Notice notice;
    std::string json;
  };
  const Case cases[] = {
      {{"silent:ab:gap:5", {NoticeKind::DeviceSilent{}}, -1},
       R"({"id":"silent:ab:gap:5","kind":{"notice":"device_silent"},"at_ms":-1})"},
      {{"x", {NoticeKind::RequestAnswered{false}}, 0},
       R"({"id":"x","kind":{"notice":"request_answered","approved":false},"at_ms":0})"},
      {{"q\"\\\n\x01", {NoticeKind::ContactExitScheduled{}}, 9},
       R"({"id":"q\"\\\n\u0001","kind":{"notice":"contact_exit_scheduled"},"at_ms":9})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(notice_json(c.notice), c.json);
}

}  // namespace
}  // namespace tarnwick_core
