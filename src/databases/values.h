#pragma once

// The values of result rows and the forms in which the run reads them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace databases {

// A value of a result row: the text the server writes for it in a plain query result, or
// nullopt for NULL. A view stays valid until the next Rows::Next() or the end of the Rows.
using Value = std::optional<std::string_view>;

// The forms in which a value is read. Each returns false, leaving *out unchanged, when the value
// cannot be read in that form; a NULL cannot be read as text, integer or floating point.
bool ReadText(Value v, std::string* out);
// Optional "+" or "-" followed by decimal digits, within the signed 64-bit range.
bool ReadInt64(Value v, int64_t* out);
// Decimal number (optional sign, digits, optional fraction and exponent), nearest double;
// not a number or beyond the double range cannot be read.
bool ReadFloat64(Value v, double* out);
// The text, or nullopt for NULL; always readable.
bool ReadNullableText(Value v, std::optional<std::string>* out);

}  // namespace databases
