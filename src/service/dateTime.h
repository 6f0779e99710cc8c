#pragma once

// Date-time texts of the monitoring run: the zone-less form 2023-05-01 08:00:00 used in queries,
// messages and console lines, and its conversion to whole seconds for the window lengths and the
// gaps between readings. DateFormat and FormatTm are inline, so the programs beside the job
// write the same texts by including this header alone.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace service {

// The layout of every date-time text, e.g. 2023-05-01 08:00:00 (no time zone), as a strftime
// format.
inline constexpr const char* DateFormat = "%Y-%m-%d %H:%M:%S";

// The calendar fields of `tm` in DateFormat. The year has at least four digits: strftime writes
// the years 0 to 999 with fewer, and the layout has four.
inline std::string FormatTm(const struct tm& tm) {
  char buf[48];
  std::string out(buf, std::strftime(buf, sizeof buf, DateFormat, &tm));
  int64_t year = static_cast<int64_t>(tm.tm_year) + 1900;
  if (year >= 0 && year < 1000) out.insert(0, 4 - std::to_string(year).size(), '0');
  return out;
}

// Seconds of 0001-01-01 00:00:00 and of 9999-12-31 23:59:59 on the zone-less scale used by
// ParseDateTime (midnight of 1 January of year 1 is 0).
inline constexpr int64_t kFirstDateTime = 0;
inline constexpr int64_t kLastDateTime = 315537897599;

// Reads "YYYY-MM-DD hh:mm:ss", optionally followed by "." and digits of a fraction of a second
// (accepted and dropped), as a calendar date-time without a time zone. Years 0000 to 9999; the
// date and time must exist on the proleptic Gregorian calendar (no 30 February, no 24:00:00).
// On success *secs holds the seconds counted from 0001-01-01 00:00:00.
bool ParseDateTime(std::string_view text, int64_t* secs);

// The seconds of `text`, or those of 0001-01-01 00:00:00 (0) when it cannot be read.
int64_t DateTimeOrYearOne(std::string_view text);

// The date-time text of seconds counted from 0001-01-01 00:00:00; values outside years
// 0000..9999 are written as the nearest end of that range.
std::string FormatDateTime(int64_t secs);

// The local wall-clock text of a point in time given as seconds since the Unix epoch, in the
// process's time zone. A point before year 1 or after year 9999 (or beyond what the system
// calendar can represent) is written as 0001-01-01 00:00:00 or 9999-12-31 23:59:59.
std::string LocalDateTime(int64_t unixSeconds);

}  // namespace service
