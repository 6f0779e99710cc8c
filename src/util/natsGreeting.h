#pragma once

// The time limit of the bus greeting. The client library opens its TCP connection within its own
// time limit but does not hold the rest of the greeting to it: a server that reads CONNECT and
// PING and never answers PONG keeps the library polling for good, and a server that asks for TLS
// and then stays silent blocks it in the TLS handshake. The library gives us no handle on the
// socket while it connects, so this watch finds the sockets it opens and shuts down each one whose
// greeting is still going on when the limit has passed since the TCP connection was established.
// The library then sees the connection end, fails that server, and goes on with the next one of
// its list; it closes the socket itself.
//
// The watch never acts on the library's descriptor numbers, which the library may close and reuse
// at any moment: it learns the sockets from the names of /proc/self/fd and the kernel's TCP
// tables, and shuts a socket down through a duplicate of its own that it has checked to be that
// socket.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace util {

class GreetingDeadline {
 public:
  // Starts watching: every TCP socket opened from now on by this process whose peer is one of
  // `servers` ("nats://host:port" or "host:port", the host a name or an address, IPv6 in
  // brackets), by address and port, counts as a greeting that must end within `limit` of being
  // connected. A name counts with every address it resolves to now. Sockets open before the call
  // are never touched. The watch runs on a thread of its own.
  GreetingDeadline(const std::vector<std::string>& servers, std::chrono::milliseconds limit);
  // Stops watching (joins the thread). Call as soon as the library's connect call has returned:
  // from then on the socket carries the established connection.
  ~GreetingDeadline();
  GreetingDeadline(const GreetingDeadline&) = delete;
  GreetingDeadline& operator=(const GreetingDeadline&) = delete;

 private:
  struct Watched {
    ino_t ino = 0;
    std::chrono::steady_clock::time_point connected;
    bool cut = false;
  };

  void Watch();
  void Scan();

  // The servers' addresses (16 bytes, IPv4 as IPv4-mapped IPv6) with their ports.
  std::set<std::pair<std::string, int>> peers_;
  std::chrono::milliseconds limit_;
  std::set<std::pair<int, ino_t>> before_;        // set by the constructor, then read-only
  std::vector<std::pair<int, Watched>> watched_;  // watch thread only
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace util
