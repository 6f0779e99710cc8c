#include "databases/values.h"

#include <charconv>
#include <limits>

#include "base/ascii.h"

namespace databases {

namespace {

// Checks the plain decimal form: optional sign, digits with an optional fraction (".5" and "5."
// included), optional exponent. Sets *tiny when the first significant digit lies right of the
// decimal point by more than the exponent lifts it, i.e. the magnitude is below 1. Words such as
// "NaN" and "inf" are refused: no number of a plain query result is written that way.
bool IsDecimalNumber(std::string_view s, bool* tiny) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  long long first_sig = 0;  // decimal position of the first nonzero digit (1 = units, 0 = tenths)
  bool seen_sig = false;
  for (; i < s.size() && base::IsDigit(s[i]); ++i, ++int_digits) {
    if (!seen_sig && s[i] != '0') seen_sig = true;
    if (seen_sig) ++first_sig;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    for (; i < s.size() && base::IsDigit(s[i]); ++i, ++frac_digits) {
      if (!seen_sig) {
        if (s[i] != '0')
          seen_sig = true;
        else
          --first_sig;
      }
    }
  }
  if (int_digits + frac_digits == 0) return false;
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size()) return false;
    for (; i < s.size() && base::IsDigit(s[i]); ++i)
      if (exponent < 100000) exponent = exponent * 10 + (s[i] - '0');
    if (negative) exponent = -exponent;
  }
  if (i != s.size()) return false;
  *tiny = first_sig + exponent <= 0;
  return true;
}

}  // namespace

bool ReadText(Value v, std::string* out) {
  if (!v) return false;
  out->assign(*v);
  return true;
}

bool ReadInt64(Value v, int64_t* out) {
  if (!v || v->empty()) return false;
  std::string_view s = *v;
  // from_chars takes a "-" but no "+"; a "+" may not be followed by another sign.
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-') return false;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  *out = value;
  return true;
}

bool ReadFloat64(Value v, double* out) {
  if (!v) return false;
  std::string_view s = *v;
  bool tiny = false;
  if (!IsDecimalNumber(s, &tiny)) return false;
  bool negative = s.front() == '-';
  if (s.front() == '+' || s.front() == '-') s.remove_prefix(1);
  double value = 0;
  auto [end, ec] =
      std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too small to be told from zero rounds to zero; too large cannot be read.
    if (!tiny) return false;
    value = 0;
  } else if (ec != std::errc() || end != s.data() + s.size()) {
    return false;
  }
  *out = negative ? -value : value;
  return true;
}

bool ReadNullableText(Value v, std::optional<std::string>* out) {
  if (v)
    out->emplace(*v);
  else
    out->reset();
  return true;
}

}  // namespace databases
