#pragma once

// Integer and number-text helpers of the analysis. Settings and registry values reach these
// computations unchecked (an hour count of any size, a save interval of -1 or of the 64-bit
// limits), so every operation saturates at the 64-bit limits instead of overflowing.

#include <cstdint>
#include <string>
#include <string_view>

namespace service {

int64_t SaturatingSub(int64_t a, int64_t b);
int64_t SaturatingMul(int64_t a, int64_t b);
// a / b truncating toward zero; INT64_MIN / -1 gives INT64_MAX. b must not be 0.
int64_t SaturatingDiv(int64_t a, int64_t b);

// A probe id text read as a signed decimal integer: an optional "+" or "-" and digits, nothing
// else. Any other text gives 0; a value beyond the 64-bit range gives the nearest limit.
int64_t ParseSensorId(std::string_view text);

// The number rounded to two places after the point, as C's "%.2f" writes it (the exact binary
// value rounded half to even, "-0.00" for small negatives, every digit of a large value).
// Infinities and not-a-number are written "+Inf", "-Inf" and "NaN", as the configuration
// writes them.
std::string FormatFixed2(double v);

}  // namespace service
