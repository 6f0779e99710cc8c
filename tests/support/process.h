#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace testing_support {

// Output of a finished child process.
struct RunResult {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = -1;  // exit status, or 128 + signal number when killed by a signal
  bool timed_out = false;
};

// Runs `argv` in directory `dir` with the current environment plus `env` ("NAME=value"),
// standard input from /dev/null, capturing both output streams. The child is killed (by PID)
// when it runs longer than `timeout`.
RunResult Run(const std::vector<std::string>& argv, const std::string& dir,
              std::chrono::milliseconds timeout = std::chrono::seconds(120),
              const std::vector<std::string>& env = {});

// Runs the built job in `dir`.
RunResult RunJob(const std::string& dir,
                 std::chrono::milliseconds timeout = std::chrono::seconds(120),
                 const std::vector<std::string>& env = {});

// A child process left running in the background, ended by PID (SIGTERM, then SIGKILL) when
// the object goes away. Its output goes to `log` (or /dev/null when empty).
class Background {
 public:
  Background() = default;
  Background(const std::vector<std::string>& argv, const std::string& log = "",
             const std::vector<std::string>& env = {});
  ~Background();
  Background(Background&& o) noexcept;
  Background& operator=(Background&& o) noexcept;
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  int pid() const { return pid_; }
  bool Running();
  // Sends SIGTERM and waits up to `grace`, then SIGKILL. Returns the exit status.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

 private:
  int pid_ = -1;
};

// A fresh directory under the temp directory, removed with its content at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `content` to path()/name and returns the full path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int FreePort();
// Waits until something accepts TCP connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds timeout);
// The value of an environment variable of the test run, or "" when unset.
std::string Env(const char* name);

// Splits text into lines (without their line breaks).
std::vector<std::string> Lines(const std::string& text);

}  // namespace testing_support
