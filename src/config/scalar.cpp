/*
 * Gives a scalar its kind and value, and prints timestamps back as text. An untagged plain value
 * runs through a fixed chain of readers, and the first that accepts it sets the kind; text is what
 * remains when none does. A standard tag sends the value through the same chain whatever its
 * quoting, then compares the outcome with the type asked for. The bool, special-float and
 * timestamp readers write their result only on success, so a refused attempt leaves nothing behind
 * for the next one.
 */
#include "config/scalar.h"

#include <chrono>
#include <cstdio>
#include <limits>

#include "base/ascii.h"
#include "config/numbers.h"
#include "config/text.h"

namespace config {
namespace {

using Kind = Node::Kind;

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

bool IsNull(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

bool ReadBool(std::string_view s, bool* out) {
  // The comma operator stores the value and then yields true, so the return value says
  // "recognised", not which boolean was read.
  if (s == "true" || s == "True" || s == "TRUE") return *out = true, true;
  if (s == "false" || s == "False" || s == "FALSE") return *out = false, true;
  return false;
}

bool ReadSpecialFloat(std::string_view s, double* out) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    *out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // The sign is looked at only after the NaN spellings, so "-.inf" is read but "+.nan" is refused.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF") {
    *out = negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
    return true;
  }
  return false;
}

// Reads between `min` and `max` digits at s[*i].
bool ReadField(std::string_view s, size_t* i, size_t min, size_t max, int* out) {
  size_t n = 0;
  int v = 0;
  while (*i < s.size() && n < max && base::IsDigit(s[*i])) v = v * 10 + (s[(*i)++] - '0'), ++n;
  // On failure *i may already have moved past some digits; callers must then give up on the whole
  // text, as ReadTimestamp does.
  if (n < min) return false;
  *out = v;
  return true;
}

// Leaves *i alone on a mismatch, which lets the caller try another character at the same place, as
// the zone step does after 'Z'.
bool Expect(std::string_view s, size_t* i, char c) {
  if (*i >= s.size() || s[*i] != c) return false;
  ++*i;
  return true;
}

// A date YYYY-M-D, alone or followed by "T", "t" or one blank and a time H:M:S with an optional
// fraction; after "T"/"t" the time ends in "Z" or +hh:mm/-hh:mm. Without a zone it is UTC.
bool ReadTimestamp(std::string_view s, Timestamp* out) {
  size_t i = 0;
  int year, month, day, hour = 0, minute = 0, second = 0;
  if (!ReadField(s, &i, 4, 4, &year) || !Expect(s, &i, '-')) return false;
  if (!ReadField(s, &i, 1, 2, &month) || !Expect(s, &i, '-')) return false;
  if (!ReadField(s, &i, 1, 2, &day)) return false;
  int32_t nanos = 0;
  int offset_minutes = 0;
  if (i < s.size()) {
    char sep = s[i++];
    if (sep != 'T' && sep != 't' && sep != ' ') return false;
    if (!ReadField(s, &i, 1, 2, &hour) || !Expect(s, &i, ':')) return false;
    if (!ReadField(s, &i, 1, 2, &minute) || !Expect(s, &i, ':')) return false;
    if (!ReadField(s, &i, 1, 2, &second)) return false;
    // A "." without a digit after it stays unread and makes the zone check or the final length
    // check fail.
    if (i + 1 < s.size() && s[i] == '.' && base::IsDigit(s[i + 1])) {
      ++i;
      // Nanoseconds: the first nine digits count, later ones are dropped.
      int32_t scale = 100000000;
      // The scale reaches 0 after nine digits, so later ones add nothing: ".5" gives 500000000.
      for (; i < s.size() && base::IsDigit(s[i]); ++i, scale /= 10) nanos += (s[i] - '0') * scale;
    }
    // After a blank no zone is read, so a trailing "Z" there is left over and refused below.
    if (sep != ' ') {
      if (Expect(s, &i, 'Z')) {
      } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        int sign = s[i++] == '-' ? -1 : 1;
        int oh, om;
        if (!ReadField(s, &i, 2, 2, &oh) || !Expect(s, &i, ':')) return false;
        if (!ReadField(s, &i, 2, 2, &om) || oh > 23 || om > 59) return false;
        offset_minutes = sign * (oh * 60 + om);
      } else {
        return false;
      }
    }
  }
  if (i != s.size()) return false;
  if (hour > 23 || minute > 59 || second > 59) return false;
  std::chrono::year_month_day date{std::chrono::year{year},
                                   std::chrono::month{static_cast<unsigned>(month)},
                                   std::chrono::day{static_cast<unsigned>(day)}};
  // The fields were only checked for their digit count; this refuses days the calendar lacks, such
  // as 2023-02-29.
  if (!date.ok()) return false;
  int64_t days = std::chrono::sys_days{date}.time_since_epoch().count();
  // Local time minus its offset is UTC: 12:00:00+02:00 has an offset of 120 minutes, so 7200
  // seconds come off and 10:00:00 remains.
  out->seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
  out->nanos = nanos;
  return true;
}

// The typing of a plain value: the first row of the table that fits it.
void ResolvePlain(std::string_view s, Node* out) {
  if (IsNull(s)) return void(out->kind = Kind::kNull);
  if (ReadBool(s, &out->boolean)) return void(out->kind = Kind::kBool);
  if (ReadSpecialFloat(s, &out->floating)) return void(out->kind = Kind::kFloat);
  // A year has exactly four digits, so a value without "-" in fifth place skips the date reader;
  // the size test keeps s[4] in range.
  if (s.size() > 4 && s[4] == '-' && ReadTimestamp(s, &out->timestamp))
    return void(out->kind = Kind::kTimestamp);
  out->kind = Kind::kText;
  if (s.empty()) return;
  if (base::IsDigit(s[0]) || s[0] == '+' || s[0] == '-') {
    std::string plain;
    // Every "_" is dropped wherever it stands, so "1_000" reads as 1000; out->text is not touched
    // by this.
    for (char c : s)
      if (c != '_') plain.push_back(c);
    WholeNumber n;
    if (ReadWholeNumber(plain, &n)) {
      constexpr uint64_t kMaxSigned = std::numeric_limits<int64_t>::max();
      if (!n.negative && n.magnitude <= kMaxSigned) {
        out->kind = Kind::kInt;
        out->integer = static_cast<int64_t>(n.magnitude);
        return;
      }
      // The negative range reaches one further than the positive one, to a magnitude of 2^63.
      if (n.negative && n.magnitude <= kMaxSigned + 1) {
        out->kind = Kind::kInt;
        out->integer = static_cast<int64_t>(0 - n.magnitude);  // modular, INT64_MIN included
        return;
      }
      if (!n.negative) {
        out->kind = Kind::kUint;
        out->unsigned_integer = n.magnitude;
        return;
      }
    }
    // Also takes whole numbers that fit no integer kind: -9223372036854775809 is below the signed
    // range and becomes a float here.
    if (ReadYamlFloat(plain, &out->floating)) out->kind = Kind::kFloat;
  } else if (s[0] == '.') {
    // The value is passed with its "_" kept, which ReadYamlFloat does not accept, so ".1_0" stays
    // text.
    if (ReadYamlFloat(s, &out->floating)) out->kind = Kind::kFloat;
  }
}

}  // namespace

bool TypeScalar(std::string_view value, std::string_view tag, bool plain, Node* out,
                std::string* problem) {
  // The text as written is kept for every kind; the tree builder uses it for mapping keys, even
  // when a key reads as a number or bool.
  out->text = std::string(value);
  out->kind = Kind::kText;
  if (tag.empty()) {
    if (plain) ResolvePlain(value, out);
    return true;
  }
  if (!tag.starts_with(kTagPrefix)) return true;  // "!" and local tags: text
  std::string_view name = tag.substr(kTagPrefix.size());
  Kind want;
  if (name == "null") {
    want = Kind::kNull;
  } else if (name == "bool") {
    want = Kind::kBool;
  } else if (name == "int") {
    want = Kind::kInt;
  } else if (name == "float") {
    want = Kind::kFloat;
  } else if (name == "timestamp") {
    want = Kind::kTimestamp;
  } else {
    return true;  // !!str, !!binary and every other tag: text
  }
  // A standard tag decides the type whatever the quoting: the value must read as that type.
  ResolvePlain(value, out);
  // Values above INT64_MAX resolve to kUint and still satisfy !!int.
  if (out->kind == want || (want == Kind::kInt && out->kind == Kind::kUint)) return true;
  if (want == Kind::kFloat && out->kind == Kind::kInt) {
    // !!float accepts whole numbers, so "3" becomes 3.0; beyond 2^53 the conversion may round.
    out->floating = static_cast<double>(out->integer);
    out->kind = Kind::kFloat;
    return true;
  }
  if (want == Kind::kFloat && out->kind == Kind::kUint) {
    out->floating = static_cast<double>(out->unsigned_integer);
    out->kind = Kind::kFloat;
    return true;
  }
  *problem = "cannot read " + Quote(value) + " as !!" + std::string(name);
  return false;
}

std::string FormatTimestamp(const Timestamp& ts) {
  int64_t days = ts.seconds / 86400;
  int64_t rest = ts.seconds % 86400;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 second gives day 0 and
  // rest -1, corrected to day -1 and 86399, which is 1969-12-31 23:59:59.
  if (rest < 0) rest += 86400, --days;
  std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
  int year = static_cast<int>(date.year());
  char buf[64];
  // The sign is printed apart so that the year keeps four digits: -1 gives "-0001", where %04d
  // alone would count the sign in the width.
  int n = std::snprintf(buf, sizeof buf, "%s%04d-%02u-%02u %02d:%02d:%02d", year < 0 ? "-" : "",
                        year < 0 ? -year : year, static_cast<unsigned>(date.month()),
                        static_cast<unsigned>(date.day()), static_cast<int>(rest / 3600),
                        static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (ts.nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(ts.nanos));
    // At least one digit is not zero here, so trimming stops before the ".": ".500000000" becomes
    // ".5".
    std::string fraction = buf;
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  out += " +0000 UTC";
  return out;
}

}  // namespace config
