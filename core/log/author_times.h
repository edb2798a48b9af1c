// The at_ms of every accepted event of one author, kept as events are applied
// and taken out again, so that when the author was last heard of and its
// longest silence within a span of time are answered without walking the
// log. The sync round asks this of every author each round, while a round
// adds only the events it brought.
//
//   AuthorTimes times;
//   times.add(event.body.at_ms);  ... times.remove(event.body.at_ms);
//   times.latest(); times.longest_gap_within(from, to);
//
// An author stamps each event no earlier than its last, so times nearly
// always arrive in order and are appended, the longest gap of every span
// then read from a tree of the gaps between neighbours. Times that arrive
// out of order, and removals, are merged in and the tree built again on the
// next question. Used under the core's state lock, like the log itself.
#ifndef TARNWICK_CORE_LOG_AUTHOR_TIMES_H_
#define TARNWICK_CORE_LOG_AUTHOR_TIMES_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnwick_core {

class AuthorTimes {
 public:
  void add(int64_t at_ms);
  // Takes out one time equal to `at_ms`, which must have been added.
  void remove(int64_t at_ms);

  bool empty() const { return sorted_.empty() && unsorted_.empty(); }
  // The largest time; the record must not be empty.
  int64_t latest() const;
  // The longest time between two neighbouring times that both lie within
  // [from, to]; 0 when fewer than two do.
  int64_t longest_gap_within(int64_t from, int64_t to) const;

 private:
  // Merges the times that arrived out of order and builds the tree again
  // when it no longer matches `sorted_`.
  void settle() const;
  void build_tree() const;
  void set_gap(size_t gap) const;

  // Ascending. The three members below are brought up to date by settle(),
  // which questions call; adding and removing leave the work to it.
  mutable std::vector<int64_t> sorted_;
  // Added below the largest time of `sorted_`, not yet merged.
  mutable std::vector<int64_t> unsorted_;
  // A maximum tree over gap i = sorted_[i + 1] - sorted_[i]: the leaves
  // from index `leaves_`, each inner node i the larger of 2i and 2i + 1.
  mutable std::vector<int64_t> gap_tree_;
  mutable size_t leaves_ = 0;
  mutable bool stale_ = false;
};

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_LOG_AUTHOR_TIMES_H_
