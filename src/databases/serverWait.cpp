/*
 * Probes whether a server takes TCP connections and waits, within a time budget, for one that has
 * stopped doing so. OutageWait::Wait calls TryTcpConnect in a loop; each call resolves the name
 * afresh and runs ConnectOnce on one address after another under a shared deadline. The time used
 * is added up in spent_ across calls, so several waits draw on one budget until End() clears it.
 */
#include "databases/serverWait.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

namespace databases {

namespace {

using Clock = std::chrono::steady_clock;

struct AddrInfoFree {
  void operator()(addrinfo* a) const noexcept { freeaddrinfo(a); }
};

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// One non-blocking connect with a deadline; 0 or the errno value.
int ConnectOnce(const addrinfo& a, Clock::time_point deadline) {
  Fd s{socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol)};
  if (s.fd < 0) return errno;
  if (connect(s.fd, a.ai_addr, a.ai_addrlen) == 0) return 0;
  // The return value is taken from errno before the destructor of s runs close(), which could
  // overwrite it.
  if (errno != EINPROGRESS) return errno;
  while (true) {
    // Recomputed on each pass, so a poll() cut short by a signal resumes with only the time that
    // remains. Rounding up turns a last 0.4 ms into a 1 ms wait instead of an early ETIMEDOUT.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{s.fd, POLLOUT, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ETIMEDOUT;
    // The outcome of a pending connect is the socket's pending error.
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
    return error;
  }
}

}  // namespace

int TryTcpConnect(const std::string& host, unsigned int port, std::chrono::milliseconds limit) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
    return -1;
  std::unique_ptr<addrinfo, AddrInfoFree> list(found);
  const auto deadline = Clock::now() + limit;
  int first = 0;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    int error = ConnectOnce(*a, deadline);
    if (error == 0) return 0;
    if (first == 0) first = error;
  }
  return first;
}

bool OutageWait::Wait(const std::string& host, unsigned int port) {
  const auto start = Clock::now();
  const auto end = start + (budget_ - spent_);
  // Short pauses at first, for a server that restarts at once; never busy.
  auto pause = std::chrono::milliseconds(20);
  bool accepted = false;
  while (!accepted) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) break;
    int error = TryTcpConnect(host, port, std::min(left, std::chrono::milliseconds(1000)));
    if (error == 0) {
      accepted = true;
    } else if (error < 0) {
      break;  // the name no longer resolves: nothing to wait for
    } else {
      std::this_thread::sleep_for(
          std::min(pause, std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now())));
      // The pauses run 20, 40, 80, 160 and then 200 ms.
      pause = std::min(pause * 2, std::chrono::milliseconds(200));
    }
  }
  spent_ += Clock::now() - start;
  // A failed wait uses up the budget even when it broke off early, so later calls return false
  // without connecting until End() is called.
  if (!accepted) spent_ = budget_;
  return accepted;
}

}  // namespace databases
