#pragma once

// Processes, temp directories, loopback sockets and the test's own environment: the ground the
// rest of the test toolkit stands on.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support {

// Output of a finished child process.
struct RunResult {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = -1;  // exit status, or 128 + signal number when killed by a signal
  bool timed_out = false;
  long max_rss_kib = 0;  // the child's peak resident set (Child::Wait)
};

// A child process started with `argv` (looked up on PATH) in directory `dir`, with the current
// environment plus `env` ("NAME=value", replacing a variable of the same name), standard input
// from /dev/null, and both output streams collected as they come, so that a test can act at a
// chosen point of the run. In a process group of its own, which is killed (SIGKILL, by its
// PID) when the child runs past the timeout of Wait() or the object goes away still running.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& dir,
        const std::vector<std::string>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  // Waits until standard output holds `needle` at least `count` times. False when the timeout
  // passes or the child closes its output first.
  bool WaitForOutput(const std::string& needle, int count, std::chrono::milliseconds timeout);
  // Standard output so far.
  std::string Out();
  // Waits for the end; the child is killed when it runs past `timeout` (timed_out is then set).
  RunResult Wait(std::chrono::milliseconds timeout);

 private:
  void Collect(int out_fd, int err_fd);

  int pid_ = -1;
  bool reaped_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool closed_ = false;
  std::thread reader_;
};

// Runs `argv` as a Child to its end, killed when it runs longer than `timeout`.
RunResult Run(const std::vector<std::string>& argv, const std::string& dir,
              std::chrono::milliseconds timeout = std::chrono::seconds(120),
              const std::vector<std::string>& env = {});

// The path of the built job.
std::string JobPath();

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

// Polls `probe` every `step` until it yields true (then true) or `timeout` passes (then false).
template <typename F>
bool Eventually(F probe, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (probe()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

// Seconds since `t0`, for the figures a test records.
inline double SecondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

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

// What this process writes to file descriptor `fd` (1 or 2), from construction until Finish(),
// kept in a temp file instead of going out.
class CapturedOutput {
 public:
  explicit CapturedOutput(int fd);
  ~CapturedOutput() { Finish(); }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  // Restores the descriptor (once) and returns what was written.
  std::string Finish();

 private:
  int fd_;
  int saved_ = -1;
  TempDir dir_;
  std::string path_;
};

// Sets an environment variable of this process (nullopt: removes it) and puts back the earlier
// state when the object goes away. The time zone is read again after each change.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void Set(const std::optional<std::string>& value);

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

std::string ReadFile(const std::string& path);
// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int FreePort();
// A listening TCP socket on a free port of 127.0.0.1 (stored in *port); throws on failure.
int ListenLoopback(int* port, int backlog = 16);
// A TCP connection to 127.0.0.1:port, or -1.
int ConnectLoopback(int port);
// The body of an HTTP/1.0 GET of `target` from 127.0.0.1:port (the server closes when done), or
// "" when it fails.
std::string HttpGet(int port, const std::string& target);
// Waits until something accepts TCP connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds timeout);
// The value of an environment variable of the test run, or "" when unset.
std::string Env(const char* name);

// Splits text into lines (without their line breaks).
std::vector<std::string> Lines(const std::string& text);
// The same as views into `text`, for an output too large to copy line by line.
std::vector<std::string_view> LineViews(std::string_view text);

}  // namespace testing_support
