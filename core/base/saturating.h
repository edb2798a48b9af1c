// Integer arithmetic for times that come from events. Such times may sit
// anywhere in the signed 64-bit range (a damaged or hostile event can carry
// any value), so sums, differences and products on them saturate at the
// range's ends instead of overflowing; for ordinary values they are the
// plain results. Division rounds towards negative infinity and the modulo is
// never negative, as calendar arithmetic on times before 1970 needs.
#ifndef TARNWICK_CORE_BASE_SATURATING_H_
#define TARNWICK_CORE_BASE_SATURATING_H_

#include <cstdint>
#include <limits>

namespace tarnwick_core {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

constexpr int64_t sat_add(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum))
    return b > 0 ? kInt64Max : kInt64Min;
  return sum;
}

constexpr int64_t sat_sub(int64_t a, int64_t b) {
  int64_t difference = 0;
  if (__builtin_sub_overflow(a, b, &difference))
    return b < 0 ? kInt64Max : kInt64Min;
  return difference;
}

constexpr int64_t sat_mul(int64_t a, int64_t b) {
  int64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product))
    return (a < 0) == (b < 0) ? kInt64Max : kInt64Min;
  return product;
}

// Division rounding towards negative infinity; `divisor` must be positive.
constexpr int64_t floor_div(int64_t value, int64_t divisor) {
  const int64_t quotient = value / divisor;
  return (value % divisor < 0) ? quotient - 1 : quotient;
}

// The remainder of floor_div: from 0 to divisor - 1; `divisor` must be positive.
constexpr int64_t floor_mod(int64_t value, int64_t divisor) {
  const int64_t remainder = value % divisor;
  return remainder < 0 ? remainder + divisor : remainder;
}

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_BASE_SATURATING_H_
