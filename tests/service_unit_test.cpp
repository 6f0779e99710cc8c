// Unit tests of the monitoring run's pure helpers: date-time texts, saturating arithmetic, probe
// ids, number formatting and the texts the run prints and sends.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "service/dateTime.h"
#include "service/numbers.h"
#include "service/shard.h"
#include "service/texts.h"
#include "support/process.h"

namespace {

using namespace service;

// The two limits are not mirror images: -kMax is kMin + 1, while -kMin does not fit in 64 bits.
// Several cases below turn on that difference of one.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(DateTimeTest, ParseAndFormatRoundTrip) {
  // The table touches both kinds of century year: 2000 has a 29 February, 1900 goes from 28
  // February straight to 1 March. Year 0000 lies before the origin of the count, so its seconds
  // are negative.
  const char* texts[] = {"0001-01-01 00:00:00", "2023-05-01 08:00:00", "2024-02-29 23:59:59",
                         "2000-02-29 12:00:00", "1970-01-01 00:00:00", "9999-12-31 23:59:59",
                         "0000-01-01 00:00:00", "1900-03-01 00:00:00"};
  for (const char* text : texts) {
    // -1 is also the valid count of 0000-12-31 23:59:59, so success is told by the return value
    // and not by the number.
    int64_t secs = -1;
    ASSERT_TRUE(ParseDateTime(text, &secs)) << text;
    EXPECT_EQ(FormatDateTime(secs), text);
  }
  int64_t secs = -1;
  ASSERT_TRUE(ParseDateTime("0001-01-01 00:00:00", &secs));
  EXPECT_EQ(secs, kFirstDateTime);
  ASSERT_TRUE(ParseDateTime("9999-12-31 23:59:59", &secs));
  EXPECT_EQ(secs, kLastDateTime);
  // 1970-01-01 is 719162 days after 0001-01-01.
  ASSERT_TRUE(ParseDateTime("1970-01-01 00:00:01", &secs));
  // The product needs 64 bits: 719162 * 86400 is 62135596800, far beyond a 32-bit int.
  EXPECT_EQ(secs, int64_t{719162} * 86400 + 1);
}

TEST(DateTimeTest, LengthsIgnoreTimeZonesAndFractions) {
  struct Case {
    const char* start;
    const char* end;
    int64_t seconds;
  } cases[] = {
      {"2023-05-01 08:00:00", "2023-05-01 10:30:00", 9000},
      // A daylight-saving change in many zones: the zone-less length is still two hours.
      {"2023-03-12 01:30:00", "2023-03-12 03:30:00", 7200},
      {"2023-05-01 08:00:00.999", "2023-05-01 08:00:01.000001", 1},
      {"2023-12-31 23:59:59", "2024-01-01 00:00:00", 1},
      {"2023-02-28 00:00:00", "2023-03-01 00:00:00", 86400},
      {"2024-02-28 00:00:00", "2024-03-01 00:00:00", 2 * 86400},
  };
  // Fractions are cut off before the subtraction: 08:00:00.999 to 08:00:01.000001 counts as 1
  // second although about a millisecond passes. A text that fails to parse would count as 0 here,
  // so it shows up as a wildly wrong length and not as an error.
  for (const auto& c : cases)
    EXPECT_EQ(DateTimeOrYearOne(c.end) - DateTimeOrYearOne(c.start), c.seconds) << c.start;
}

// The shape is fixed: full-width digit fields, one space in the middle, nothing around the text,
// and at least one digit after a decimal point. "+023" has the right width but a sign is no digit.
// The date must exist in the calendar, and hour 24, minute 60 and second 60 are refused.
TEST(DateTimeTest, UnreadableTextsCountAsYearOne) {
  const char* texts[] = {"",
                         "2023-05-01",
                         "2023-05-01T08:00:00",
                         "2023-05-01 08:00",
                         "2023-5-01 08:00:00",
                         "2023-05-01 8:00:00",
                         "2023-05-01 08:00:00 ",
                         " 2023-05-01 08:00:00",
                         "2023-05-01 08:00:00.",
                         "2023-05-01 08:00:00.5x",
                         "2023-05-01 08:00:00,5",
                         "2023-02-29 00:00:00",
                         "2023-02-30 10:00:00",
                         "2023-04-31 00:00:00",
                         "2023-13-01 00:00:00",
                         "2023-00-10 00:00:00",
                         "2023-05-00 00:00:00",
                         "2023-05-01 24:00:00",
                         "2023-05-01 23:60:00",
                         "2023-05-01 23:59:60",
                         "0000-00-00 00:00:00",
                         "+023-05-01 08:00:00"};
  for (const char* text : texts) {
    // 42 is a marker: a failed parse must leave the caller's variable as it was.
    int64_t secs = 42;
    EXPECT_FALSE(ParseDateTime(text, &secs)) << text;
    EXPECT_EQ(secs, 42) << text;
    // 0 is also the result for a readable "0001-01-01 00:00:00", so a caller that must tell the
    // two apart needs ParseDateTime.
    EXPECT_EQ(DateTimeOrYearOne(text), 0) << text;
  }
  EXPECT_EQ(FormatDateTime(0), "0001-01-01 00:00:00");
}

TEST(DateTimeTest, FormatClampsOutOfRangeSeconds) {
  EXPECT_EQ(FormatDateTime(kMax), "9999-12-31 23:59:59");
  // The lower clamp is the start of year 0000, not year one; -1 is therefore in range and gives
  // the last second of year 0000. LocalDateTime, tested below, stops at year one instead.
  EXPECT_EQ(FormatDateTime(kMin), "0000-01-01 00:00:00");
  EXPECT_EQ(FormatDateTime(-1), "0000-12-31 23:59:59");
}

TEST(LocalDateTimeTest, WritesTheLocalWallClockAndClamps) {
  // 2023-05-01 00:00:00 UTC.
  const int64_t t = 1682899200;
  testing_support::ScopedEnv zone("TZ", "UTC");
  // The zone changes within one process, so LocalDateTime has to follow TZ from call to call; a
  // zone read once and kept would fail the later lines.
  auto Zone = [&](const char* tz) { zone.Set(tz); };
  EXPECT_EQ(LocalDateTime(t), "2023-05-01 00:00:00");
  EXPECT_EQ(LocalDateTime(t - 24 * 3600), "2023-04-30 00:00:00");
  Zone("Asia/Shanghai");
  EXPECT_EQ(LocalDateTime(t), "2023-05-01 08:00:00");
  Zone("America/New_York");
  // New York is on summer time at this instant, four hours behind UTC, which also moves the date
  // back a day.
  EXPECT_EQ(LocalDateTime(t), "2023-04-30 20:00:00");
  // Far outside the calendar, both ways, and at the very limits of the integer.
  for (const char* tz : {"UTC", "Asia/Shanghai", "America/New_York"}) {
    Zone(tz);
    EXPECT_EQ(LocalDateTime(kMin), "0001-01-01 00:00:00") << tz;
    EXPECT_EQ(LocalDateTime(kMax), "9999-12-31 23:59:59") << tz;
    // 3000 * 365 days back lands before year one, and 8000 * 366 days ahead lands past 9999. These
    // clamp like the integer limits but are ordinary values, so checking for the limits alone is
    // not enough. The int64_t factor keeps the product out of int arithmetic.
    EXPECT_EQ(LocalDateTime(t - int64_t{3000} * 365 * 86400), "0001-01-01 00:00:00") << tz;
    EXPECT_EQ(LocalDateTime(t + int64_t{8000} * 366 * 86400), "9999-12-31 23:59:59") << tz;
  }
}

TEST(SaturatingTest, ClampsAtTheLimits) {
  EXPECT_EQ(SaturatingSub(kMax, -1), kMax);
  // Exact, not clamped: -1 - kMax is kMin itself. Starting from -2, as below, is one too low and
  // does clamp.
  EXPECT_EQ(SaturatingSub(-1, kMax), kMin);
  EXPECT_EQ(SaturatingSub(2, -3), 5);
  EXPECT_EQ(SaturatingSub(kMin, 1), kMin);
  EXPECT_EQ(SaturatingSub(0, kMin), kMax);
  EXPECT_EQ(SaturatingSub(-2, kMax), kMin);
  EXPECT_EQ(SaturatingSub(5, 7), -2);
  EXPECT_EQ(SaturatingMul(kMax, 3600), kMax);
  EXPECT_EQ(SaturatingMul(kMin, 3600), kMin);
  EXPECT_EQ(SaturatingMul(-kMax, 3600), kMin);
  // The true product is kMax + 1, so even a factor of -1 can overflow.
  EXPECT_EQ(SaturatingMul(kMin, -1), kMax);
  EXPECT_EQ(SaturatingMul(24, 3600), 86400);
  EXPECT_EQ(SaturatingMul(-5, 3600), -18000);
  // The one quotient of two 64-bit integers that overflows; a plain division here is undefined
  // behaviour. Otherwise division cuts towards zero, so -7 / 2 is -3.
  EXPECT_EQ(SaturatingDiv(kMin, -1), kMax);
  EXPECT_EQ(SaturatingDiv(-7, 2), -3);
  EXPECT_EQ(SaturatingDiv(86400, 300), 288);
  EXPECT_EQ(SaturatingDiv(kMax, kMin), 0);
}

TEST(SensorIdTest, ReadsSignedDecimalOrZero) {
  struct Case {
    const char* text;
    int64_t id;
  } cases[] = {
      {"3", 3},
      {"+3", 3},
      {"-3", -3},
      {"007", 7},
      {"abc", 0},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {" 3", 0},
      {"3 ", 0},
      {"3.0", 0},
      {"0x10", 0},
      {"1_000", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"99999999999999999999999", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"-99999999999999999999999", kMin},
      {"99999999999999999999999x", 0},
  };
  // The whole text is judged before its size: twenty-odd nines give kMax, but the same digits with
  // an "x" behind them give 0. The limits are uneven, so 9223372036854775808 clamps while its
  // negative is exactly kMin. A result of 0 does not tell an unreadable id from a real "0".
  for (const auto& c : cases) EXPECT_EQ(ParseSensorId(c.text), c.id) << c.text;
}

TEST(FixedTest, RoundsTheBinaryValueToTwoPlaces) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {2.01, "2.01"},
      {25.01 - 23.0, "2.01"},
      {0.125, "0.12"},  // exactly representable: ties go to even
      {0.375, "0.38"},
      {2.675, "2.67"},  // the binary value lies below 2.675
      {-0.001, "-0.00"},
      {0, "0.00"},
      {-3.5, "-3.50"},
      {1e15, "1000000000000000.00"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  // Both exact ties go to the even digit: 0.125 lies between 0.12 and 0.13 and gives 0.12, 0.375
  // gives 0.38. A negative value that rounds to zero keeps its sign, and infinity carries an
  // explicit plus.
  for (const auto& c : cases) EXPECT_EQ(FormatFixed2(c.v), c.text) << c.v;
  std::string big = FormatFixed2(std::numeric_limits<double>::max());
  // The largest double has 309 digits before the point, and ".00" adds three, so the text must not
  // be cut to a small fixed buffer. The negative one below has a minus sign more.
  EXPECT_EQ(big.size(), 309u + 3u);
  EXPECT_EQ(big.substr(0, 6), "179769");
  EXPECT_EQ(big.substr(big.size() - 3), ".00");
  EXPECT_EQ(FormatFixed2(-std::numeric_limits<double>::max()).size(), 309u + 4u);
}

TEST(TextsTest, Messages) {
  EXPECT_EQ(GapMessage("A01", 3, "2023-05-01 10:27:00", "2023-05-01 10:30:00", 120, 60, 2),
            "设备[A01]探头[3]   [2023-05-01 10:27:00~2023-05-01 10:30:00]超出保存时间范围 [120] "
            "上传时间间隔[60]，缺少数据[2]条");
  // The serial holds format directives and must come out unchanged, so it may not be used as a
  // format string. The numbers are printed as given, negative ones too.
  EXPECT_EQ(GapMessage("%s%d", kMin, "a", "b", -5, -1, 5),
            "设备[%s%d]探头[-9223372036854775808]   [a~b]超出保存时间范围 [-5] "
            "上传时间间隔[-1]，缺少数据[5]条");
  EXPECT_EQ(TemperatureMessage("A01", 0, "t1", "t2", 2.01),
            "设备[A01]探头[0]   [t1~t2]超出温度变化范围，变化差值[2.01]");
  EXPECT_EQ(HumidityMessage("A01", -4, "t1", "t2", 5.5),
            "设备[A01]探头[-4]   [t1~t2]超出湿度变化范围，变化差值[5.50]");
}

TEST(TextsTest, DeviceListing) {
  EXPECT_EQ(RenderDevices({}), "[]");
  Device a{"A01", "Room-1", 60, {{"3", "probe-3"}}, {}};
  EXPECT_EQ(RenderDevices({a}), "[{A01 Room-1 60 [[3 probe-3]] []}]");
  Device b{"B02",
           "",
           -1,
           {{"1", "x"}, {"2", ""}},
           {{"2023-05-01 08:00:00", "2023-05-01 10:30:00"}, {"s", "e"}}};
  // Fields are parted by one space and not quoted, so an empty name leaves two spaces in a row and
  // an empty probe name leaves "[2 ]".
  EXPECT_EQ(RenderDevices({a, b}),
            "[{A01 Room-1 60 [[3 probe-3]] []} {B02  -1 [[1 x] [2 ]] [[2023-05-01 08:00:00 "
            "2023-05-01 10:30:00] [s e]]}]");
}

TEST(TextsTest, PrintedStatementHasItsValuesInPlace) {
  std::string printed = PrintedDataQuery("A01", "3", "2023-05-01 08:00:00", "2023-05-01 10:30:00");
  EXPECT_EQ(printed,
            "select t_t,t_rh,date_format(t_time,'%Y-%m-%d %H:%i:%s') as t_time_text from "
            "`z_device_data_A01` where t_id = '3' and t_time between '2023-05-01 08:00:00' and "
            "'2023-05-01 10:30:00' order by t_time desc");
  // A quote inside a value is doubled, which keeps the value one SQL literal.
  EXPECT_NE(PrintedDataQuery("A01", "it's", "a", "b").find("t_id = 'it''s'"), std::string::npos);
}

// What the run prints is the statement it runs: the prepared form with each parameter, in order,
// written in place as a quoted text.
TEST(TextsTest, PrintedStatementIsTheStatementRun) {
  // Each serial after the first holds a character that means something in SQL: a backtick, a quote
  // and a parameter mark.
  const char* serials[] = {"A01", "a`b", "it's", "?"};
  for (const char* serial : serials) {
    const std::string values[] = {"3", "2023-05-01 08:00:00", "2023-05-01 10:30:00"};
    std::string prepared = DataQuery(serial), filled;
    size_t next = 0;
    // The table name is quoted, so a "?" in it is no parameter.
    const size_t where = prepared.find(" where ");
    ASSERT_NE(where, std::string::npos) << prepared;
    for (size_t i = 0; i < prepared.size(); ++i) {
      // Marks beyond the three values stay as "?" and make the final comparison fail; too few
      // marks are caught by the count of values used.
      if (prepared[i] == '?' && i > where && next < std::size(values))
        filled += "'" + values[next++] + "'";
      else
        filled += prepared[i];
    }
    EXPECT_EQ(next, std::size(values)) << prepared;
    EXPECT_EQ(filled, PrintedDataQuery(serial, values[0], values[1], values[2])) << serial;
  }
}

// The published FNV-1a 64 test vectors, and a serial's bytes taken as they are (UTF-8 here).
TEST(ShardTest, Fnv1a64) {
  // With no bytes to mix in, the hash is its starting value. Serials are assigned to parts by this
  // hash, so a change to it would move devices between parts.
  EXPECT_EQ(Fnv1a64(""), 0xcbf29ce484222325u);
  EXPECT_EQ(Fnv1a64("a"), 0xaf63dc4c8601ec8cu);
  EXPECT_EQ(Fnv1a64("foobar"), 0x85944171f73967e8u);
  EXPECT_EQ(Fnv1a64("设备"), 17632603859215552827u);
}

TEST(ShardTest, ParseShard) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t index, count;
  } cases[] = {
      {"1/1", true, 0, 1},
      {"1/4", true, 0, 4},
      {"4/4", true, 3, 4},
      {"07/10", true, 6, 10},
      {"18446744073709551615/18446744073709551615", true, 18446744073709551614u,
       18446744073709551615u},
      {"0/4", false, 0, 0},
      {"5/4", false, 0, 0},
      {"1/0", false, 0, 0},
      {"0/0", false, 0, 0},
      {"a/b", false, 0, 0},
      {"1/2/3", false, 0, 0},
      {"1", false, 0, 0},
      {"", false, 0, 0},
      {"/", false, 0, 0},
      {"1/", false, 0, 0},
      {"/4", false, 0, 0},
      {"-1/4", false, 0, 0},
      {"+1/4", false, 0, 0},
      {" 1/4", false, 0, 0},
      {"1/4 ", false, 0, 0},
      {"1 /4", false, 0, 0},
      {"1.0/4", false, 0, 0},
      {"1/18446744073709551616", false, 0, 0},
  };
  // The text counts parts from 1 and the index from 0, so "4/4" gives index 3. Unlike a probe id,
  // a number too large for 64 bits is refused, not clamped. The contents of the Shard are checked
  // only on success.
  for (const auto& c : cases) {
    Shard s{99, 99};
    EXPECT_EQ(ParseShard(c.text, &s), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(s.index, c.index) << c.text;
      EXPECT_EQ(s.count, c.count) << c.text;
    }
  }
}

// n parts cover every serial exactly once, and the part is the hash modulo n.
TEST(ShardTest, PartsCoverEachSerialOnce) {
  // The length is passed because a plain C string would end at the first zero byte. The three
  // bytes are a zero, "x" and the literal's own terminator.
  const std::string serials[] = {"", "S0", "S1", "A-1`'x", "设备", std::string("\0x", 3)};
  for (const std::string& sn : serials) {
    // A default Shard takes in every one of these serials, as a run without splitting needs.
    EXPECT_TRUE(InShard(Shard{}, sn));
    for (uint64_t n : {1u, 2u, 3u, 7u}) {
      int parts = 0;
      for (uint64_t k = 0; k < n; ++k) {
        if (InShard(Shard{k, n}, sn)) {
          ++parts;
          // For example, the hash of the empty serial is odd, so with n = 2 it belongs to index 1.
          EXPECT_EQ(Fnv1a64(sn) % n, k) << sn;
        }
      }
      EXPECT_EQ(parts, 1) << sn << " in " << n << " parts";
    }
  }
}

}  // namespace
