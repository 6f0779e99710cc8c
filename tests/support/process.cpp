#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testing_support {
namespace {

// The result points into the strings of v, so v must stay alive and unchanged until the spawn is
// done. The null at the end is how exec finds the end of the list.
std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool overridden = false;
    // Whole names are compared, so an extra "PATH=x" replaces PATH but leaves PATHEXT alone.
    // Keeping both entries would leave it to the program which of them it finds.
    for (const auto& x : extra) overridden |= x.substr(0, x.find('=')) == name;
    if (!overridden) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// An exit gives its code, a death by signal 128 plus the signal number, as shells report it:
// SIGKILL (9) gives 137 and SIGSEGV (11) gives 139.
int DecodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// The warden: a process apart from the test that removes what the test leaves behind when it
// ends without cleaning up (a crash, an abort, or ctest killing it at its timeout). The test tells
// it over a socket of each process group it starts ("+g PID") and each temp directory it makes
// ("+d PATH"), and again when it has ended or removed one ("-g", "-d"). When the test process is
// gone, however it went, the kernel closes the socket: the warden then kills the process groups
// still listed and removes the directories still listed. It is started through `setsid -f`, so
// that it is no child of the test (a tree kill of the test spares it) and no terminal signal
// reaches it. Its program is awk, so that nothing of this multithreaded process runs between fork
// and exec.
class Warden {
 public:
  static Warden& Get() {
    static Warden warden;
    return warden;
  }
  void Tell(char change, char kind, const std::string& what) {
    if (fd_ < 0) return;
    std::string line{change, kind, ' '};
    line += what + "\n";
    // One short line at a time; a warden that is gone costs the test nothing (no SIGPIPE).
    (void)send(fd_, line.data(), line.size(), MSG_NOSIGNAL);
  }

 private:
  Warden();
  int fd_ = -1;
};

// The program `name` as found on PATH and then in the sbin directories, where mariadbd and
// nats-server live and which are not on every user's PATH; `name` itself when it holds a slash or
// is found nowhere (the spawn then fails with its own error).
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string dirs = Env("PATH") + ":/usr/local/sbin:/usr/sbin:/sbin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    std::string path = (dir.empty() ? "." : dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
    start = end + 1;
  }
  return name;
}

pid_t Spawn(const std::vector<std::string>& argv_in, const std::string& dir,
            const std::vector<std::string>& env_in, int in_fd, int out_fd, int err_fd) {
  std::vector<std::string> argv = argv_in;
  std::vector<std::string> env = Environment(env_in);
  auto cargv = CStrings(argv);
  auto cenv = CStrings(env);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that nothing of the test's terminal reaches it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const std::string program = FindProgram(argv[0]);
  int rc = posix_spawnp(&pid, program.c_str(), &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Spawn() for the test's own children: the warden knows their process groups.
pid_t SpawnWatched(const std::vector<std::string>& argv, const std::string& dir,
                   const std::vector<std::string>& env, int in_fd, int out_fd, int err_fd) {
  Warden& warden = Warden::Get();
  pid_t pid = Spawn(argv, dir, env, in_fd, out_fd, err_fd);
  warden.Tell('+', 'g', std::to_string(pid));
  return pid;
}

void Reaped(pid_t pid) { Warden::Get().Tell('-', 'g', std::to_string(pid)); }

Warden::Warden() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
  const std::string program = R"AWK(
{ change = substr($0, 1, 2); what = substr($0, 4) }
change == "+g" && what ~ /^[0-9]+$/ { groups[what] = 1 }
change == "-g" { delete groups[what] }
change == "+d" { dirs[what] = 1 }
change == "-d" { delete dirs[what] }
END {
  n = 0
  for (g in groups) { system("kill -s KILL -- -" g " 2>/dev/null"); ++n }
  if (n > 0) system("sleep 0.5")
  for (d in dirs) { q = d; gsub(/'/, "'\\''", q); system("rm -rf -- '" q "'") }
}
)AWK";
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  try {
    pid_t pid = Spawn({"setsid", "-f", "awk", program}, "/", {}, sv[0], devnull, devnull);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    fd_ = sv[1];
  } catch (const std::exception&) {
    close(sv[1]);
  }
  close(sv[0]);
  if (devnull >= 0) close(devnull);
}

// Counts matches that do not overlap: "aa" is found once in "aaa". needle must not be empty, as
// the search would then never advance.
size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string::npos;
       pos = hay.find(needle, pos + needle.size()))
    ++n;
  return n;
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::string& dir,
             const std::vector<std::string>& env) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  try {
    pid_ = SpawnWatched(argv, dir, env, devnull, out_pipe[1], err_pipe[1]);
  } catch (...) {
    for (int fd : {devnull, out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    throw;
  }
  close(devnull);
  close(out_pipe[1]);
  close(err_pipe[1]);
  reader_ = std::thread([this, o = out_pipe[0], e = err_pipe[0]] { Collect(o, e); });
}

Child::~Child() {
  // With a timeout of 0, a process whose output is still open is killed at once; either way it is
  // reaped and the reader joined before the members go.
  if (!reaped_) Wait(std::chrono::milliseconds(0));
}

void Child::Collect(int out_fd, int err_fd) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out_, &err_};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP can come without POLLIN. Reading then returns 0, which is what closes the pipe
      // below.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got > 0) {
        std::lock_guard<std::mutex> lock(mu_);
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else {
        close(fds[i].fd);
        // poll() ignores a negative descriptor, so the other pipe can go on alone in the same
        // array.
        fds[i].fd = -1;
        --open_fds;
      }
      cv_.notify_all();
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  std::lock_guard<std::mutex> lock(mu_);
  // Also reached when poll() fails, so that nobody sleeps on for output that will not come.
  closed_ = true;
  cv_.notify_all();
}

bool Child::WaitForOutput(const std::string& needle, int count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // closed_ ends the wait early, and the count after it then decides: a program that ended with
  // too few matches gives false without using up the timeout.
  return cv_.wait_for(lock, timeout, [&] {
    return Count(out_, needle) >= static_cast<size_t>(count) || closed_;
  }) && Count(out_, needle) >= static_cast<size_t>(count);
}

std::string Child::Out() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

RunResult Child::Wait(std::chrono::milliseconds timeout) {
  RunResult r;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return closed_; })) {
      r.timed_out = true;
      // The whole process group: a grandchild holding the output open would keep the reader
      // waiting. The group cannot be another's yet, as its leader is not reaped.
      kill(-pid_, SIGKILL);
    }
  }
  if (reader_.joinable()) reader_.join();
  int st = 0;
  struct rusage usage {};
  while (wait4(pid_, &st, 0, &usage) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  Reaped(pid_);
  r.status = DecodeStatus(st);
  r.max_rss_kib = usage.ru_maxrss;
  std::lock_guard<std::mutex> lock(mu_);
  r.out = out_;
  r.err = err_;
  return r;
}

RunResult Run(const std::vector<std::string>& argv, const std::string& dir,
              std::chrono::milliseconds timeout, const std::vector<std::string>& env) {
  return Child(argv, dir, env).Wait(timeout);
}

std::string JobPath() { return EM_JOB_PATH; }

RunResult RunJob(const std::string& dir, std::chrono::milliseconds timeout,
                 const std::vector<std::string>& env) {
  return Run({JobPath()}, dir, timeout, env);
}

Background::Background(const std::vector<std::string>& argv, const std::string& log,
                       const std::vector<std::string>& env) {
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = log.empty() ? open("/dev/null", O_WRONLY | O_CLOEXEC)
                        : open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_ = SpawnWatched(argv, "", env, in, out, out);
  close(in);
  close(out);
}

Background::~Background() { Stop(); }

// A pid_ of -1 marks an object that owns no process, so the one moved from stops nothing when it
// is destroyed.
Background::Background(Background&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }

Background& Background::operator=(Background&& o) noexcept {
  if (this != &o) {
    // The process held so far is stopped first, or it would run on without an owner.
    Stop();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

bool Background::Running() {
  if (pid_ < 0) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    Reaped(pid_);
    pid_ = -1;
    return false;
  }
  return true;
}

int Background::Stop(std::chrono::milliseconds grace) {
  if (pid_ < 0) return -1;
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  int st = 0;
  while (true) {
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Reaped(pid_);
  pid_ = -1;
  return DecodeStatus(st);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "em-test-XXXXXX").string();
  Warden& warden = Warden::Get();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
  warden.Tell('+', 'd', path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Undo permission changes made by tests so that the removal can go through.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
  Warden::Get().Tell('-', 'd', path_);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string p = path_ + "/" + name;
  {
    std::ofstream f(p, std::ios::binary);
    f << content;
  }
  // Only the owner may read it, as the job demands of files that hold secrets.
  chmod(p.c_str(), 0600);
  return p;
}

CapturedOutput::CapturedOutput(int fd) : fd_(fd) {
  // Text buffered earlier must reach the old target, not the capture file.
  std::fflush(nullptr);
  path_ = dir_.Write("capture", "");
  int file = open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  // Keeps the old target open under another number, so that Finish() can put it back.
  saved_ = dup(fd_);
  dup2(file, fd_);
  close(file);
}

std::string CapturedOutput::Finish() {
  // Restores the descriptor only once; a further call just reads the file again.
  if (saved_ >= 0) {
    // Text still in the stdio buffers belongs to the capture, so it is written out before fd_
    // changes back.
    std::fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
  }
  return ReadFile(path_);
}

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
  if (const char* old = std::getenv(name)) saved_ = old;
  Set(value);
}

ScopedEnv::~ScopedEnv() { Set(saved_); }

// No value removes the variable, whereas an empty string leaves it set to nothing.
void ScopedEnv::Set(const std::optional<std::string>& value) {
  if (value)
    setenv(name_.c_str(), value->c_str(), 1);
  else
    unsetenv(name_.c_str());
  // Makes a change of TZ take effect in this process's local-time functions.
  tzset();
}

// A file that can't be opened gives the same empty string as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int ListenLoopback(int* port, int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(fd, backlog) != 0) {
    // Read before close(), which may change errno.
    std::string why = std::strerror(errno);
    if (fd >= 0) close(fd);
    throw std::runtime_error("listen on 127.0.0.1: " + why);
  }
  socklen_t len = sizeof a;
  // bind() was given port 0, which lets the system choose, so the chosen number is read back here.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// The port is given back before returning, so nothing holds it until the caller's server binds it.
int FreePort() {
  int port = 0;
  close(ListenLoopback(&port));
  return port;
}

int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string HttpGet(int port, const std::string& target) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  std::string response;
  // Under HTTP/1.0 the server closes the connection after its response, so reading up to the end
  // yields all of it.
  const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
      response.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t body = response.find("\r\n\r\n");
  // Skips the four characters of the blank line that ends the headers. The status line is not
  // looked at, so an error page's body is returned like any other.
  return body == std::string::npos ? "" : response.substr(body + 4);
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  return Eventually(
      [&] {
        // Each attempt is a real connection, closed at once, which the server will see as a
        // client.
        int fd = ConnectLoopback(port);
        if (fd >= 0) close(fd);
        return fd >= 0;
      },
      timeout);
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::vector<std::string_view> LineViews(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(pos));
      break;
    }
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::string_view line : LineViews(text)) out.emplace_back(line);
  return out;
}

}  // namespace testing_support
