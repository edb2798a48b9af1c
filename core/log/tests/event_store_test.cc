/*
 * Checks that signed events survive a trip through the encrypted database and that a stored row
 * which cannot be read back fails the load. Events are signed by a test device, inserted, then
 * read either all at once or through a query's row cursor.
 */
#include "core/log/event_store.h"

#include <gtest/gtest.h>

#include "core/log/event_log.h"
#include "core/tests/test_support.h"

namespace tarnwick_core {
namespace {

using testing::TestDevice;

class EventStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SecretKey32 key;
    auto store = Store::open(dir_.file("core.db").string(), key);
    ASSERT_TRUE(store);
    store_.emplace(std::move(*store));
  }

  // Members are destroyed in reverse order, so the store closes before its directory goes away.
  testing::TempDir dir_;
  std::optional<Store> store_;
  TestDevice device_{1};
};

TEST_F(EventStoreTest, StoresEachEventOnceAndLoadsItBack) {
  const SignedEvent first = device_.sign_next(5, testing::heartbeat());
  const SignedEvent second =
      device_.sign_next(-7, EventKind{EventKind::Decision{"r", true, "h", std::nullopt}});
  ASSERT_TRUE(store_insert_event(*store_, first));
  ASSERT_TRUE(store_insert_event(*store_, second));
  // Inserting a known event again succeeds and adds no row. The second event has the earlier time,
  // -7 against 5, yet loads second: loading follows insertion.
  ASSERT_TRUE(store_insert_event(*store_, first));
  auto loaded = store_load_events(*store_);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, (std::vector<SignedEvent>{first, second}));

  // Matching on the columns shows that they were filled from the event's own author, seq and time.
  auto rows = store_->select_event_json(
      "SELECT json FROM events WHERE id = ?1 AND author = ?2 AND seq = 2 AND at_ms = -7",
      {event_id(second.body), device_.id()});
  ASSERT_TRUE(rows);
  EXPECT_EQ(**next_event_row(*rows), second);
  EXPECT_EQ(*next_event_row(*rows), std::nullopt);
}

TEST_F(EventStoreTest, UnreadableRowFailsTheLoadWithTheReadersText) {
  ASSERT_TRUE(store_insert_event(*store_, device_.sign_next(5, testing::heartbeat())));
  // The row goes in below the event layer, which would not produce such JSON. Column 22 is the
  // brace that closes the body: 8 characters before it opens plus its own 14.
  const std::string broken = R"({"body":{"author":"a"},"sig":"b"})";
  ASSERT_TRUE(store_->insert_event({"x", "a", 9, 0, crypto::bytes_of(broken)}));
  auto loaded = store_load_events(*store_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), CoreError::Kind::kStorage);
  EXPECT_EQ(loaded.error().text(), "missing field `seq` at line 1 column 22");
}

}  // namespace
}  // namespace tarnwick_core
