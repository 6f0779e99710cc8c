/*
 * Builds the console lines that a run should print and compares them with those it did print. The
 * builders return plain text, in which a caller may put kDateTime or kClientError for a part it
 * can't know. ExpectLines() splits the output and gives each pair of lines to LineMatches(), which
 * resolves those placeholders. WarningOutcomes() and WithoutDateTimes() start from real output
 * instead and bring it into a form that tests can compare.
 */
#include "support/lines.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/process.h"
#include "support/servers.h"

namespace testing_support {

const std::string kDateTime = "<date-time>";
const std::string kClientError = "<client error>";

namespace {

// Looks at the shape of the first 19 characters only: a month of 99 passes, and what follows them
// is left to the caller.
bool IsDateTime(std::string_view s) {
  static constexpr std::string_view kForm = "dddd-dd-dd dd:dd:dd";
  if (s.size() < kForm.size()) return false;
  for (size_t i = 0; i < kForm.size(); ++i) {
    const char c = s[i];
    if (kForm[i] == 'd' ? (c < '0' || c > '9') : c != kForm[i]) return false;
  }
  return true;
}

}  // namespace

bool LineMatches(std::string_view actual, std::string_view expected) {
  // The literal text up to the first placeholder must match as it stands.
  size_t next = expected.size();
  // find() gives npos for an absent placeholder, which min() discards. With none at all, next
  // stays the full length and the two lines must be equal.
  for (const std::string& p : {kDateTime, kClientError}) next = std::min(next, expected.find(p));
  if (actual.substr(0, next) != expected.substr(0, next)) return false;
  // The prefixes were equal, so actual has at least next characters to remove.
  actual.remove_prefix(next);
  expected.remove_prefix(next);
  if (expected.empty()) return actual.empty();
  // IsDateTime() has to come first: it ensures the 19 characters that substr() skips, and substr()
  // throws when its start lies past the end.
  if (expected.starts_with(kDateTime))
    return IsDateTime(actual) && LineMatches(actual.substr(19), expected.substr(kDateTime.size()));
  // A client error: the shortest non-empty text after which the rest matches.
  if (actual.empty() || actual.starts_with("Error ")) return false;
  const std::string_view rest = expected.substr(kClientError.size());
  // Tries each length and matches the rest recursively. For the expected "<client error> x" and
  // the actual "a x x", taking "a" leaves " x x", which fails; taking "a x" leaves " x", which
  // matches.
  for (size_t n = 1; n <= actual.size(); ++n)
    if (LineMatches(actual.substr(n), rest)) return true;
  return false;
}

void ExpectLines(const std::string& out, const std::vector<std::string>& expected) {
  const std::vector<std::string> lines = Lines(out);
  for (size_t i = 0; i < std::max(lines.size(), expected.size()); ++i) {
    const std::string got = i < lines.size() ? lines[i] : "<no line>";
    const std::string want = i < expected.size() ? expected[i] : "<no line>";
    // Without the two index checks, an expected kClientError would match the "<no line>" that
    // stands in for a missing line.
    EXPECT_TRUE(i < lines.size() && i < expected.size() && LineMatches(got, want))
        << "line " << i << "\n  actual:   " << got << "\n  expected: " << want;
  }
}

const std::vector<std::string> kStartupLines = {"============Nats init============", "nats OK！"};
std::vector<std::string> AfterStartup(const std::vector<std::string>& rest) {
  std::vector<std::string> lines = kStartupLines;
  lines.insert(lines.end(), rest.begin(), rest.end());
  return lines;
}

const std::string kUnsetSaveTime = "设备保存时间未设置！";

std::string Header(const std::string& sn, const std::string& id, const std::string& start,
                   const std::string& end) {
  return "设备sn： " + sn + " - " + id + "  任务时间： " + start + " " + end;
}

std::string Summary(const std::string& sn, int64_t count, int64_t expected, int64_t save) {
  return "查询得到设备 " + sn + " 数据： " + std::to_string(count) + " 最少条数： " +
         std::to_string(expected) + " 条\t设备保存时间： " + std::to_string(save);
}

std::string Statement(const std::string& sn, const std::string& id, const std::string& start,
                      const std::string& end) {
  return "select t_t,t_rh,date_format(t_time,'%Y-%m-%d %H:%i:%s') as t_time_text from " +
         DataTableSql(sn) + " where t_id = '" + id + "' and t_time between '" + start + "' and '" +
         end + "' order by t_time desc";
}

std::string NoDataTable(const std::string& db, const std::string& sn) {
  return "SOL查询错误！\t Error 1146 (42S02): Table '" + db + ".z_device_data_" + sn +
         "' doesn't exist";
}

namespace {

std::string Head(const std::string& sn, const std::string& id, const std::string& t1,
                 const std::string& t2) {
  return "设备[" + sn + "]探头[" + id + "]   [" + t1 + "~" + t2 + "]";
}

}  // namespace

std::string GapWarning(const std::string& sn, const std::string& id, const std::string& t1,
                       const std::string& t2, int64_t gap, int64_t save, int64_t missing) {
  return Head(sn, id, t1, t2) + "超出保存时间范围 [" + std::to_string(gap) + "] 上传时间间隔[" +
         std::to_string(save) + "]，缺少数据[" + std::to_string(missing) + "]条";
}

std::string TemperatureWarning(const std::string& sn, const std::string& id, const std::string& t1,
                               const std::string& t2, const std::string& diff) {
  return Head(sn, id, t1, t2) + "超出温度变化范围，变化差值[" + diff + "]";
}

std::string HumidityWarning(const std::string& sn, const std::string& id, const std::string& t1,
                            const std::string& t2, const std::string& diff) {
  return Head(sn, id, t1, t2) + "超出湿度变化范围，变化差值[" + diff + "]";
}

void AppendWarning(std::vector<std::string>* lines, const std::string& sn, const std::string& name,
                   const std::string& text, const std::string& outcome) {
  // The outcome goes first, which is the order WarningOutcomes() expects in real output.
  lines->push_back(outcome);
  lines->push_back(sn + " " + name + " " + text);
}

std::vector<std::pair<std::string, std::string>> WarningOutcomes(const std::string& out,
                                                                 const std::string& prefix) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto lines = Lines(out);
  for (size_t i = 0; i < lines.size(); ++i) {
    // rfind() with position 0 can match only at the start of the line, so this is a prefix test.
    const bool outcome =
        lines[i].rfind("AddWarning : ", 0) == 0 || lines[i].rfind("nats: ", 0) == 0;
    if (outcome) {
      EXPECT_TRUE(i + 1 < lines.size() && lines[i + 1].rfind(prefix, 0) == 0)
          << "outcome without its warning line at line " << i;
      // EXPECT_TRUE records a failure and goes on, so an outcome on the last line still yields a
      // pair, with an empty second text.
      pairs.emplace_back(lines[i], i + 1 < lines.size() ? lines[i + 1] : "");
      // Steps over the line just paired, which would otherwise be reported as a warning without an
      // outcome.
      ++i;
    } else {
      EXPECT_NE(lines[i].rfind(prefix, 0), 0u)
          << "warning line without an outcome at line " << i << ": " << lines[i];
    }
  }
  return pairs;
}

std::string WithoutDateTimes(const std::string& out) {
  static const std::string kShape = "dddd-dd-dd dd:dd:dd";
  auto at = [&](size_t i) {
    if (i + kShape.size() > out.size()) return false;
    for (size_t k = 0; k < kShape.size(); ++k) {
      const char c = out[i + k];
      if (kShape[k] == 'd' ? (c < '0' || c > '9') : c != kShape[k]) return false;
    }
    return true;
  };
  std::string result;
  for (size_t i = 0; i < out.size();) {
    // The scan moves one character at a time until a whole date-time fits, so "12024-01-01
    // 00:00:00" becomes "1<t>".
    if (at(i)) {
      result += "<t>";
      i += kShape.size();
    } else {
      result += out[i++];
    }
  }
  return result;
}

}  // namespace testing_support
