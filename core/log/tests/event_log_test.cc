/*
 * Checks the event log's JSON round trip, its signature verification and the order in which
 * accepted events are handed on. Fixture lines go through reading, id computation, verification
 * and writing, and must come out byte for byte as they went in. The ordering and summary tests
 * fill the log's fields directly, so they need no signatures and depend on nothing but the fields
 * they set.
 */
#include "core/log/event_log.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/tests/test_support.h"

namespace tarnwick_core {
namespace {

using testing::TestDevice;

// Events signed by PyNaCl over bodies written by hand (make_event_vectors.py):
// our writer must give back exactly the bytes that were signed.
TEST(EventLogTest, IdsAndSignaturesOfIndependentFixtures) {
  std::istringstream lines(testing::read_test_data("event_vectors.txt"));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // A fixture line is the event's JSON, a tab, then the expected id, so the tab splits input
    // from expectation.
    const size_t tab = line.find('\t');
    auto event = read_signed_event_json(line.substr(0, tab));
    ASSERT_TRUE(event) << event.error().text();
    EXPECT_EQ(event_id(event->body), line.substr(tab + 1));
    EXPECT_TRUE(verify_event(*event)) << line;
    std::string rewritten;
    write_signed_event_json(*event, rewritten);
    EXPECT_EQ(rewritten, line.substr(0, tab));
  }
  // Guards against a short or empty fixture, with which the loop would pass without checking
  // anything.
  EXPECT_EQ(count, 4);
}

TEST(EventLogTest, VerificationCases) {
  TestDevice device(1);
  const SignedEvent event = device.sign(1, std::nullopt, 5, testing::heartbeat());

  std::string upper_author = device.id();
  for (auto& c : upper_author)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The upper-case author is part of the body before signing, so the signature covers those very
  // letters. Verification must accept either case of hex without rewriting the body.
  const SignedEvent upper =
      device.sign_body(EventBody{upper_author, 1, std::nullopt, 5, testing::heartbeat()});

  // Each copy differs from the valid event in one respect, so its error has one cause: 62 digits
  // are 31 bytes of key, 126 digits are 63 bytes of signature, and at_ms 6 is not the signed 5.
  SignedEvent short_author = event;
  short_author.body.author.resize(62);
  SignedEvent short_sig = event;
  short_sig.sig.resize(126);
  SignedEvent moved = event;
  moved.body.at_ms = 6;

  EXPECT_TRUE(verify_event(event));
  EXPECT_TRUE(verify_event(upper));
  EXPECT_EQ(verify_event(short_author).error(), CoreError::protocol("invalid author"));
  EXPECT_EQ(verify_event(short_sig).error(), CoreError::protocol("malformed signature"));
  EXPECT_EQ(verify_event(moved).error(), CoreError::protocol("invalid event signature"));
}

// A log filled by hand: ordering reads nothing but the accepted events.
EventLog log_of(const std::vector<SignedEvent>& events) {
  EventLog log;
  for (const auto& event : events)
    log.accepted.emplace(event_id(event.body), event);
  return log;
}

SignedEvent unsigned_event(std::string author, uint64_t seq, int64_t at_ms, uint16_t minutes) {
  return {EventBody{std::move(author), seq, std::nullopt, at_ms,
                    EventKind{EventKind::PassStarted{minutes}}},
          ""};
}

// Minutes serve as labels for the rows. Time -5 puts 6 first; at time 10 author "a" gives seq 8
// before 9 (4, 3), then "b" (2), "bb" (1) and the non-ASCII author (5).
TEST(EventLogTest, RuleOrderIsTimeThenAuthorThenSeq) {
  EventLog log = log_of({
      unsigned_event("bb", 1, 10, 1),
      unsigned_event("b", 7, 10, 2),
      unsigned_event("a", 9, 10, 3),
      unsigned_event("a", 8, 10, 4),
      unsigned_event("\xc3\xa9", 1, 10, 5),  // bytes above 0x7f sort last
      unsigned_event("z", 1, -5, 6),
  });
  const std::string guardian_made = event_id(unsigned_event("b", 7, 10, 2).body);
  log.guardian_events.insert(guardian_made);

  std::vector<uint16_t> order;
  std::vector<bool> by_guardian;
  for (const auto& input : events_in_order(log)) {
    order.push_back(std::get<EventKind::PassStarted>(input.kind.value).minutes);
    by_guardian.push_back(input.by_guardian);
  }
  EXPECT_EQ(order, (std::vector<uint16_t>{6, 4, 3, 2, 1, 5}));
  EXPECT_EQ(by_guardian, (std::vector<bool>{false, false, false, true, false, false}));
}

// The map keeps the head's seq per author and drops its second field.
TEST(EventLogTest, HaveMap) {
  EventLog log;
  EXPECT_TRUE(have_map(log).empty());
  log.heads["a"] = AuthorHead{3, "x"};
  log.heads["b"] = AuthorHead{1, "y"};
  EXPECT_EQ(have_map(log), (std::map<std::string, uint64_t>{{"a", 3}, {"b", 1}}));
}

}  // namespace
}  // namespace tarnwick_core
