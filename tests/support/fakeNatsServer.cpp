/*
 * Plays the server's side of a NATS conversation, with delays, silence and errors taken from a
 * plan chosen by connection number. Accept() adds a session record and hands the socket to a
 * thread running Serve(), which greets the client, cuts the incoming bytes into lines and answers
 * them. What it sees goes into the records under mu_, and tests read copies of them.
 */
#include "support/fakeNatsServer.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace testing_support {
namespace {

constexpr int kClientId = 42;

enum class Hold { kDone, kClientClosed, kStopping };

// Holds the connection `fd` until `deadline` without reading from it, but watching for the
// client's end meanwhile, so that a client that gives up during a pause is seen when it does.
Hold HoldUntil(int fd, int stopping_fd, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return Hold::kDone;
    // Rounded up: a remainder of 0.4 ms cut down to 0 would make poll() return at once and the
    // loop spin until the deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd p[2] = {{fd, POLLRDHUP, 0}, {stopping_fd, POLLIN, 0}};
    const int r = poll(p, 2, static_cast<int>(ms));
    if (r < 0 && errno != EINTR) return Hold::kStopping;
    if (r <= 0) continue;
    // Checked first, so that a client's end seen at the same moment as the stop is not recorded as
    // the client giving up.
    if (p[1].revents != 0) return Hold::kStopping;
    if (p[0].revents != 0) return Hold::kClientClosed;
  }
}

}  // namespace

FakeNatsServer::FakeNatsServer(std::function<FakeNatsPlan(int)> plan)
    : plan_(std::move(plan)), server_([this](int fd) { Accept(fd); }) {}

std::vector<FakeNatsServer::Session> FakeNatsServer::Sessions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sessions_;
}

int FakeNatsServer::accepted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(sessions_.size());
}

void FakeNatsServer::Accept(int fd) {
  int index;
  {
    std::lock_guard<std::mutex> lock(mu_);
    index = static_cast<int>(sessions_.size());
    // Added under the same lock that read the size, so index is this session's place. The vector
    // may move its elements as it grows, so Serve() keeps the index and not a reference.
    sessions_.emplace_back();
  }
  server_.Spawn([this, fd, index] {
    Serve(fd, index);
    ::close(fd);
  });
}

void FakeNatsServer::Serve(int fd, int index) {
  // Called without mu_ on the connection's own thread, so several threads may be in the plan
  // function at once.
  const FakeNatsPlan plan = plan_(index);
  const auto start = std::chrono::steady_clock::now();
  auto record = [&](auto change) {
    std::lock_guard<std::mutex> lock(mu_);
    change(sessions_[static_cast<size_t>(index)]);
  };

  auto client_closed = [&] {
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    record([&](Session& s) { s.closed_by_client = took; });
  };
  // Held until `deadline`: false when the session ends meanwhile.
  auto hold = [&](std::chrono::steady_clock::time_point deadline) {
    Hold h = HoldUntil(fd, server_.stopping_fd(), deadline);
    if (h == Hold::kClientClosed) client_closed();
    return h == Hold::kDone;
  };

  bool open = true;
  if (plan.send_info && !hold(start + plan.info_delay)) return;
  if (plan.send_info) {
    SendAll(
        fd,
        "INFO {\"server_id\":\"fake\",\"version\":\"2.9.10\",\"proto\":1,\"host\":\"127.0.0.1\","
        "\"port\":" +
            std::to_string(server_.port()) +
            ",\"headers\":true,\"max_payload\":1048576,\"client_id\":" + std::to_string(kClientId) +
            (plan.tls_required ? ",\"tls_required\":true" : "") +
            (plan.nonce.empty() ? "" : ",\"auth_required\":true,\"nonce\":\"" + plan.nonce + "\"") +
            "}\r\n");
  }
  std::string buf, sid;
  int received = 0;
  while (open && server_.WaitReadable(fd)) {
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) {
      client_closed();
      break;
    }
    if (plan.tls_required) continue;  // a TLS handshake, never answered
    buf.append(chunk, static_cast<size_t>(n));
    size_t eol;
    while (open && (eol = buf.find("\r\n")) != std::string::npos) {
      std::string line = buf.substr(0, eol);
      size_t used = eol + 2;
      // A PUB counts only with its payload. "PUB a b.7 5" takes 13 bytes with its line end and the
      // payload 7 with its own, so 20 must be there; until then buf stays as it is and the line is
      // parsed again after the next read.
      if (line.starts_with("PUB ")) {
        size_t size = std::stoul(line.substr(line.rfind(' ') + 1));
        if (buf.size() < used + size + 2) break;
        used += size + 2;
      }
      buf.erase(0, used);
      record([&](Session& s) { s.lines.push_back(line); });
      if (line == "PING" && plan.answer_ping) {
        if (!hold(std::chrono::steady_clock::now() + plan.pong_delay)) break;
        SendAll(fd, "PONG\r\n");
      } else if (line.starts_with("SUB ")) {
        sid = line.substr(line.rfind(' ') + 1);
      } else if (line.starts_with("PUB ")) {
        std::string head = line.substr(0, line.rfind(' '));
        std::string reply = head.substr(head.rfind(' ') + 1);
        // The count starts at 1, so a plan number of 0 matches no request. A reply subject "b.7"
        // becomes "b." here.
        if (++received == plan.untokened_reply_at_request)
          reply = reply.substr(0, reply.rfind('.') + 1);
        if (received == plan.error_at_request) {
          SendAll(fd, plan.error_line);
          // Ends both loops, after which the thread closes the socket; closed_by_client stays
          // unset.
          if (plan.close_after_error) open = false;
        } else {
          SendAll(fd, "MSG " + reply + " " + sid + " 2\r\nok\r\n");
          record([&](Session& s) { ++s.requests; });
        }
      }
    }
  }
}

}  // namespace testing_support
