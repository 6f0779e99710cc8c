/*
 * Makes any byte string readable inside an error message. Quote walks the input once: ASCII bytes
 * are escaped or copied directly, and other bytes go through DecodeUtf8, whose result decides
 * between a byte escape, a copy and a code point escape. Each round consumes at least one byte, so
 * malformed input cannot stall the loop.
 */
#include "config/text.h"

#include <cstdint>
#include <cstdio>

namespace config {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes there are not
// valid UTF-8 (overlong forms and surrogates included).
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t* cp) {
  // The cast matters where char is signed: bytes from 0x80 up would otherwise compare as negative.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  size_t len;
  uint32_t min;
  // 0xC0 and 0xC1 could only begin overlong forms, and 0x80 to 0xBF only continue a sequence, so
  // neither is a valid start.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, min = 0x80, *cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, min = 0x800, *cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, min = 0x10000, *cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    // Each continuation byte carries six bits: E2 82 AC builds 0x2, 0x82, then 0x20AC.
    if ((b & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (b & 0x3F);
  }
  // A value below the minimum for its length is overlong: E0 80 80 decodes to 0, under 0x800. *cp
  // has been written by then, so it counts only when the length is not 0.
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return len;
}

// Characters that print as themselves. Covers the control, separator, format and private-use
// ranges; unassigned code points are not known here and print as themselves.
bool Printable(uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) return false;
  if ((cp >= 0x600 && cp <= 0x605) || cp == 0x61C || cp == 0x6DD || cp == 0x70F) return false;
  if (cp == 0x1680 || cp == 0x180E || (cp >= 0x2000 && cp <= 0x200F)) return false;
  if ((cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000)
    return false;
  if ((cp >= 0xE000 && cp <= 0xF8FF) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB))
    return false;
  // The mask matches the last two code points of every plane, such as U+FFFF and U+1FFFE.
  if ((cp & 0xFFFE) == 0xFFFE || (cp >= 0xFDD0 && cp <= 0xFDEF)) return false;
  if (cp >= 0xF0000) return false;
  return true;
}

// The format must take exactly one unsigned value; the longest result used, \U and eight digits,
// fits the buffer.
void AppendHex(std::string* out, const char* format, uint32_t value) {
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, format, value);
  out->append(buf, static_cast<size_t>(n));
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      // Each continue goes on with the outer loop, so only characters without a short escape get
      // past the switch.
      switch (c) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\a':
          out += "\\a";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '\v':
          out += "\\v";
          continue;
      }
      if (c < 0x20 || c == 0x7F) {
        AppendHex(&out, "\\x%02x", c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    uint32_t cp = 0;
    size_t len = DecodeUtf8(s, i, &cp);
    if (len == 0) {
      // Only one byte is given up and decoding restarts at the next, so E2 followed by "A" gives
      // \xe2A and the letter survives.
      AppendHex(&out, "\\x%02x", c);
      ++i;
    } else if (Printable(cp)) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      AppendHex(&out, cp < 0x10000 ? "\\u%04x" : "\\U%08x", cp);
      i += len;
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace config
