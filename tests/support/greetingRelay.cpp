#include "support/greetingRelay.h"

#include <unistd.h>

#include <cstring>

#include "support/process.h"

namespace testing_support {

GreetingRelay::GreetingRelay(int upstream_port, uint32_t hide)
    : upstream_port_(upstream_port), hide_(hide), server_([this](int client) {
        Relay(client);
        close(client);
      }) {}

namespace {

// Clears the bits `hide` in the capabilities of the greeting at the start of `buf`, once the
// whole packet is there: the lower 16 bits follow the protocol version, the server version (NUL
// ended), the connection id and the first 8 bytes of the scramble with their filler; the upper
// 16 follow the character set and the status.
bool Rewrite(std::string* buf, uint32_t hide) {
  if (buf->size() < 4) return false;
  const auto b = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>((*buf)[i]));
  };
  const size_t length = b(0) | (b(1) << 8) | (b(2) << 16);
  if (buf->size() < 4 + length) return false;
  const size_t version_end = buf->find('\0', 5);
  const size_t low = version_end + 1 + 4 + 8 + 1;
  if (version_end == std::string::npos || low + 7 > 4 + length) return true;  // left as it is
  const size_t high = low + 2 + 1 + 2;
  (*buf)[low] = static_cast<char>(b(low) & ~(hide & 0xff));
  (*buf)[low + 1] = static_cast<char>(b(low + 1) & ~((hide >> 8) & 0xff));
  (*buf)[high] = static_cast<char>(b(high) & ~((hide >> 16) & 0xff));
  (*buf)[high + 1] = static_cast<char>(b(high + 1) & ~((hide >> 24) & 0xff));
  return true;
}

}  // namespace

void GreetingRelay::Relay(int client) {
  Session session;
  int server = ConnectLoopback(upstream_port_);
  if (server >= 0) {
    std::string greeting;
    bool greeted = hide_ == 0;
    session.client_closed =
        Pump(client, server, server_.stopping_fd(), [&](bool from_client, std::string* piece) {
          if (from_client) {
            session.from_client += *piece;
            return true;
          }
          if (greeted) return true;
          greeting += *piece;
          if (!Rewrite(&greeting, hide_)) return false;
          greeted = true;
          piece->swap(greeting);
          return true;
        });
    close(server);
  }
  std::lock_guard<std::mutex> lock(mu_);
  sessions_.push_back(std::move(session));
  ended_.notify_all();
}

std::vector<GreetingRelay::Session> GreetingRelay::Sessions(size_t n,
                                                            std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  ended_.wait_for(lock, limit, [&] { return sessions_.size() >= n; });
  return {sessions_.begin(), sessions_.begin() + static_cast<long>(std::min(n, sessions_.size()))};
}

}  // namespace testing_support
