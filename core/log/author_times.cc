#include "core/log/author_times.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

#include "core/base/saturating.h"

namespace tarnwick_core {

void AuthorTimes::add(int64_t at_ms) {
  if (!sorted_.empty() && at_ms < sorted_.back()) {
    unsorted_.push_back(at_ms);
    stale_ = true;
    return;
  }
  sorted_.push_back(at_ms);
  if (stale_ || sorted_.size() < 2)
    return;
  const size_t gap = sorted_.size() - 2;
  if (gap >= leaves_) {
    stale_ = true;  // the tree is full: built again, larger, when asked
    return;
  }
  set_gap(gap);
}

void AuthorTimes::remove(int64_t at_ms) {
  if (const auto found = std::find(unsorted_.begin(), unsorted_.end(), at_ms);
      found != unsorted_.end()) {
    *found = unsorted_.back();
    unsorted_.pop_back();
    return;
  }
  // The last of equal times: what is taken out is nearly always what was
  // added last, so little moves.
  const auto past = std::upper_bound(sorted_.begin(), sorted_.end(), at_ms);
  if (past == sorted_.begin() || *std::prev(past) != at_ms)
    std::abort();  // a time that was never added
  sorted_.erase(std::prev(past));
  stale_ = true;
}

int64_t AuthorTimes::latest() const {
  settle();
  return sorted_.back();
}

int64_t AuthorTimes::longest_gap_within(int64_t from, int64_t to) const {
  settle();
  const auto first =
      static_cast<size_t>(std::lower_bound(sorted_.begin(), sorted_.end(), from) - sorted_.begin());
  const auto end =
      static_cast<size_t>(std::upper_bound(sorted_.begin(), sorted_.end(), to) - sorted_.begin());
  if (end < first + 2)
    return 0;
  // The gaps first .. end - 2, as the half-open range of leaves [low, high).
  int64_t longest = 0;
  for (size_t low = leaves_ + first, high = leaves_ + end - 1; low < high; low /= 2, high /= 2) {
    if (low % 2 == 1)
      longest = std::max(longest, gap_tree_[low++]);
    if (high % 2 == 1)
      longest = std::max(longest, gap_tree_[--high]);
  }
  return longest;
}

void AuthorTimes::settle() const {
  if (!unsorted_.empty()) {
    std::sort(unsorted_.begin(), unsorted_.end());
    const auto merged = static_cast<std::ptrdiff_t>(sorted_.size());
    sorted_.insert(sorted_.end(), unsorted_.begin(), unsorted_.end());
    std::inplace_merge(sorted_.begin(), sorted_.begin() + merged, sorted_.end());
    unsorted_.clear();
  }
  if (stale_)
    build_tree();
}

void AuthorTimes::build_tree() const {
  const size_t gaps = sorted_.size() < 2 ? 0 : sorted_.size() - 1;
  // Room for as many gaps again, so that appends rebuild it only each time
  // the count has doubled.
  leaves_ = std::bit_ceil(std::max<size_t>(2 * gaps, 1));
  gap_tree_.assign(2 * leaves_, 0);
  for (size_t gap = 0; gap < gaps; ++gap)
    gap_tree_[leaves_ + gap] = sat_sub(sorted_[gap + 1], sorted_[gap]);
  for (size_t node = leaves_ - 1; node > 0; --node)
    gap_tree_[node] = std::max(gap_tree_[2 * node], gap_tree_[2 * node + 1]);
  stale_ = false;
}

void AuthorTimes::set_gap(size_t gap) const {
  size_t node = leaves_ + gap;
  gap_tree_[node] = sat_sub(sorted_[gap + 1], sorted_[gap]);
  for (node /= 2; node > 0; node /= 2)
    gap_tree_[node] = std::max(gap_tree_[2 * node], gap_tree_[2 * node + 1]);
}

}  // namespace tarnwick_core
