#include "core/log/author_times.h"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <random>
#include <set>

#include "core/base/saturating.h"

namespace tarnwick_core {
namespace {

// The longest gap as a walk over every time finds it.
int64_t walked_gap(const std::multiset<int64_t>& times, int64_t from, int64_t to) {
  int64_t longest = 0;
  std::optional<int64_t> previous;
  for (int64_t at : times) {
    if (at < from || at > to)
      continue;
    if (previous)
      longest = std::max(longest, sat_sub(at, *previous));
    previous = at;
  }
  return longest;
}

// Adds (mostly after the latest, as authors stamp their events, sometimes
// before it or equal to an earlier one), removals (mostly of the latest, as
// a rollback takes them) and questions over spans that cut through the times
// anywhere, each answer checked against a walk.
TEST(AuthorTimes, AnswersAsAWalkOverEveryTimeAfterAnyAddsAndRemovals) {
  std::mt19937_64 random(7);
  auto below = [&](uint64_t n) { return static_cast<int64_t>(random() % n); };
  for (int round = 0; round < 40; ++round) {
    AuthorTimes times;
    std::multiset<int64_t> walked;
    int64_t latest = 1'000;
    for (int step = 0; step < 400; ++step) {
      const int64_t kind = below(20);
      if (kind < 11 || walked.empty()) {
        latest += below(3) * below(50);
        const int64_t at = kind == 0 ? latest - below(latest + 1) : latest;
        times.add(at);
        walked.insert(at);
      } else if (kind < 15) {
        const int64_t at =
            kind == 11 ? *std::next(walked.begin(), below(walked.size())) : *walked.rbegin();
        times.remove(at);
        walked.erase(walked.find(at));
      }
      ASSERT_EQ(times.empty(), walked.empty());
      if (walked.empty() || kind < 15)
        continue;
      ASSERT_EQ(times.latest(), *walked.rbegin());
      const int64_t from = below(latest + 100);
      const int64_t to = from + below(latest / 2 + 2) - 10;
      ASSERT_EQ(times.longest_gap_within(from, to), walked_gap(walked, from, to))
          << "round " << round << " step " << step << " [" << from << ", " << to << "]";
    }
  }
}

TEST(AuthorTimes, EdgesOfTheSpanAndOfTheRange) {
  struct Case {
    std::vector<int64_t> times;  // in the order added
    int64_t from;
    int64_t to;
    int64_t longest;
  };
  const Case cases[] = {
      {{5}, 0, 10, 0},
      {{5, 9}, 5, 9, 4},
      {{5, 9}, 6, 9, 0},
      {{5, 9}, 5, 8, 0},
      {{9, 5, 5}, kInt64Min, kInt64Max, 4},
      {{1, 2, 40, 41, 100}, 2, 41, 38},
      {{1, 2, 40, 41, 100}, 3, 100, 59},
      {{1, 2, 40, 41, 100}, 50, 10, 0},
      {{kInt64Max, kInt64Min}, kInt64Min, kInt64Max, kInt64Max},
  };
  for (const Case& c : cases) {
    AuthorTimes times;
    for (int64_t at : c.times)
      times.add(at);
    EXPECT_EQ(times.longest_gap_within(c.from, c.to), c.longest)
        << c.times.size() << " times, [" << c.from << ", " << c.to << "]";
  }
}

}  // namespace
}  // namespace tarnwick_core
