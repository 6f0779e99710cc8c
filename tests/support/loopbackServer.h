#pragma once

// A TCP server of the test's own on a free port of 127.0.0.1: the listening socket, the thread
// that accepts connections, and the signal that ends them all. The protocol fakes and the relay of
// this toolkit are built on it and supply only what they do with one connection.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support {

class LoopbackServer {
 public:
  // Listens before it returns and hands each accepted connection to `serve` on the accepting
  // thread, which takes no other connection until `serve` returns. `serve` owns the descriptor
  // (closes it), and hands long work to Spawn() to serve connections side by side.
  explicit LoopbackServer(std::function<void(int fd)> serve, int backlog = 16);
  // Stops accepting, makes every wait below return false, and joins the accepting thread and the
  // spawned ones. An owner whose `serve` uses its other members declares the server last, so that
  // it goes first.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // Connections accepted so far.
  int accepted() const { return accepted_; }

  // Runs `work` on a thread of its own, joined when the server goes away. Called from `serve`.
  void Spawn(std::function<void()> work);
  // Waits until `fd` is readable or closed (true), or until the server is going away or poll
  // fails (false).
  bool WaitReadable(int fd) const;
  // Waits until `deadline` (true), unless the server is going away first (false).
  bool SleepUntil(std::chrono::steady_clock::time_point deadline) const;
  // Readable once the server is going away: for a `serve` that polls several descriptors.
  int stopping_fd() const { return wake_[0]; }

 private:
  void Accept();

  std::function<void(int)> serve_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::thread> spawned_;  // guarded by mu_
  std::thread acceptor_;
};

// Sends all of `data` on the socket `fd`, without SIGPIPE; false when the connection fails first.
bool SendAll(int fd, std::string_view data);

// Relays bytes between the sockets `client` and `server` until either side closes, a send fails
// or `stopping_fd` becomes readable. When `pass` is given it sees each piece read from one side
// (`from_client` says which) before it goes to the other: it may change the piece, or return
// false to hold it back (the caller then keeps it and sends it later as part of a changed piece).
// True when the client closed first.
bool Pump(int client, int server, int stopping_fd,
          const std::function<bool(bool from_client, std::string* piece)>& pass = nullptr);

}  // namespace testing_support
