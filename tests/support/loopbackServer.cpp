#include "support/loopbackServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "support/process.h"

namespace testing_support {

LoopbackServer::LoopbackServer(std::function<void(int fd)> serve, int backlog)
    : serve_(std::move(serve)) {
  listen_fd_ = ListenLoopback(&port_, backlog);
  if (pipe2(wake_, O_CLOEXEC) != 0) {
    // A destructor does not run for an object whose constructor throws, so the socket is closed
    // here.
    close(listen_fd_);
    throw std::runtime_error("loopback server: pipe");
  }
  // Started last, because the thread uses the socket and the pipe at once.
  acceptor_ = std::thread([this] { Accept(); });
}

LoopbackServer::~LoopbackServer() {
  // The byte is never read: the pipe stays readable for every wait from now on.
  char c = 0;
  (void)!write(wake_[1], &c, 1);
  acceptor_.join();
  // Nothing spawns once the acceptor has gone.
  for (std::thread& t : spawned_) t.join();
  // Closed after the joins, so that no thread polls a descriptor number that has been closed or
  // reused.
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

void LoopbackServer::Spawn(std::function<void()> work) {
  std::lock_guard<std::mutex> lock(mu_);
  spawned_.emplace_back(std::move(work));
}

bool LoopbackServer::WaitReadable(int fd) const {
  while (true) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The stop signal is checked first and wins over a connection that is already pending.
    if (p[1].revents) return false;
    if (p[0].revents) return true;
  }
}

bool LoopbackServer::SleepUntil(std::chrono::steady_clock::time_point deadline) const {
  while (true) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    // Rounded up, so that the loop does not spin through the last part of a millisecond.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd p{wake_[0], POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(ms));
    if (r > 0) return false;
    // A timeout or an interrupting signal goes round again, and the clock decides whether the
    // deadline has passed.
    if (r < 0 && errno != EINTR) return false;
  }
}

void LoopbackServer::Accept() {
  while (WaitReadable(listen_fd_)) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    serve_(fd);
  }
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

bool Pump(int client, int server, int stopping_fd,
          const std::function<bool(bool from_client, std::string* piece)>& pass) {
  pollfd f[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stopping_fd, POLLIN, 0}};
  for (;;) {
    if (poll(f, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (f[2].revents) return false;
    for (int i = 0; i < 2; ++i) {
      if (!(f[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t got = read(f[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return i == 0;
      std::string piece(buf, static_cast<size_t>(got));
      if (pass && !pass(i == 0, &piece)) continue;
      if (!SendAll(f[1 - i].fd, piece)) return false;
    }
  }
}

}  // namespace testing_support
