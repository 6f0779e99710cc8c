#pragma once

// ASCII letter case, for the texts the program matches regardless of case: configuration keys,
// number words and prefixes, address schemes, client status texts. None of them needs Unicode
// case tables; every byte other than A to Z is left as it is.

#include <string>
#include <string_view>

namespace base {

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
