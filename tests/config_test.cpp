// The configuration reader: YAML text in, lookup results or the exact stop message out.

#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/settings.h"
#include "support/process.h"

namespace {

using config::Tree;

constexpr double kInf = std::numeric_limits<double>::infinity();
// Marks the rows whose floating-point reading must be NaN; ExpectValues() tests for it separately
// because NaN compares unequal even to itself.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Also the integer reading of 2^63, which wraps around to the lowest signed value.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// A parse failure is recorded without ending the test: the tree is still returned, and the YAML
// and the error text are printed so that the lookup failures that follow can be understood.
Tree MustParse(const std::string& yaml) {
  Tree t;
  std::string err;
  EXPECT_TRUE(Tree::Parse(yaml, &t, &err)) << yaml << "\n" << err;
  return t;
}

// Returns the stop message, or "(parsed)" when the text was accepted. That marker equals no
// expected message, so an unexpected success shows up as a plain mismatch; one test also expects
// it on purpose.
std::string ParseError(const std::string& yaml) {
  Tree t;
  std::string err;
  if (Tree::Parse(yaml, &t, &err)) return "(parsed)";
  return err;
}

// One value written as `v: <value>` and read back with all three lookups.
struct ValueCase {
  // Pasted as is after "v: ", so quotes, tags and even line breaks (block scalars) in it take part
  // in the parse.
  const char* value;
  const char* text;
  // Zero stands both for a real zero and for a value that has no integer reading; the lookup
  // itself does not tell them apart.
  int64_t integer;
  double floating;
};

// Each row gets a tree of its own, so one row cannot influence another. A failed expectation does
// not stop the loop, and one run reports every wrong row.
void ExpectValues(const ValueCase* rows, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const ValueCase& c = rows[i];
    // Without the trace a failure would name only the line of the expectation, not the row of the
    // table that caused it.
    SCOPED_TRACE(std::string("v: ") + c.value);
    Tree t = MustParse(std::string("v: ") + c.value + "\n");
    EXPECT_EQ(t.GetString("v"), c.text);
    EXPECT_EQ(t.GetInt64("v"), c.integer);
    double f = t.GetFloat64("v");
    // The expected value picks the comparison: EXPECT_EQ on two NaNs would fail even when the
    // lookup is right.
    if (std::isnan(c.floating)) {
      EXPECT_TRUE(std::isnan(f)) << f;
    } else {
      EXPECT_EQ(f, c.floating);
    }
  }
}

// Plain and quoted forms stand side by side because they read differently. Plain 03306 is an octal
// number, 3*512 + 3*64 + 6 = 1734, in all three lookups. Quoted '03306' keeps its text, the
// integer lookup still honours the leading zero and gives 1734, and the floating-point lookup
// reads decimal 3306. 0123789 holds digits beyond 7 and is therefore decimal.
TEST(ConfigValueTest, SettingsAsUsersWriteThem) {
  // An integer is cut toward zero from a plain 24.9 (24), but quoted '24.5' gives 0: text with a
  // fraction is no integer unless the fraction is all zeros, as in '24.000'.
  static const ValueCase rows[] = {
      // datasource.port
      {"3306", "3306", 3306, 3306},
      {"\"3306\"", "3306", 3306, 3306},
      {"3306.0", "3306", 3306, 3306},
      {"03306", "1734", 1734, 1734},
      {"'03306'", "03306", 1734, 3306},
      // datasource.dbname / password
      {"0123", "83", 83, 83},
      {"0123789", "123789", 123789, 123789},
      {"True", "true", 1, 1},
      {"1e5", "100000", 100000, 100000},
      {"1_000", "1000", 1000, 1000},
      {"~", "", 0, 0},
      {"null", "", 0, 0},
      {"", "", 0, 0},
      {"2023-05-01", "2023-05-01 00:00:00 +0000 UTC", 0, 0},
      {"'0123'", "0123", 83, 123},
      {"\"True\"", "True", 0, 0},
      {"'1e5'", "1e5", 0, 100000},
      {"'1_000'", "1_000", 1000, 1000},
      {"'~'", "~", 0, 0},
      {"'2023-05-01'", "2023-05-01", 0, 0},
      // monitoring.equipmentHour
      {"24", "24", 24, 24},
      {"24.9", "24.9", 24, 24.9},
      {"024", "20", 20, 20},
      {"true", "true", 1, 1},
      {"'24'", "24", 24, 24},
      {"'24.0'", "24.0", 24, 24},
      {"'24.000'", "24.000", 24, 24},
      {"'24.5'", "24.5", 0, 24.5},
      {"'0x18'", "0x18", 24, 0},
      {"'024'", "024", 20, 24},
      {"twenty", "twenty", 0, 0},
      // monitoring.temperature
      {"2", "2", 2, 2.0},
      {"'2.5'", "2.5", 0, 2.5},
      {"abc", "abc", 0, 0},
      {".nan", "NaN", 0, kNaN},
      {".inf", "+Inf", 0, kInf},
      {"-.inf", "-Inf", 0, -kInf},
      {"inf", "inf", 0, kInf},
      {"'inf'", "inf", 0, kInf},
  };
  ExpectValues(rows, std::size(rows));
}

TEST(ConfigValueTest, PlainValueTyping) {
  // Floating-point values outside the signed 64-bit range read as integer 0, as 1e19 does.
  // -9223372036854775809 still gives kMin because it rounds to exactly -2^63, which fits. Large
  // values print the shortest digits that read back the same, filled up with zeros and without an
  // exponent. Too large an exponent leaves the value a text (1e400), while too small a one gives 0
  // (1e-400).
  static const ValueCase rows[] = {
      {"Null", "", 0, 0},
      {"NULL", "", 0, 0},
      {"FALSE", "false", 0, 0},
      {"yes", "yes", 0, 0},
      {"off", "off", 0, 0},
      {"tRUE", "tRUE", 0, 0},
      {"+.INF", "+Inf", 0, kInf},
      {".NaN", "NaN", 0, kNaN},
      {"+.nan", "+.nan", 0, 0},
      {"0x1F", "31", 31, 31},
      {"0X1f", "31", 31, 31},
      {"0o17", "15", 15, 15},
      {"0b101", "5", 5, 5},
      {"-0x10", "-16", -16, -16},
      {"+12", "12", 12, 12},
      {"-0", "0", 0, 0},
      {"0", "0", 0, 0},
      {"1__0", "10", 10, 10},
      {"0x_1F", "31", 31, 31},
      {"_1", "_1", 0, 0},
      {"0x", "0x", 0, 0},
      {"09", "9", 9, 9},
      {"0129.5", "129.5", 129, 129.5},
      {"-9223372036854775808", "-9223372036854775808", kMin, -9223372036854775808.0},
      {"9223372036854775807", "9223372036854775807", kMax, 9223372036854775807.0},
      // Above the signed range: unsigned, which the integer lookup wraps around.
      {"9223372036854775808", "9223372036854775808", kMin, 9223372036854775808.0},
      {"18446744073709551615", "18446744073709551615", -1, 18446744073709551615.0},
      {"0xFFFFFFFFFFFFFFFF", "18446744073709551615", -1, 18446744073709551615.0},
      // Beyond 64 bits: floating point.
      {"18446744073709551616", "18446744073709552000", 0, 18446744073709551616.0},
      {"-9223372036854775809", "-9223372036854776000", kMin, -9223372036854775808.0},
      {"-0x8000000000000001", "-0x8000000000000001", 0, 0},
      {"1.5", "1.5", 1, 1.5},
      {"-1.9", "-1.9", -1, -1.9},
      {"2.5E-1", "0.25", 0, 0.25},
      {"1e3", "1000", 1000, 1000},
      {"1.", "1", 1, 1},
      {".5", "0.5", 0, 0.5},
      {"-.5", "-0.5", 0, -0.5},
      {"1_0.2_5", "10.25", 10, 10.25},
      {"1e19", "10000000000000000000", 0, 1e19},
      {"1e400", "1e400", 0, 0},
      {"1e-400", "0", 0, 0},
      {"1e", "1e", 0, 0},
      {"1.2.3", "1.2.3", 0, 0},
      {"0.1", "0.1", 0, 0.1},
      {"1e-7", "0.0000001", 0, 1e-7},
      {"1e20", "100000000000000000000", 0, 1e20},
      {"1e23", "100000000000000000000000", 0, 1e23},
      {"-0.0", "-0", 0, 0},
      {"12abc", "12abc", 0, 0},
      {"{a: 1}", "", 0, 0},
      {"[1, 2]", "", 0, 0},
  };
  ExpectValues(rows, std::size(rows));
}

TEST(ConfigValueTest, Timestamps) {
  // The form with T needs a zone and the form with a blank must not have one; otherwise the value
  // stays text. 20:30 at -05:30 is 26:00 in UTC, hence 02:00 on the next day. Fractions are cut
  // after nine digits and lose their trailing zeros. Days are checked against the calendar:
  // February 29 passes in 2024 and not in 2023.
  static const ValueCase rows[] = {
      {"2023-05-01", "2023-05-01 00:00:00 +0000 UTC", 0, 0},
      {"2023-5-1", "2023-05-01 00:00:00 +0000 UTC", 0, 0},
      {"2023-05-01T08:09:10Z", "2023-05-01 08:09:10 +0000 UTC", 0, 0},
      {"2023-05-01t8:9:10Z", "2023-05-01 08:09:10 +0000 UTC", 0, 0},
      {"2023-05-01 08:00:00", "2023-05-01 08:00:00 +0000 UTC", 0, 0},
      {"2023-05-01 08:00:00.250", "2023-05-01 08:00:00.25 +0000 UTC", 0, 0},
      {"2023-05-01T08:00:00.123456789123Z", "2023-05-01 08:00:00.123456789 +0000 UTC", 0, 0},
      // An offset is taken into account and the time written in UTC.
      {"2023-05-01T08:00:00+08:00", "2023-05-01 00:00:00 +0000 UTC", 0, 0},
      {"2023-05-01T20:30:00-05:30", "2023-05-02 02:00:00 +0000 UTC", 0, 0},
      {"2024-02-29", "2024-02-29 00:00:00 +0000 UTC", 0, 0},
      // Not timestamps: text.
      {"2023-02-29", "2023-02-29", 0, 0},
      {"2023-13-01", "2023-13-01", 0, 0},
      {"2023-05-01T08:00:00", "2023-05-01T08:00:00", 0, 0},
      {"2023-05-01 08:00:00Z", "2023-05-01 08:00:00Z", 0, 0},
      {"2023-05-01T24:00:00Z", "2023-05-01T24:00:00Z", 0, 0},
      {"2023-05-01T08:00:00+0800", "2023-05-01T08:00:00+0800", 0, 0},
      {"2023-05-01  08:00:00", "2023-05-01  08:00:00", 0, 0},
      {"23-05-01", "23-05-01", 0, 0},
  };
  ExpectValues(rows, std::size(rows));
}

TEST(ConfigValueTest, TagsAndStyles) {
  // A tag settles the type of the value, but the number lookups still read numbers out of text, so
  // !!str 12 gives 12. The block scalar | keeps its final newline and "12\n" is no number; >-
  // drops the newline, and the same digits read as 12.
  static const ValueCase rows[] = {
      {"!!str 12", "12", 12, 12},
      {"!!str true", "true", 0, 0},
      {"!!float 1", "1", 1, 1},
      {"!!int \"0x10\"", "16", 16, 16},
      {"!!bool \"TRUE\"", "true", 1, 1},
      {"!!null ''", "", 0, 0},
      {"!!timestamp 2023-05-01", "2023-05-01 00:00:00 +0000 UTC", 0, 0},
      {"!!binary 12", "12", 12, 12},
      {"!custom 12", "12", 12, 12},
      {"! 12", "12", 12, 12},
      {"|\n  12\n", "12\n", 0, 0},
      {">-\n  12\n", "12", 12, 12},
      {"\"a\\tb\"", "a\tb", 0, 0},
  };
  ExpectValues(rows, std::size(rows));
}

// Text values read by the integer and floating-point lookups.
TEST(ConfigValueTest, NumbersReadFromText) {
  // The two lookups follow different rules for text. The integer one knows the prefixes 0x, 0b, 0o
  // and a leading 0, so '08' is a broken octal number and gives 0, while the floating-point one
  // reads 8. Base 16 in floating point needs an exponent: '0x1.8p1' is 1.5 * 2 = 3. Out-of-range
  // text gives 0, not the nearest limit. An underscore is accepted between digits or after a
  // prefix, but not doubled or trailing.
  static const ValueCase rows[] = {
      {"'+24'", "+24", 24, 24},
      {"'-0x10'", "-0x10", -16, 0},
      {"'0b1_0'", "0b1_0", 2, 0},
      {"'0o17'", "0o17", 15, 0},
      {"'0x_1F'", "0x_1F", 31, 0},
      {"'1__000'", "1__000", 0, 0},
      {"'_1'", "_1", 0, 0},
      {"'1_'", "1_", 0, 0},
      {"' 24'", " 24", 0, 0},
      {"'24 '", "24 ", 0, 0},
      {"'24.'", "24.", 0, 24},
      {"'08'", "08", 0, 8},
      {"'9223372036854775807'", "9223372036854775807", kMax, 9223372036854775807.0},
      {"'9223372036854775808'", "9223372036854775808", 0, 9223372036854775808.0},
      {"'-9223372036854775808'", "-9223372036854775808", kMin, -9223372036854775808.0},
      {"'1_000.5'", "1_000.5", 0, 1000.5},
      {"'1e1_0'", "1e1_0", 0, 1e10},
      {"'1_.5'", "1_.5", 0, 0},
      {"'0x1p-2'", "0x1p-2", 0, 0.25},
      {"'0x1.8p1'", "0x1.8p1", 0, 3},
      // Base 16 only with the lower-case prefix and exponent letter.
      {"'0X1.8P1'", "0X1.8P1", 0, 0},
      {"'0X1p1'", "0X1p1", 0, 0},
      {"'0x1P1'", "0x1P1", 0, 0},
      {"'0x1p'", "0x1p", 0, 0},
      {"'Infinity'", "Infinity", 0, kInf},
      {"'-INF'", "-INF", 0, -kInf},
      {"'nAn'", "nAn", 0, kNaN},
      {"'+nan'", "+nan", 0, 0},
      {"'infin'", "infin", 0, 0},
      {"'1e309'", "1e309", 0, 0},
      {"'.5'", ".5", 0, 0.5},
      {"'5.'", "5.", 0, 5},
      {"'.'", ".", 0, 0},
      {"''", "", 0, 0},
  };
  ExpectValues(rows, std::size(rows));
}

TEST(ConfigLookupTest, KeysMatchInAnyLetterCase) {
  // Both block and flow mappings are covered, and the upper-case letters appear once in the file
  // and once in the key looked up.
  Tree t = MustParse(
      "DataSource:\n  Host: h\n  PORT: 1\nMonitoring:\n  EquipmentHour: 5\n"
      "nats: {URL: 'n:1'}\n");
  EXPECT_EQ(t.GetString("datasource.host"), "h");
  EXPECT_EQ(t.GetString("DATASOURCE.port"), "1");
  EXPECT_EQ(t.GetInt64("monitoring.equipmentHour"), 5);
  EXPECT_EQ(t.GetString("nats.url"), "n:1");
  EXPECT_EQ(t.GetString("datasource"), "");  // a mapping
  EXPECT_EQ(t.GetString("datasource.user"), "");
  // A key is searched from the top level only; a nested host is not found by its last part.
  EXPECT_EQ(t.GetString("host"), "");
}

TEST(ConfigLookupTest, LongestCandidateFirst) {
  // The path is matched against the longest joined key first. The top-level key "datasource.host"
  // therefore hides the nested host, while "datasource.port" has no such key and is found by going
  // through the mapping.
  Tree t = MustParse("datasource.host: a\ndatasource:\n  host: b\n  port: 7\n");
  EXPECT_EQ(t.GetString("datasource.host"), "a");
  EXPECT_EQ(t.GetString("datasource.port"), "7");

  // A null value counts as none: the shorter candidate is tried.
  Tree n = MustParse("a.b: ~\na:\n  b: 2\nx:\n  y.z:\n  y:\n    z: 3\n");
  EXPECT_EQ(n.GetInt64("a.b"), 2);
  EXPECT_EQ(n.GetInt64("x.y.z"), 3);

  // A mapping without the rest of the path does not end the search.
  Tree m = MustParse("a:\n  c: 1\na.b:\n  c: 2\nq:\n  r.s: 4\n");
  EXPECT_EQ(m.GetInt64("a.b.c"), 2);
  EXPECT_EQ(m.GetInt64("a.c"), 1);
  // The joined key may also stand below the top level: q is entered first, then "r.s" is matched
  // as one key, again in any letter case.
  EXPECT_EQ(m.GetInt64("Q.R.S"), 4);
}

TEST(ConfigLookupTest, DatasourceHoldingATextGivesEmptySettings) {
  // Going below a plain text finds nothing and is no error, so the caller sees the same empty
  // strings as for missing settings.
  Tree t = MustParse("datasource: mysql://x\n");
  for (const char* key : {"datasource.host", "datasource.port", "datasource.dbname",
                          "datasource.username", "datasource.password"}) {
    EXPECT_EQ(t.GetString(key), "") << key;
  }
  EXPECT_EQ(t.GetString("datasource"), "mysql://x");
}

TEST(ConfigLookupTest, KeysDifferingOnlyInCaseLaterOneWins) {
  // The later mapping replaces the earlier one as a whole and the two are not merged, which is why
  // host is gone. Keys spelled identically are a different matter: FailureTexts expects those to
  // be refused.
  Tree t = MustParse("Port: 1\nport: 2\nDataSource: {host: a}\ndatasource: {port: 3}\n");
  EXPECT_EQ(t.GetInt64("port"), 2);
  EXPECT_EQ(t.GetString("datasource.host"), "");
  EXPECT_EQ(t.GetInt64("datasource.port"), 3);
}

TEST(ConfigLookupTest, AnchorsAndAliases) {
  // Covers an alias of a whole mapping and one of a single number, which must keep its type for
  // the integer lookup.
  Tree t = MustParse("base: &b {host: h, port: 1}\ndatasource: *b\nn: &n 5\nm: *n\n");
  EXPECT_EQ(t.GetString("datasource.host"), "h");
  EXPECT_EQ(t.GetInt64("m"), 5);
}

TEST(ConfigParseTest, EmptyAndNullDocumentsAreEmptyMappings) {
  // These must parse as a tree without keys, not fail: the lookups then return the empty string
  // and 0 just as for absent settings.
  for (const char* yaml :
       {"", "# only a comment\n\n# another\n", "~\n", "null", "---\n", "---\n...\n"}) {
    Tree t = MustParse(yaml);
    EXPECT_EQ(t.GetString("datasource.host"), "") << yaml;
    EXPECT_EQ(t.GetInt64("monitoring.equipmentHour"), 0) << yaml;
  }
}

TEST(ConfigParseTest, OnlyTheFirstDocumentIsRead) {
  Tree t = MustParse("a: 1\n---\nb: 2\n");
  EXPECT_EQ(t.GetInt64("a"), 1);
  // The second document is neither merged into the first nor reported.
  EXPECT_EQ(t.GetInt64("b"), 0);
  // Whatever follows the first document is never read, broken bytes included.
  Tree broken = MustParse("a: 1\n---\nb: [\"\n\xff\xfe\x01 : :\n");
  EXPECT_EQ(broken.GetInt64("a"), 1);
  Tree ended = MustParse("a: 1\n...\n{{{\n");
  EXPECT_EQ(ended.GetInt64("a"), 1);
}

// Writes the byte order mark and then both bytes of each code unit. The input is already UTF-16,
// so surrogates pass through unchanged and a lone one can be produced on purpose.
std::string Utf16(const std::u16string& text, bool little_endian) {
  std::string out = little_endian ? "\xff\xfe" : "\xfe\xff";
  for (char16_t c : text) {
    char lo = static_cast<char>(c & 0xff), hi = static_cast<char>(c >> 8);
    // The braces build a two-character string, so the zero byte of an ASCII character is kept; a
    // conversion from a C string would stop at it.
    out += little_endian ? std::string{lo, hi} : std::string{hi, lo};
  }
  return out;
}

TEST(ConfigParseTest, Encodings) {
  // The UTF-8 mark must not become part of the first key, or "host" would not be found.
  EXPECT_EQ(MustParse("\xef\xbb\xbfhost: 主机\n").GetString("host"), "主机");
  for (bool le : {true, false}) {
    Tree t = MustParse(Utf16(u"datasource:\n  host: 主机\n  port: 3306\n", le));
    EXPECT_EQ(t.GetString("datasource.host"), "主机") << le;
    EXPECT_EQ(t.GetInt64("datasource.port"), 3306) << le;
  }
  // UTF-16 without its mark is not recognised.
  std::string no_mark = Utf16(u"a: 1\n", true).substr(2);
  EXPECT_EQ(ParseError(no_mark),
            "While parsing config: yaml: line 1: control characters are not allowed");
  EXPECT_EQ(ParseError(Utf16(u"a: 1\nb: 2\nc: ", true) + std::string("\x00\xdc\n\x00", 4)),
            "While parsing config: yaml: line 3: unexpected low surrogate area");
}

TEST(ConfigParseTest, FailureTexts) {
  // Syntax errors end the parse at the first one, while errors of structure are gathered: the row
  // with the repeated x, the repeated "a" and the list as a key expects three lines in one
  // message. An anchor is not known inside its own node, so a value cannot contain itself.
  struct Case {
    const char* yaml;
    // The expected text without its common prefix, which the loop below puts in front.
    const char* err;
  } rows[] = {
      {"datasource:\n\thost: a\n",
       "yaml: line 2: found character that cannot start any token (while scanning for the next "
       "token)"},
      {"a:\n  b: 1\n\tc: 2\n",
       "yaml: line 3: found a tab character that violates indentation (while scanning a plain "
       "scalar started at line 2)"},
      {"a: 1\nb: \"abc\nc: 2\n",
       "yaml: line 4: found unexpected end of stream (while scanning a quoted scalar started at "
       "line 2)"},
      {"a: [1, 2\nb: 3\n",
       "yaml: line 2: did not find expected ',' or ']' (while parsing a flow sequence started at "
       "line 1)"},
      {"a: b: c\n", "yaml: line 1: mapping values are not allowed in this context"},
      {"- a\n- b\n",
       "yaml: the file's structure is not usable:\n  line 1: the top level is a list, not a "
       "mapping"},
      {"just text\n",
       "yaml: the file's structure is not usable:\n  line 1: the top level is a single value, not "
       "a mapping"},
      {"'~'\n",
       "yaml: the file's structure is not usable:\n  line 1: the top level is a single value, not "
       "a mapping"},
      {"datasource:\n  port: 3306\n  host: h\n  port: 3307\n",
       "yaml: the file's structure is not usable:\n  line 4: mapping key \"port\" already defined "
       "at line 2"},
      {"a: 1\nl:\n  - {x: 1, x: 2}\n\"a\": 3\n? [k]\n: v\n",
       "yaml: the file's structure is not usable:\n  line 3: mapping key \"x\" already defined at "
       "line 3\n  line 4: mapping key \"a\" already defined at line 1\n  line 5: a list cannot be "
       "used as a key"},
      {"a: 1\nb: 2\nc: \xff\n", "yaml: line 3: invalid leading UTF-8 octet"},
      {"a: 1\r\nb: 2\r\nc: d\r\ne: \xc3\x28\n", "yaml: line 4: invalid trailing UTF-8 octet"},
      {"a: 1\nb: \x01\n", "yaml: line 2: control characters are not allowed"},
      {"a: 1\nb: !!int abc\n", "yaml: line 2: cannot read \"abc\" as !!int"},
      {"a: !!float 1e999\n", "yaml: line 1: cannot read \"1e999\" as !!float"},
      {"a: !!bool yes\n", "yaml: line 1: cannot read \"yes\" as !!bool"},
      {"a: !!null x\n", "yaml: line 1: cannot read \"x\" as !!null"},
      {"a: !!timestamp 2023-02-30\n", "yaml: line 1: cannot read \"2023-02-30\" as !!timestamp"},
      {"a: *nowhere\n", "yaml: line 1: unknown anchor \"nowhere\" referenced"},
      {"a: &self [*self]\n", "yaml: line 1: unknown anchor \"self\" referenced"},
  };
  for (const auto& c : rows) {
    // The whole message is compared, so a change of wording or of a line number in the reader has
    // to be made here too.
    EXPECT_EQ(ParseError(c.yaml), std::string("While parsing config: ") + c.err) << c.yaml;
  }
}

TEST(ConfigParseTest, DeepNestingIsRefusedNotACrash) {
  // Far beyond the limit of 1000 levels; the reader has to give up with a message before the depth
  // exhausts the stack.
  std::string deep(100000, '[');
  EXPECT_EQ(ParseError(deep),
            "While parsing config: yaml: line 1: nesting deeper than 1000 levels");
  // Half the limit and properly closed, so that ordinary depth is shown to be unaffected.
  std::string fine = std::string(500, '[') + std::string(500, ']');
  EXPECT_EQ(ParseError("a: " + fine + "\n"), "(parsed)");
}

// Lookups on a file built to make every candidate of a long key path match.
TEST(ConfigLookupTest, ManyMatchingCandidatesStayCheap) {
  // The bottom of the chain has no key "a", so a path that still has parts left when it gets here
  // finds nothing.
  std::string yaml = "m0: &m0 {b: x}\n";
  for (int i = 1; i <= 40; ++i) {
    // Appended piecewise: g++ 12 warns falsely (-Wrestrict) about "literal" + std::string&&.
    std::string name = "m", prev = "*m";
    name += std::to_string(i);
    prev += std::to_string(i - 1);
    // All three keys lead to the same mapping one level down, so a run of ".a" can be split into
    // steps of one, two or three parts, and the number of splits grows exponentially with its
    // length. The aliases keep the file itself small.
    yaml += name + ": &" + name + " {a: " + prev + ", a.a: " + prev + ", a.a.a: " + prev + "}\n";
  }
  Tree t = MustParse(yaml);
  std::string key = "m40";
  // 45 parts do not reach a text by any split. Steps of three end at m25 after 15 steps, and a
  // mapping reads as empty; steps of one reach m0 with five parts left over, where no key matches.
  for (int i = 0; i < 45; ++i) key += ".a";
  EXPECT_EQ(t.GetString(key), "");
}

// Each test gets its own directory and places whatever it needs under the name config.yaml there.
class ConfigFileTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir_;
  // Folds the result and the error text into one string, so a test compares a single value. The
  // tree belongs to the caller, who can load into it again and look at what remained.
  std::string Load(const std::string& dir, Tree* t) {
    std::string err;
    return config::LoadFile(dir, t, &err) ? "(loaded)" : err;
  }
};

TEST_F(ConfigFileTest, LoadsTheFile) {
  dir_.Write("config.yaml", "datasource:\n  host: 127.0.0.1\n");
  Tree t;
  EXPECT_EQ(Load(dir_.path(), &t), "(loaded)");
  EXPECT_EQ(t.GetString("datasource.host"), "127.0.0.1");
  // A trailing slash in the directory must make no difference.
  EXPECT_EQ(Load(dir_.path() + "/", &t), "(loaded)");
}

TEST_F(ConfigFileTest, MissingFile) {
  Tree t;
  EXPECT_EQ(Load(dir_.path(), &t), "配置文件不存在,请检查配置文件！");
  // A link to nowhere counts as missing, since its target is what has to exist.
  std::filesystem::create_symlink(dir_.path() + "/nowhere", dir_.path() + "/config.yaml");
  EXPECT_EQ(Load(dir_.path(), &t), "配置文件不存在,请检查配置文件！");
  // An empty directory leads to /config.yaml at the root of the file system; the check is left out
  // on a machine that really has such a file.
  if (!std::filesystem::exists("/config.yaml")) {
    EXPECT_EQ(Load("", &t), "配置文件不存在,请检查配置文件！");
  }
}

TEST_F(ConfigFileTest, DirectoryNamedConfigYamlIsNotFound) {
  // The name exists here, so this is not the message for a missing file: only a directory in its
  // place leads to this text.
  std::filesystem::create_directory(dir_.path() + "/config.yaml");
  Tree t;
  EXPECT_EQ(Load(dir_.path(), &t), "Config File \"config\" Not Found in \"[" + dir_.path() + "]\"");
  // The directory list is written between double quotes: a quote or backslash in it gets a
  // backslash before it, a tab is written \t and another control character \x and two hex digits.
  std::string odd = dir_.path() + "/a \"b\"\\c\td\x01";
  // Creates the oddly named directory and, inside it, another directory called config.yaml, so the
  // same failure is reached with a path that needs escaping.
  std::filesystem::create_directories(odd + "/config.yaml");
  // The expected text is escaped twice, once for the message and once for C++: \\\" here is a
  // backslash and a quote in the output.
  EXPECT_EQ(Load(odd, &t), "Config File \"config\" Not Found in \"[" + dir_.path() +
                               "/a \\\"b\\\"\\\\c\\td\\x01]\"");
}

TEST_F(ConfigFileTest, UnopenableFileGivesTheSystemError) {
  // A socket passes the existence check and cannot be opened, for root as well.
  std::string path = dir_.path() + "/config.yaml";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address field is a short fixed array. The comparison is strict because strcpy also writes
  // the terminating zero; a long temporary path stops the test here instead of overrunning the
  // field.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, path.c_str());
  // Binding is what creates the socket file; nothing has to listen on it.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
  Tree t;
  // Opening a socket file fails with ENXIO on Linux. The expected text of the system error starts
  // in lower case.
  EXPECT_EQ(Load(dir_.path(), &t), "open " + path + ": no such device or address");
  close(fd);
}

TEST_F(ConfigFileTest, ParseFailureKeepsThePreviousTree) {
  dir_.Write("config.yaml", "a: 1\n");
  Tree t;
  // Must hold before going on: without a first tree in place, the last check would say nothing
  // about keeping it.
  ASSERT_EQ(Load(dir_.path(), &t), "(loaded)");
  dir_.Write("config.yaml", "a: [\n");
  EXPECT_EQ(Load(dir_.path(), &t).rfind("While parsing config: yaml: line 2: ", 0), 0u);
  EXPECT_EQ(t.GetInt64("a"), 1);
}

// ---- The one list of the settings against the three places that document them.

#ifndef EM_SOURCE_DIR
#define EM_SOURCE_DIR "."
#endif

// A set drops repeated keys, so its size falls below that of kSettings when a key is listed twice;
// the test relies on that.
std::set<std::string> ListedKeys() {
  std::set<std::string> keys;
  for (const config::Setting& s : config::kSettings) keys.emplace(s.key);
  return keys;
}

// Plain ASCII ranges, independent of the locale: bytes of other UTF-8 characters end a word.
bool KeyCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
}

// The words of `text` made of letters, digits and dots with a dot inside: the dotted keys.
void DottedWords(const std::string& text, std::set<std::string>* out) {
  // Takes the longest run of key characters at each position. In a line such as ".B nats.url", the
  // ".B" is dropped for its leading dot and "nats.url" is kept. A font escape written directly
  // before a key would stick to it, since its letters are key characters too.
  for (size_t i = 0; i < text.size();) {
    size_t end = i;
    while (end < text.size() && KeyCharacter(text[end])) ++end;
    std::string word = text.substr(i, end - i);
    while (!word.empty() && word.back() == '.') word.pop_back();
    // The search for a dot comes first and fails on an empty word, so front() is not reached
    // without a character to read.
    if (word.find('.') != std::string::npos && word.front() != '.') out->insert(word);
    // Steps over one separator when no word was found; without that the loop would stay at the
    // same position forever.
    i = end == i ? i + 1 : end;
  }
}

// README.md: the first column of the table under "## Configuration keys".
std::set<std::string> ReadmeKeys(const std::string& readme) {
  std::set<std::string> keys;
  std::istringstream in(readme);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    // Any other second-level heading ends the section. A "### " heading does not match this
    // prefix, so subsections remain inside.
    if (line.rfind("## ", 0) == 0) inside = line == "## Configuration keys";
    if (!inside || line.rfind("| `", 0) != 0) continue;
    // The key starts at position 3, after the bar, blank and backtick. In "| `nats.url` |" the
    // closing backtick is at 11, which gives the 8 characters of nats.url. Rows without a backtick
    // there, such as the table's header, were passed over above.
    size_t end = line.find('`', 3);
    if (end != std::string::npos) keys.insert(line.substr(3, end - 3));
  }
  return keys;
}

// The manual page: the dotted words of each tag (the line after .TP) of its CONFIGURATION section.
std::set<std::string> ManPageKeys(const std::string& page) {
  std::set<std::string> keys;
  std::istringstream in(page);
  bool inside = false, tag = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(".SH ", 0) == 0) inside = line == ".SH CONFIGURATION";
    if (inside && tag) DottedWords(line, &keys);
    // Set after the line has been used, so that it describes the previous line on the next pass.
    // The line has to be exactly ".TP"; with an argument behind it the tag is not read.
    tag = line == ".TP";
  }
  return keys;
}

// The example configuration: the keys it sets and those it shows commented out ("# key: value"
// with the key's indentation kept after the "# "), as dotted paths. A comment of prose is no key:
// a key is one word followed by a colon and nothing or a single value without blanks.
std::set<std::string> ExampleKeys(const std::string& yaml) {
  std::set<std::string> keys;
  // The chain of keys that enclose the current line, with indentation strictly increasing from
  // front to back.
  std::vector<std::pair<size_t, std::string>> path;  // indentation, key
  std::istringstream in(yaml);
  for (std::string line; std::getline(in, line);) {
    size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos) continue;
    std::string rest = line.substr(indent);
    if (rest[0] == '#') {
      rest = rest.substr(1);
      // Removes just one blank, the one belonging to "# "; further blanks are the key's own
      // indentation.
      if (!rest.empty() && rest[0] == ' ') rest = rest.substr(1);
      size_t more = rest.find_first_not_of(' ');
      if (more == std::string::npos) continue;
      // For "#   url: x" two blanks are left after the "# ", so the key counts as indented by 2
      // and falls under a parent at 0, as if it were not commented out.
      indent += more;
      rest = rest.substr(more);
    }
    size_t colon = rest.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    const std::string key = rest.substr(0, colon);
    std::string value = rest.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value = value.substr(1);
    bool word = true;
    // Dots are refused inside a single key, because they are what joins the parts of the full
    // path.
    for (char c : key) word &= KeyCharacter(c) && c != '.';
    // Tells prose from settings: "Note: see below" has a blank in its value and is skipped. The
    // same goes for a setting with a comment behind its value, so such remarks need a line of
    // their own.
    if (!word || value.find(' ') != std::string::npos) continue;
    while (!path.empty() && path.back().first >= indent) path.pop_back();
    // Keys at the same or a deeper indentation have just been removed, so what is left are the
    // parents. With nats at 0 and url at 2, a following key at 2 replaces url and stays under
    // nats.
    path.emplace_back(indent, key);
    std::string full;
    for (const auto& [_, k] : path) full += (full.empty() ? "" : ".") + k;
    // The key stays on the path as a parent but is not reported. A setting shown without any value
    // would therefore count as undocumented.
    if (value.empty()) continue;  // a mapping: its keys follow
    keys.insert(full);
  }
  return keys;
}

TEST(SettingsListTest, DocumentedKeysAreExactlyTheListedOnes) {
  const std::string root = EM_SOURCE_DIR;
  const std::set<std::string> listed = ListedKeys();
  EXPECT_EQ(listed.size(), std::size(config::kSettings)) << "a key listed twice";
  const struct {
    const char* file;
    // Each place has its own reader, all with the same signature, so another document needs only a
    // reader and a row.
    std::set<std::string> (*keys)(const std::string&);
  } places[] = {
      {"README.md", ReadmeKeys},
      {"packaging/equipment-monitoring.1", ManPageKeys},
      {"contrib/config.yaml", ExampleKeys},
  };
  for (const auto& place : places) {
    const std::string text = testing_support::ReadFile(root + "/" + place.file);
    // Stops on an empty text, which would otherwise report every listed key as missing; a wrong
    // source directory is then easy to recognise.
    ASSERT_FALSE(text.empty()) << place.file;
    const std::set<std::string> documented = place.keys(text);
    for (const auto& key : listed)
      EXPECT_EQ(documented.count(key), 1u) << place.file << " does not name " << key;
    // The opposite direction: a key removed from the list or misspelt in a document is found here,
    // and the loop above finds one that was never documented.
    for (const auto& key : documented)
      EXPECT_EQ(listed.count(key), 1u)
          << place.file << " names " << key << ", which src/config/settings.h does not list";
  }
}

TEST(SettingsListTest, CountsHaveTheirLargestValue) {
  // Checks both ways at once: a count must have a limit above zero, and a setting of another kind
  // must not have one.
  for (const config::Setting& s : config::kSettings)
    EXPECT_EQ(s.kind == config::SettingKind::kCount, s.most > 0) << s.key;
  EXPECT_EQ(config::Listed("datasource.connections").most, 64u);
  EXPECT_EQ(config::Listed("nats.maxInFlight").most, 1024u);
}

}  // namespace

// The inline password is forgotten by the tree once the database stage has taken it: the value,
// written as text or as a number, and any alias of it read as empty; the rest stays.
TEST(ConfigForgetTest, SecretLeavesTheTree) {
  // The third value carries an anchor that "other" refers to, so the secret can be reached by two
  // paths; in the first two cases "other" is an unrelated text that has to survive.
  for (const std::string value : {"\"s3cret\"", "123456", "&p s3cret"}) {
    config::Tree tree;
    std::string err;
    ASSERT_TRUE(config::Tree::Parse(
        "datasource:\n  password: " + value +
            "\n  username: em\nother: " + (value.starts_with('&') ? "*p" : "x") + "\n",
        &tree, &err))
        << err;
    tree.Forget("datasource.password");
    EXPECT_EQ(tree.GetString("datasource.password"), "") << value;
    // The number lookup is checked too, since 123456 is held as a number and could remain readable
    // there after the text was emptied.
    EXPECT_EQ(tree.GetInt64("datasource.password"), 0) << value;
    EXPECT_EQ(tree.GetString("datasource.username"), "em");
    EXPECT_EQ(tree.GetString("other"), value.starts_with('&') ? "" : "x") << value;
  }
}
