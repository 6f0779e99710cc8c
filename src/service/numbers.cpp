/*
 * Computes on 64-bit integers with results clamped at the type's limits, reads an integer text
 * under the same rule, and writes doubles with two decimals; the functions share no state.
 */
#include "service/numbers.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace service {
namespace {
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
}  // namespace

int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t r;
  // Passing the maximum takes a negative b and passing the minimum a positive one, so the sign of
  // b picks the limit.
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : kMin;
  return r;
}

int64_t SaturatingMul(int64_t a, int64_t b) {
  int64_t r;
  // A product that overflows has no zero factor, so the two signs tell its direction.
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? kMin : kMax;
  return r;
}

int64_t SaturatingDiv(int64_t a, int64_t b) {
  // The quotient would be 2^63, one more than int64_t holds.
  if (a == kMin && b == -1) return kMax;
  return a / b;
}

int64_t ParseSensorId(std::string_view text) {
  size_t pos = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    pos = 1;
  }
  if (pos == text.size()) return 0;
  // Accumulate toward the sign's limit so that INT64_MIN itself is reachable.
  int64_t v = 0;
  bool saturated = false;
  for (; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c < '0' || c > '9') return 0;
    // Characters after saturation are still checked: twenty nines followed by "x" give 0, not the
    // limit.
    if (saturated) continue;
    int digit = c - '0';
    if (__builtin_mul_overflow(v, 10, &v) ||
        (negative ? __builtin_sub_overflow(v, digit, &v) : __builtin_add_overflow(v, digit, &v))) {
      v = negative ? kMin : kMax;
      saturated = true;
    }
  }
  return v;
}

std::string FormatFixed2(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The largest double has 309 integer digits.
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, "%.2f", v);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace service
