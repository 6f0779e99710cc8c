#pragma once

// Reading and writing numbers in the forms the configuration file and its lookups use.

#include <cstdint>
#include <string>
#include <string_view>

namespace config {

// A whole number as written: its sign and its magnitude.
struct WholeNumber {
  bool negative = false;
  uint64_t magnitude = 0;
};

// Reads `s` as a whole: an optional sign, then decimal digits not beginning with 0, or 0 alone;
// 0x/0X and base-16 digits; 0o/0O and base-8 digits; 0 and base-8 digits; 0b/0B and base-2
// digits. No "_" is accepted. False for any other form or a magnitude beyond 64 bits.
bool ReadWholeNumber(std::string_view s, WholeNumber* out);

// Removes the "_" of `s` into *out. False when one of them does not stand between two digits
// (or between a base prefix and a digit), the rule of number texts in lookups.
bool RemoveDigitSeparators(std::string_view s, std::string* out);

// The decimal float of plain YAML values: [sign] (.digits | digits[.digits]) [e[sign]digits],
// with no "_". False for another form or a value that overflows a double; a value too small
// for a double gives the nearest one (0 or subnormal).
bool ReadYamlFloat(std::string_view s, double* out);

// A text read as a floating-point number, as a whole: a decimal number, a base-16 number with
// a "p" exponent, or inf/infinity (with optional sign) or nan in any letter case; a single "_"
// between digits. False for another form or a value too large for a double.
bool ReadFloatText(std::string_view s, double* out);

// The shortest decimal digits that read back as `v`, never in exponent form; "+Inf", "-Inf"
// and "NaN" for the special values.
std::string FormatFloat(double v);

}  // namespace config
