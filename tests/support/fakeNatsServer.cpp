#include "support/fakeNatsServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testing_support {
namespace {

constexpr auto kPollStep = std::chrono::milliseconds(20);
constexpr int kClientId = 42;

void Send(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

FakeNatsServer::FakeNatsServer(std::function<FakeNatsPlan(int)> plan) : plan_(std::move(plan)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("fake bus server: cannot listen");
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

FakeNatsServer::~FakeNatsServer() {
  stop_ = true;
  acceptor_.join();
  for (std::thread& t : threads_) t.join();
  ::close(listen_fd_);
}

std::vector<FakeNatsServer::Session> FakeNatsServer::Sessions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sessions_;
}

int FakeNatsServer::accepted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(sessions_.size());
}

void FakeNatsServer::Accept() {
  pollfd p{listen_fd_, POLLIN, 0};
  while (!stop_) {
    if (::poll(&p, 1, static_cast<int>(kPollStep.count())) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int index;
    {
      std::lock_guard<std::mutex> lock(mu_);
      index = static_cast<int>(sessions_.size());
      sessions_.emplace_back();
    }
    threads_.emplace_back([this, fd, index] { Serve(fd, index); });
  }
}

void FakeNatsServer::Serve(int fd, int index) {
  const FakeNatsPlan plan = plan_(index);
  const auto start = std::chrono::steady_clock::now();
  // Waits until `until` passes (false when stopped) or, without one, until data comes.
  auto wait = [&](std::optional<std::chrono::steady_clock::time_point> until) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (until) {
        if (std::chrono::steady_clock::now() >= *until) return true;
        std::this_thread::sleep_for(kPollStep / 4);
        continue;
      }
      if (::poll(&p, 1, static_cast<int>(kPollStep.count())) > 0) return true;
    }
    return false;
  };
  auto record = [&](auto change) {
    std::lock_guard<std::mutex> lock(mu_);
    change(sessions_[static_cast<size_t>(index)]);
  };

  bool open = true;
  if (plan.send_info && wait(start + plan.info_delay)) {
    Send(fd,
         "INFO {\"server_id\":\"fake\",\"version\":\"2.9.10\",\"proto\":1,\"host\":\"127.0.0.1\","
         "\"port\":" +
             std::to_string(port_) + ",\"headers\":true,\"max_payload\":1048576,\"client_id\":" +
             std::to_string(kClientId) + (plan.tls_required ? ",\"tls_required\":true" : "") +
             "}\r\n");
  }
  std::string buf, sid;
  int received = 0;
  while (open && wait(std::nullopt)) {
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) {
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      record([&](Session& s) { s.closed_by_client = took; });
      break;
    }
    if (plan.tls_required) continue;  // a TLS handshake, never answered
    buf.append(chunk, static_cast<size_t>(n));
    size_t eol;
    while (open && (eol = buf.find("\r\n")) != std::string::npos) {
      std::string line = buf.substr(0, eol);
      size_t used = eol + 2;
      if (line.starts_with("PUB ")) {
        size_t size = std::stoul(line.substr(line.rfind(' ') + 1));
        if (buf.size() < used + size + 2) break;
        used += size + 2;
      }
      buf.erase(0, used);
      record([&](Session& s) { s.lines.push_back(line); });
      if (line == "PING" && plan.answer_ping) {
        if (!wait(std::chrono::steady_clock::now() + plan.pong_delay)) break;
        Send(fd, "PONG\r\n");
      } else if (line.starts_with("SUB ")) {
        sid = line.substr(line.rfind(' ') + 1);
      } else if (line.starts_with("PUB ")) {
        std::string head = line.substr(0, line.rfind(' '));
        std::string reply = head.substr(head.rfind(' ') + 1);
        if (++received == plan.error_at_request) {
          Send(fd, plan.error_line);
          if (plan.close_after_error) open = false;
        } else {
          Send(fd, "MSG " + reply + " " + sid + " 2\r\nok\r\n");
          record([&](Session& s) { ++s.requests; });
        }
      }
    }
  }
  ::close(fd);
}

}  // namespace testing_support
