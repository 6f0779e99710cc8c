#pragma once

// ASCII character classes and letter case, for the texts the program reads by their bytes:
// configuration keys and scalars, number words and prefixes, address schemes, client status
// texts, database values. None of them needs Unicode tables or the C locale's; the letter case
// of every byte other than A to Z is left as it is.

#include <string>
#include <string_view>

namespace base {

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

inline char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

inline bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

}  // namespace base
