// Black-box start-up tests: the built job in a fresh directory, up to the configuration stage.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

using testing_support::Lines;
using testing_support::ReadFile;
using testing_support::RunJob;
using testing_support::RunResult;
using testing_support::TempDir;

// Printed when the directory holds nothing named config.yaml. Tests compare it with the entire
// first line of standard error, so the full-width comma and exclamation mark count too.
constexpr const char* kMissing = "panic: 配置文件不存在,请检查配置文件！";

// Resolves symbolic links in the directory's path, because the expected messages hold the job's
// working directory in resolved form. The directory must exist: canonical() throws otherwise.
std::string Canonical(const TempDir& dir) {
  return std::filesystem::canonical(dir.path()).string();
}

// Gives "" when the job printed nothing, so that a comparison fails with a readable difference
// instead of indexing an empty vector. Later lines of standard error are left to the tests that
// need them.
std::string FirstLine(const RunResult& r) {
  auto lines = Lines(r.err);
  return lines.empty() ? "" : lines[0];
}

// Runs the job so that file permissions apply to it: as an unprivileged user (nobody) when the
// tests run as root, else as the current user. The job is copied to a directory that user can
// reach. Returns false when that cannot be arranged.
class Unprivileged {
 public:
  // Ends in one of three states: not root, ready with an empty prefix_; root without setpriv, not
  // ready; root with setpriv, ready with a copied job and a filled prefix_. Run() tells the first
  // from the last by prefix_ alone.
  Unprivileged() {
    if (geteuid() != 0) {
      ready_ = true;
      return;
    }
    if (access("/usr/bin/setpriv", X_OK) != 0) return;
    job_ = bin_.path() + "/equipment-monitoring";
    std::filesystem::copy_file(testing_support::JobPath(), job_);
    // The other user needs search permission on the directory as well as execute permission on the
    // copy, whatever modes the two were created with.
    chmod(bin_.path().c_str(), 0755);
    chmod(job_.c_str(), 0755);
    // Changing only the user and group would leave root's supplementary groups in place, and these
    // could still grant access that the tests expect to be denied.
    prefix_ = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    ready_ = true;
  }
  bool ready() const { return ready_; }
  // Opens `dir` to the user the job runs as, in mode `mode`.
  void Share(const TempDir& dir, mode_t mode) const { chmod(dir.path().c_str(), mode); }
  // Call it only when ready() is true. An object that is not ready also has an empty prefix_, so
  // the job would run as root, for whom the permission bits under test do not count.
  RunResult Run(const TempDir& dir) const {
    if (prefix_.empty()) return RunJob(dir.path(), std::chrono::seconds(60));
    std::vector<std::string> argv = prefix_;
    argv.push_back(job_);
    return testing_support::Run(argv, dir.path(), std::chrono::seconds(60));
  }

 private:
  TempDir bin_;
  std::string job_;
  std::vector<std::string> prefix_;
  bool ready_ = false;
};

// A macro and not a function, because GTEST_SKIP() returns from the function it stands in: here
// that must be the test body. It also leaves `u` declared for the rest of the test.
#define REQUIRE_UNPRIVILEGED(u)                                            \
  Unprivileged u;                                                          \
  if (!u.ready())                                                          \
  GTEST_SKIP() << "running as root without /usr/bin/setpriv: cannot drop " \
                  "privileges"

TEST(StartupTest, NoConfigFileStopsAfterCreatingTheLog) {
  TempDir dir;
  auto r = RunJob(dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Lines(r.err).at(0), kMissing);
  EXPECT_EQ(ReadFile(dir.path() + "/log.txt"), "");
  // False for a missing path as well, so the empty text read above cannot stand for a log that was
  // never created.
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() + "/log.txt"));
}

TEST(StartupTest, ExistingLogIsLeftUnchanged) {
  TempDir dir;
  const std::string earlier = "Ostrivale2023/05/01 an earlier line\nand another\n";
  dir.Write("log.txt", earlier);
  auto r = RunJob(dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(FirstLine(r), kMissing);
  // Equality with the full earlier text rules out both truncation and anything appended during the
  // failed start.
  EXPECT_EQ(ReadFile(dir.path() + "/log.txt"), earlier);
}

TEST(StartupTest, UnopenableLogStopsBeforeTheConfiguration) {
  // log.txt is a directory; a broken config.yaml would give another message if it were read.
  TempDir dir;
  // Opening a directory for writing fails for root too, so this case needs no change of user.
  std::filesystem::create_directory(dir.path() + "/log.txt");
  dir.Write("config.yaml", "a: [\n");
  auto r = RunJob(dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(FirstLine(r), "panic: open log file error");
}

TEST(StartupTest, UnwritableDirectoryStopsAtTheLog) {
  REQUIRE_UNPRIVILEGED(u);
  TempDir dir;
  // Read and search permission remain, so the job can start in the directory but cannot create
  // log.txt there.
  u.Share(dir, 0555);
  auto r = u.Run(dir);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(FirstLine(r), "panic: open log file error");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/log.txt"));
}

TEST(StartupTest, DirectoryNamedConfigYamlIsNotFound) {
  TempDir dir;
  // The name exists but is no regular file, and the job answers with a different message from
  // kMissing: one that names the directory searched, in brackets.
  std::filesystem::create_directory(dir.path() + "/config.yaml");
  auto r = RunJob(dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(FirstLine(r),
            "panic: Config File \"config\" Not Found in \"[" + Canonical(dir) + "]\"");
  EXPECT_EQ(ReadFile(dir.path() + "/log.txt"), "");
}

TEST(StartupTest, UnreadableConfigStopsWithTheSystemError) {
  REQUIRE_UNPRIVILEGED(u);
  TempDir dir;
  std::string path = dir.Write("config.yaml", "datasource:\n  host: 127.0.0.1\n");
  // Mode 0 denies the file even to its owner, so the test works both when the job runs as the
  // current user and when it runs as the other one.
  chmod(path.c_str(), 0);
  // The job must be able to create log.txt here, else it would stop at the log and never reach the
  // unreadable file.
  u.Share(dir, 0777);
  auto r = u.Run(dir);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(FirstLine(r), "panic: open " + Canonical(dir) + "/config.yaml: permission denied");
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/log.txt"));
}

TEST(StartupTest, MalformedConfigStopsWithTheParserDescription) {
  struct Case {
    const char* yaml;
    std::vector<std::string> lines;  // the first lines of standard error
  } rows[] = {
      {"datasource:\n\thost: a\n",
       {"panic: While parsing config: yaml: line 2: found character that cannot start any token "
        "(while scanning for the next token)"}},
      {"nats:\n  url: \"127.0.0.1:4222\n",
       {"panic: While parsing config: yaml: line 3: found unexpected end of stream (while "
        "scanning a quoted scalar started at line 2)"}},
      {"datasource:\n  host: \xff\n",
       {"panic: While parsing config: yaml: line 2: invalid leading UTF-8 octet"}},
      {"- datasource\n- nats\n",
       {"panic: While parsing config: yaml: the file's structure is not usable:",
        "  line 1: the top level is a list, not a mapping"}},
      {"datasource:\n  port: 3306\n  port: 3307\n",
       {"panic: While parsing config: yaml: the file's structure is not usable:",
        "  line 3: mapping key \"port\" already defined at line 2"}},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.yaml);
    TempDir dir;
    dir.Write("config.yaml", c.yaml);
    auto r = RunJob(dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    auto lines = Lines(r.err);
    // Guards the indexing below. Being an ASSERT, it leaves the whole test on failure, so the rows
    // after a failing one are not run.
    ASSERT_GE(lines.size(), c.lines.size()) << r.err;
    for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(lines[i], c.lines[i]);
    EXPECT_EQ(ReadFile(dir.path() + "/log.txt"), "");
  }
}

// Settings of the run that are refused before any server is contacted: the configuration names
// servers that do not exist, so any later stage would stop with another message.
TEST(StartupTest, RefusedRunSettingsStopBeforeTheServers) {
  // An expected line is prefix, echoed value and help text joined. The echo is the value after
  // YAML parsing: "\"4 \"" loses its quotes but keeps its blank, and both the empty string and the
  // list [1, 4] are echoed as nothing.
  const std::string shard = "panic: monitoring.shard 设置错误：\"";
  const std::string shardHelp = "\"，应为 \"k/n\"（k、n 为整数，1 ≤ k ≤ n）";
  const std::string inFlight = "panic: nats.maxInFlight 设置错误：\"";
  const std::string inFlightHelp = "\"，应为 1 到 1024 的整数";
  const std::string connections = "panic: datasource.connections 设置错误：\"";
  const std::string connectionsHelp = "\"，应为 1 到 64 的整数";
  // The numeric rows sit just outside the limits where they can: 0 and 1025 for 1 to 1024, 0 and
  // 65 for 1 to 64, 0/4 and 5/4 for the shard. "+4" and "4 " show that a value in range is still
  // refused unless it is written as plain digits.
  struct Case {
    const char* key;    // under its mapping: datasource, nats or monitoring
    const char* value;  // as written in the file
    std::string line;   // the first line of standard error
  } rows[] = {
      {"monitoring.shard", "0/4", shard + "0/4" + shardHelp},
      {"monitoring.shard", "5/4", shard + "5/4" + shardHelp},
      {"monitoring.shard", "\"1/0\"", shard + "1/0" + shardHelp},
      {"monitoring.shard", "a/b", shard + "a/b" + shardHelp},
      {"monitoring.shard", "1/2/3", shard + "1/2/3" + shardHelp},
      {"monitoring.shard", "2", shard + "2" + shardHelp},
      {"monitoring.shard", "\"\"", shard + shardHelp},
      {"monitoring.shard", "[1, 4]", shard + shardHelp},
      {"nats.maxInFlight", "0", inFlight + "0" + inFlightHelp},
      {"nats.maxInFlight", "-4", inFlight + "-4" + inFlightHelp},
      {"nats.maxInFlight", "1025", inFlight + "1025" + inFlightHelp},
      {"nats.maxInFlight", "2.5", inFlight + "2.5" + inFlightHelp},
      {"nats.maxInFlight", "many", inFlight + "many" + inFlightHelp},
      {"nats.maxInFlight", "\"+4\"", inFlight + "+4" + inFlightHelp},
      {"nats.maxInFlight", "\"4 \"", inFlight + "4 " + inFlightHelp},
      {"datasource.connections", "0", connections + "0" + connectionsHelp},
      {"datasource.connections", "65", connections + "65" + connectionsHelp},
      {"datasource.connections", "-1", connections + "-1" + connectionsHelp},
      {"datasource.connections", "four", connections + "four" + connectionsHelp},
      {"datasource.connections", "1.5", connections + "1.5" + connectionsHelp},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(std::string(c.key) + ": " + c.value);
    const std::string key = c.key;
    // Splits the key at its dot: "nats.maxInFlight" with value 0 gives the mapping "nats" and the
    // line "  maxInFlight: 0", indented to fit under it.
    const std::string mapping = key.substr(0, key.find('.'));
    const std::string line = "  " + key.substr(key.find('.') + 1) + ": " + c.value + "\n";
    // Each mapping appears once and takes the row's line at the end of its own block. Adding a
    // second block of the same name instead would be a duplicate key, which already stops the job
    // in the parser.
    const std::string yaml =
        "datasource:\n  host: 127.0.0.1\n  port: \"1\"\n" + (mapping == "datasource" ? line : "") +
        "nats:\n  url: 127.0.0.1:1\n" + (mapping == "nats" ? line : "") +
        "monitoring:\n  equipmentHour: 24\n" + (mapping == "monitoring" ? line : "");
    TempDir dir;
    dir.Write("config.yaml", yaml);
    auto r = RunJob(dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(FirstLine(r), c.line);
    // Ties the refusal to the settings stage. It is searched for in all of standard error because
    // the panic message comes first.
    EXPECT_NE(r.err.find("start-up stopped at stage: settings"), std::string::npos) << r.err;
  }
}

}  // namespace
