#include "support/faults.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "support/process.h"

namespace testing_support {
namespace {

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

HoldingRelay::HoldingRelay(int upstream_port, std::function<void()> on_accept)
    : upstream_port_(upstream_port), on_accept_(std::move(on_accept)) {
  listen_fd_ = ListenLoopback(&port_);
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

std::string SanitizerReport(const std::string& err) {
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                           "runtime error:", "UndefinedBehaviorSanitizer"}) {
    size_t pos = err.find(mark);
    if (pos != std::string::npos) return err.substr(pos > 200 ? pos - 200 : 0, 3000);
  }
  return "";
}

}  // namespace testing_support
