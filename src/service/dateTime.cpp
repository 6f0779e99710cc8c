/*
 * Converts between date-time text and a count of seconds from 0001-01-01 00:00:00, without regard
 * to time zones, and writes Unix times as local text. Parsing checks the fields and passes them
 * through SecondsOf to DaysFromCivil; formatting goes back through CivilFromDays. Both day
 * routines count from 1970-01-01, and kYearOneDays shifts between that origin and year one.
 */
#include "service/dateTime.h"

namespace service {
namespace {

// Days from 1970-01-01 to y-m-d on the proleptic Gregorian calendar (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March here, so January and February belong to the year before and a
  // leap day comes last.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day within the March-based year: 1 March gives 0, 1 January gives (153 * 10 + 2) / 5 = 306.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, int64_t* m, int64_t* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing: the last day of an era, 146096, gives (146096 - 100 +
  // 4 - 1) / 365 = 399, where a plain division would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yoe + era * 400 + (*m <= 2);
}

const int64_t kYearOneDays = DaysFromCivil(1, 1, 1);

int64_t SecondsOf(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi, int64_t s) {
  return (DaysFromCivil(y, mo, d) - kYearOneDays) * 86400 + h * 3600 + mi * 60 + s;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int64_t DaysInMonth(int64_t y, int64_t m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` decimal digits at text[*pos].
bool Digits(std::string_view text, size_t* pos, size_t n, int64_t* out) {
  if (text.size() < *pos + n) return false;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = text[*pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *pos += n;
  *out = v;
  return true;
}

bool Literal(std::string_view text, size_t* pos, char c) {
  if (*pos >= text.size() || text[*pos] != c) return false;
  ++*pos;
  return true;
}

// The text of a date-time within years 0 to 9999.
std::string Format(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi, int64_t s) {
  struct tm tm {};
  tm.tm_year = static_cast<int>(y - 1900);
  tm.tm_mon = static_cast<int>(mo - 1);
  tm.tm_mday = static_cast<int>(d);
  tm.tm_hour = static_cast<int>(h);
  tm.tm_min = static_cast<int>(mi);
  tm.tm_sec = static_cast<int>(s);
  return FormatTm(tm);
}

// Equals -31622400, as year 0 counts as a leap year of 366 days. Must stay after kYearOneDays,
// which SecondsOf reads, because these constants are initialised in file order.
const int64_t kYearZero = SecondsOf(0, 1, 1, 0, 0, 0);

}  // namespace

bool ParseDateTime(std::string_view text, int64_t* secs) {
  size_t pos = 0;
  int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!Digits(text, &pos, 4, &y) || !Literal(text, &pos, '-') || !Digits(text, &pos, 2, &mo) ||
      !Literal(text, &pos, '-') || !Digits(text, &pos, 2, &d) || !Literal(text, &pos, ' ') ||
      !Digits(text, &pos, 2, &h) || !Literal(text, &pos, ':') || !Digits(text, &pos, 2, &mi) ||
      !Literal(text, &pos, ':') || !Digits(text, &pos, 2, &s))
    return false;
  if (pos < text.size()) {
    // A fraction of a second: accepted, not counted.
    if (text[pos] != '.' || pos + 1 == text.size()) return false;
    for (++pos; pos < text.size(); ++pos)
      if (text[pos] < '0' || text[pos] > '9') return false;
  }
  // The month is tested before the day because DaysInMonth indexes its table with it. *secs is
  // left unchanged on every refusal.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h > 23 || mi > 59 || s > 59)
    return false;
  *secs = SecondsOf(y, mo, d, h, mi, s);
  return true;
}

int64_t DateTimeOrYearOne(std::string_view text) {
  int64_t secs = kFirstDateTime;
  if (!ParseDateTime(text, &secs)) secs = kFirstDateTime;
  return secs;
}

std::string FormatDateTime(int64_t secs) {
  if (secs < kYearZero) secs = kYearZero;
  if (secs > kLastDateTime) secs = kLastDateTime;
  // Floor division, so that the seconds of year 0 (negative) land on the right day.
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  // For secs = -1, days is -1 and rest is 86399, which gives 23:59:59 on 31 December of year 0.
  int64_t rest = secs - days * 86400;
  int64_t y = 0, m = 0, d = 0;
  CivilFromDays(days + kYearOneDays, &y, &m, &d);
  return Format(y, m, d, rest / 3600, rest / 60 % 60, rest % 60);
}

std::string LocalDateTime(int64_t unixSeconds) {
  static const char kFirst[] = "0001-01-01 00:00:00";
  static const char kLast[] = "9999-12-31 23:59:59";
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  // Fails when the year does not fit tm_year; the sign then tells which end of the range to
  // return.
  if (localtime_r(&t, &tm) == nullptr) return unixSeconds < 0 ? kFirst : kLast;
  // Widened before 1900 is added, since a tm_year near the int limit would overflow.
  int64_t year = static_cast<int64_t>(tm.tm_year) + 1900;
  if (year < 1) return kFirst;
  if (year > 9999) return kLast;
  if (tm.tm_sec > 59) tm.tm_sec = 59;  // a leap second
  return FormatTm(tm);
}

}  // namespace service
