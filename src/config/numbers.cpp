#include "config/numbers.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/ascii.h"

namespace config {
namespace {

bool IsHexDigit(char c) {
  return base::IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int DigitValue(char c) {
  if (base::IsDigit(c)) return c - '0';
  c = base::AsciiLower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 99;
}

// Reads a run of digits (of base 16 when `hex`) at s[*i]; returns how many there were.
size_t SkipDigits(std::string_view s, size_t* i, bool hex) {
  size_t start = *i;
  while (*i < s.size() && (hex ? IsHexDigit(s[*i]) : base::IsDigit(s[*i]))) ++*i;
  return *i - start;
}

// strtod on text already checked against the grammar, so it reads all of it. Overflow is the
// only failure; underflow gives strtod's nearest value.
bool Strtod(const std::string& s, double* out) {
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return false;
  if (errno == ERANGE && std::isinf(v)) return false;
  *out = v;
  return true;
}

}  // namespace

bool ReadWholeNumber(std::string_view s, WholeNumber* out) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  unsigned base = 10;
  if (s.size() - i >= 2 && s[i] == '0') {
    char p = base::AsciiLower(s[i + 1]);
    if (p == 'x') {
      base = 16, i += 2;
    } else if (p == 'o') {
      base = 8, i += 2;
    } else if (p == 'b') {
      base = 2, i += 2;
    } else {
      base = 8;  // the leading 0 itself is a digit of the octal number
    }
  }
  if (i == s.size()) return false;
  uint64_t value = 0;
  for (; i < s.size(); ++i) {
    unsigned d = static_cast<unsigned>(DigitValue(s[i]));
    if (d >= base) return false;
    if (value > (std::numeric_limits<uint64_t>::max() - d) / base) return false;
    value = value * base + d;
  }
  out->negative = negative;
  out->magnitude = value;
  return true;
}

bool RemoveDigitSeparators(std::string_view s, std::string* out) {
  out->clear();
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) out->push_back(s[i++]);
  // What came last: a digit (a base prefix counts as one), an underscore, or anything else.
  enum { kStart, kDigit, kUnderscore, kOther } saw = kStart;
  bool hex = false;
  if (s.size() - i >= 2 && s[i] == '0') {
    char p = base::AsciiLower(s[i + 1]);
    if (p == 'x' || p == 'o' || p == 'b') {
      out->append(s.substr(i, 2));
      i += 2;
      saw = kDigit;
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (hex ? IsHexDigit(c) : base::IsDigit(c)) {
      saw = kDigit;
    } else if (c == '_') {
      if (saw != kDigit) return false;
      saw = kUnderscore;
      continue;
    } else {
      if (saw == kUnderscore) return false;
      saw = kOther;
    }
    out->push_back(c);
  }
  return saw != kUnderscore;
}

bool ReadYamlFloat(std::string_view s, double* out) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (SkipDigits(s, &i, false) == 0) return false;
  } else {
    if (SkipDigits(s, &i, false) == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      SkipDigits(s, &i, false);
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (SkipDigits(s, &i, false) == 0) return false;
  }
  if (i != s.size()) return false;
  return Strtod(std::string(s), out);
}

bool ReadFloatText(std::string_view text, double* out) {
  size_t sign = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  std::string_view word = text.substr(sign);
  if (base::EqualsIgnoringAsciiCase(word, "inf") ||
      base::EqualsIgnoringAsciiCase(word, "infinity")) {
    double inf = std::numeric_limits<double>::infinity();
    *out = (sign && text[0] == '-') ? -inf : inf;
    return true;
  }
  if (!sign && base::EqualsIgnoringAsciiCase(word, "nan")) {
    *out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }

  std::string s;
  if (!RemoveDigitSeparators(text, &s)) return false;
  size_t i = sign;
  // Base 16 is written with a lower-case "0x" and "p" only; the decimal exponent letter may be
  // either case.
  bool hex = s.size() - i > 2 && s[i] == '0' && s[i + 1] == 'x';
  if (hex) i += 2;
  size_t digits = SkipDigits(s, &i, hex);
  if (i < s.size() && s[i] == '.') {
    ++i;
    digits += SkipDigits(s, &i, hex);
  }
  if (digits == 0) return false;
  if (i < s.size() && (hex ? s[i] == 'p' : base::AsciiLower(s[i]) == 'e')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (SkipDigits(s, &i, false) == 0) return false;
  } else if (hex) {
    return false;  // a base-16 mantissa needs its exponent
  }
  if (i != s.size()) return false;
  return Strtod(s, out);
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The shortest digits come from the scientific form ("d.ddde+XX"); laid out in fixed form they
  // are padded with zeros. std::to_chars's own fixed form would print the exact value of a large
  // number instead (1e23 as 99999999999999991611392).
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exponent = std::stoi(std::string(sci.substr(e + 1)));
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  } else if (static_cast<size_t>(exponent) + 1 >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(exponent) + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(exponent) + 1);
    out += '.';
    out += digits.substr(static_cast<size_t>(exponent) + 1);
  }
  return out;
}

}  // namespace config
