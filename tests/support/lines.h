#pragma once

// Expected console lines of the job: builders for the lines it prints, written out independently
// of the job's code, and one comparison with one set of placeholders for what a test cannot know
// in advance.

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

// Records what a test measured (times, counts) as the property "figures" of the running test, in
// its JUnit report, instead of printing it among the test output.
template <typename... Parts>
void RecordFigures(const Parts&... parts) {
  std::ostringstream text;
  (text << ... << parts);
  ::testing::Test::RecordProperty("figures", text.str());
}

// Placeholders in an expected line. Every other text, "<nil>" included, stands for itself.
//   kDateTime     one date-time text "YYYY-MM-DD hh:mm:ss" (the run's own clock)
//   kClientError  the client library's own text of a failure to reach a server: any non-empty
//                 text that is not a server's error ("Error ..."). Its wording varies between
//                 attempts (a refused connection is reported with errno 111 or 115).
extern const std::string kDateTime;
extern const std::string kClientError;

// Whether `actual` is `expected` with each placeholder standing for a text of its kind.
bool LineMatches(std::string_view actual, std::string_view expected);

// `text` with every date-time text "YYYY-MM-DD hh:mm:ss" in it written as "<t>", for comparing
// the output of two runs made at different times.
std::string WithoutDateTimes(const std::string& text);

// Compares the lines of `out` one by one with `expected` (a missing or extra line fails too).
void ExpectLines(const std::string& out, const std::vector<std::string>& expected);

// The start-up banner and the bus's success line that begin every complete run.
extern const std::vector<std::string> kStartupLines;
// kStartupLines followed by `rest`: the lines of a complete run.
std::vector<std::string> AfterStartup(const std::vector<std::string>& rest);
// The warning of a device without a save interval.
extern const std::string kUnsetSaveTime;

// The header and the summary of one probe's window.
std::string Header(const std::string& sn, const std::string& id, const std::string& start,
                   const std::string& end);
std::string Summary(const std::string& sn, int64_t count, int64_t expected, int64_t save);
// The data query as printed for a task window, with its values in place.
std::string Statement(const std::string& sn, const std::string& id, const std::string& start,
                      const std::string& end);
// The failed data query of a device whose data table does not exist in database `db`.
std::string NoDataTable(const std::string& db, const std::string& sn);

// The three warning texts over the readings at `t1` and `t2`.
std::string GapWarning(const std::string& sn, const std::string& id, const std::string& t1,
                       const std::string& t2, int64_t gap, int64_t save, int64_t missing);
std::string TemperatureWarning(const std::string& sn, const std::string& id, const std::string& t1,
                               const std::string& t2, const std::string& diff);
std::string HumidityWarning(const std::string& sn, const std::string& id, const std::string& t1,
                            const std::string& t2, const std::string& diff);

// Appends the two console lines of one warning sent: the service's answer (or the failure)
// and the warning's own line "<sn> <name> <text>".
void AppendWarning(std::vector<std::string>* lines, const std::string& sn, const std::string& name,
                   const std::string& text, const std::string& outcome = "AddWarning : ok");

// The (outcome, warning line) pairs of a run's output, in order. Each outcome line ("AddWarning :
// ..." or a client error "nats: ...") must be followed by the warning's own console line, which
// begins with `prefix`, and each such line must follow an outcome.
std::vector<std::pair<std::string, std::string>> WarningOutcomes(const std::string& out,
                                                                 const std::string& prefix);

}  // namespace testing_support
