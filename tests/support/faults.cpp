#include "support/faults.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace testing_support {
namespace {

int DecodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string::npos;
       pos = hay.find(needle, pos + needle.size()))
    ++n;
  return n;
}

int Listen(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0)
    throw std::runtime_error(std::string("relay listen: ") + std::strerror(errno));
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

LiveJob::LiveJob(const std::string& dir, const std::vector<std::string>& env) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);

  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> cenv;
  for (auto& s : envs) cenv.push_back(s.data());
  cenv.push_back(nullptr);
  std::string path = EM_JOB_PATH;
  char* argv[] = {path.data(), nullptr};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, devnull, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv, cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(devnull);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error(std::string("spawn job: ") + std::strerror(rc));
  }
  pid_ = pid;
  reader_ = std::thread([this, o = out_pipe[0], e = err_pipe[0]] { Collect(o, e); });
}

LiveJob::~LiveJob() {
  if (!reaped_) Wait(std::chrono::milliseconds(0));
}

void LiveJob::Collect(int out_fd, int err_fd) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out_, &err_};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got > 0) {
        std::lock_guard<std::mutex> lock(mu_);
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
      cv_.notify_all();
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool LiveJob::WaitForOutput(const std::string& needle, int count,
                            std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    return Count(out_, needle) >= static_cast<size_t>(count) || closed_;
  }) && Count(out_, needle) >= static_cast<size_t>(count);
}

std::string LiveJob::Out() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

RunResult LiveJob::Wait(std::chrono::milliseconds timeout) {
  RunResult r;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return closed_; })) {
      r.timed_out = true;
      kill(pid_, SIGKILL);
    }
  }
  if (reader_.joinable()) reader_.join();
  int st = 0;
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  r.status = DecodeStatus(st);
  std::lock_guard<std::mutex> lock(mu_);
  r.out = out_;
  r.err = err_;
  return r;
}

PrivateMariaDb::PrivateMariaDb(const std::vector<std::string>& extra_args) {
  const std::string data = dir_.path() + "/data";
  // A temp directory of its own: a starting server removes the temporary tables it finds in its
  // temp directory, so servers sharing /tmp delete each other's while they bootstrap.
  const std::string tmp = dir_.path() + "/tmp";
  std::filesystem::create_directories(tmp);
  std::vector<std::string> install = {
      "mariadb-install-db", "--no-defaults",  "--auth-root-authentication-method=normal",
      "--datadir=" + data,  "--skip-test-db", "--tmpdir=" + tmp};
  std::vector<std::string> user_opt;
  if (geteuid() == 0) user_opt.push_back("--user=root");
  install.insert(install.end(), user_opt.begin(), user_opt.end());
  // The bootstrap has been seen to fail now and then on a machine loaded with servers starting
  // side by side; a fresh attempt on an empty data directory goes through.
  RunResult r;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(data, ec);
    r = Run(install, dir_.path(), std::chrono::seconds(120));
    if (r.status == 0) break;
  }
  if (r.status != 0) throw std::runtime_error("mariadb-install-db: " + r.err + r.out);

  env_.mysql_host = "127.0.0.1";
  env_.mysql_user = "em";
  env_.mysql_password = "em-private-password";
  env_.mysql_socket = dir_.path() + "/mysqld.sock";
  // The init file runs before the first connection is served, so the user exists as soon as
  // the server answers; run again on the same data directory after a restart, it must not fail
  // on what it made the first time.
  std::string init = dir_.Write(
      "init.sql",
      "CREATE USER IF NOT EXISTS 'em'@'%' IDENTIFIED VIA mysql_native_password USING PASSWORD('" +
          env_.mysql_password + "');\nGRANT ALL PRIVILEGES ON *.* TO 'em'@'%';\n");
  int port = FreePort();
  env_.mysql_port = std::to_string(port);
  std::vector<std::string> argv = {"mariadbd",
                                   "--no-defaults",
                                   "--datadir=" + data,
                                   "--tmpdir=" + tmp,
                                   "--bind-address=127.0.0.1",
                                   "--port=" + env_.mysql_port,
                                   "--socket=" + env_.mysql_socket,
                                   "--pid-file=" + dir_.path() + "/mysqld.pid",
                                   "--log-error=" + dir_.path() + "/error.log",
                                   "--init-file=" + init,
                                   "--skip-name-resolve",
                                   "--innodb-buffer-pool-size=32M",
                                   "--innodb-flush-log-at-trx-commit=0",
                                   "--skip-log-bin"};
  argv.insert(argv.end(), user_opt.begin(), user_opt.end());
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  argv_ = argv;
  Start();
}

void PrivateMariaDb::Restart() { Start(); }

void PrivateMariaDb::Start() {
  const int port = std::stoi(env_.mysql_port);
  proc_ = Background(argv_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (true) {
    if (WaitForPort(port, std::chrono::milliseconds(200))) {
      try {
        SqlAdmin probe(env_);
        break;
      } catch (const std::exception&) {
      }
    }
    if (!proc_.Running() || std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("private mariadbd did not start: " +
                               ReadFile(dir_.path() + "/error.log"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

PrivateMariaDb::~PrivateMariaDb() { Kill(); }

void PrivateMariaDb::Kill() {
  if (proc_.pid() > 0) kill(proc_.pid(), SIGKILL);
  proc_.Stop();
}

HoldingRelay::HoldingRelay(int upstream_port, std::function<void()> on_accept)
    : upstream_port_(upstream_port), on_accept_(std::move(on_accept)) {
  listen_fd_ = Listen(&port_);
  if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] { Serve(); });
}

HoldingRelay::~HoldingRelay() {
  char c = 0;
  (void)!write(wake_[1], &c, 1);
  thread_.join();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

void HoldingRelay::Serve() {
  while (true) {
    pollfd l[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(l, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (l[1].revents) return;
    int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++accepted_;
    if (on_accept_) on_accept_();
    int server = ConnectLoopback(upstream_port_);
    if (server < 0) {
      close(client);
      continue;
    }
    // One connection at a time is all the tests need: relay until either side closes.
    pollfd f[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    bool stop = false;
    while (!stop) {
      if (poll(f, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (f[2].revents) {
        close(client);
        close(server);
        return;
      }
      for (int i = 0; i < 2 && !stop; ++i) {
        if (!(f[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[65536];
        ssize_t got = read(f[i].fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || !WriteAll(f[1 - i].fd, buf, static_cast<size_t>(got))) stop = true;
      }
    }
    close(client);
    close(server);
  }
}

std::string JobPath() { return EM_JOB_PATH; }

std::vector<std::string> ConnectionsTo(SqlAdmin& admin, const std::string& db) {
  std::vector<std::string> ids;
  for (const auto& v : admin.Column("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" +
                                    db + "' AND ID <> CONNECTION_ID()"))
    if (v) ids.push_back(*v);
  return ids;
}

std::string SanitizerReport(const std::string& err) {
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                           "runtime error:", "UndefinedBehaviorSanitizer"}) {
    size_t pos = err.find(mark);
    if (pos != std::string::npos) return err.substr(pos > 200 ? pos - 200 : 0, 3000);
  }
  return "";
}

}  // namespace testing_support
