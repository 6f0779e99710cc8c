/*
 * Brings about faults in connections and processes, and checks how a job came through them. A
 * relay can hold a client back, a NATS server's connection limit can be changed while it runs, and
 * a process can be stopped and resumed. Changes to the NATS server take effect some time after
 * they are asked for, so the helpers poll its monitoring pages until the new state shows;
 * CloseAtLimit() builds on this.
 */
#include "support/faults.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "support/process.h"

namespace testing_support {

HoldingRelay::HoldingRelay(int upstream_port, std::function<void()> on_accept)
    : upstream_port_(upstream_port), on_accept_(std::move(on_accept)), server_([this](int client) {
        Relay(client);
        close(client);
      }) {}

void HoldingRelay::Relay(int client) {
  // Runs before the upstream connection is made: while the callback blocks, the client is
  // connected but gets no bytes.
  if (on_accept_) on_accept_();
  int server = ConnectLoopback(upstream_port_);
  if (server < 0) return;
  // One connection at a time is all the tests need: relay until either side closes.
  Pump(client, server, server_.stopping_fd());
  close(server);
}

namespace {

// Occurrences of `needle` in `text`.
size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

std::string LimitedNatsServer::Conf(int limit) const {
  return "max_connections: " + std::to_string(limit) +
         "\nno_header_support: true\ncluster { name: limit, listen: \"127.0.0.1:" +
         std::to_string(cluster) + "\", no_advertise: true }\n";
}

bool LimitedNatsServer::SetLimit(int limit) {
  dir.Write("nats.conf", Conf(limit));
  if (kill(server.pid(), SIGHUP) != 0) return false;
  // The signal only asks for a reload, so the monitor is polled until it shows the new limit. The
  // closing comma keeps a limit of 1 from matching 10.
  const std::string taken = "\"max_connections\": " + std::to_string(limit) + ",";
  return Eventually([&] { return Monitor("/varz").find(taken) != std::string::npos; },
                    std::chrono::seconds(30));
}

bool LimitedNatsServer::OpenConnections(int n) const {
  const std::string count = "\"num_connections\": " + std::to_string(n) + ",";
  return Eventually([&] { return Monitor("/connz").find(count) != std::string::npos; },
                    std::chrono::seconds(30));
}

size_t LimitedNatsServer::ClosedAtLimit() const {
  return CountOf(Monitor("/connz?state=closed"), "\"reason\": \"Maximum Connections Exceeded\"");
}

std::vector<std::string> RoutedTo(const LimitedNatsServer& limited) {
  // The cluster name must be the one that Conf() writes, and the route leads to the cluster port
  // given there.
  return {"--cluster",      "nats://127.0.0.1:" + std::to_string(FreePort()),
          "--routes",       "nats://127.0.0.1:" + std::to_string(limited.cluster),
          "--cluster_name", "limit",
          "--no_advertise"};
}

HeldNatsConnection::HeldNatsConnection(int port) : fd_(ConnectLoopback(port)) {
  // The server speaks first, so its INFO line is awaited before CONNECT goes out. The PONG then
  // shows that the server has handled the CONNECT before it.
  const std::string connect = "CONNECT {\"verbose\":false,\"pedantic\":false}\r\nPING\r\n";
  ok_ = fd_ >= 0 && ReadUntil("\r\n") &&
        send(fd_, connect.data(), connect.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(connect.size()) &&
        ReadUntil("PONG\r\n");
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (ok_ && getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) == 0)
    port_ = ntohs(local.sin_port);
}

HeldNatsConnection::~HeldNatsConnection() {
  if (fd_ >= 0) close(fd_);
}

bool HeldNatsConnection::ReadUntil(const std::string& needle) {
  // One deadline covers the whole wait, however many reads it takes.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (seen_.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    char buf[4096];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    seen_.append(buf, static_cast<size_t>(n));
  }
  // Also drops whatever arrived behind the needle, so a later call sees new bytes only.
  seen_.clear();
  return true;
}

// Expects one other connection to be open and a limit that admits two. Lowering the limit to 1
// makes the server close one of them, and which one is not chosen here. If the held one survived,
// the other was closed: the result is true, with the limit left at 1 and its only place taken.
// Otherwise the limit goes back to 2 and another round begins.
bool CloseAtLimit(LimitedNatsServer& limited, std::optional<HeldNatsConnection>& held) {
  for (int round = 0; round < 40; ++round) {
    held.emplace(limited.server.port());
    if (!held->ok() || !limited.OpenConnections(2) || !limited.SetLimit(1) ||
        !limited.OpenConnections(1))
      return false;
    if (limited.Monitor("/connz").find(held->Entry()) != std::string::npos) return true;
    held.reset();
    if (!limited.SetLimit(2)) return false;
  }
  return false;
}

// A pid of 0 or below would make kill() signal a whole group of processes.
Stalled::Stalled(int pid) : pid_(pid) { stopped_ = pid_ > 0 && kill(pid_, SIGSTOP) == 0; }

bool Stalled::Resume() {
  if (!stopped_) return false;
  // Cleared before the signal, so a second call returns false and sends nothing.
  stopped_ = false;
  return kill(pid_, SIGCONT) == 0;
}

namespace {

// The largest size in bytes that the kernel lets the buffers of one TCP socket grow to, for
// receiving (the third value of tcp_rmem) or sending (of tcp_wmem).
int64_t TcpBufferMax(const char* table) {
  std::ifstream in(std::string("/proc/sys/net/ipv4/") + table);
  int64_t low = 0, initial = 0, max = 0;
  in >> low >> initial >> max;
  // Still 0 if the file cannot be read; RowsBeyondSocketBuffers() then falls back on its minimum.
  return max;
}

}  // namespace

int64_t RowsBeyondSocketBuffers() {
  // A row of the result takes 42 bytes on the wire: a 4-byte packet header, the row marker, the
  // null bitmap, two doubles and the 19 characters of the date-time text with their length.
  constexpr int64_t kRowBytes = 42;
  const int64_t buffers = TcpBufferMax("tcp_rmem") + TcpBufferMax("tcp_wmem");
  // Half as much again as both buffers hold. Maxima of 6291456 and 4194304 bytes give 374491 rows,
  // so the minimum of 500000 applies; two of 33554432 give 2396745.
  return std::max<int64_t>(500000, buffers * 3 / 2 / kRowBytes);
}

std::string SanitizerReport(const std::string& err) {
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                           "runtime error:", "UndefinedBehaviorSanitizer",
                           "WARNING: ThreadSanitizer", "ThreadSanitizer:"}) {
    size_t pos = err.find(mark);
    // Starts up to 200 characters before the mark to keep the lines leading to it: a mark at 500
    // gives an excerpt from 300, one at 150 from 0.
    if (pos != std::string::npos) return err.substr(pos > 200 ? pos - 200 : 0, 3000);
  }
  return "";
}

void ExpectCleanExit(const RunResult& r) {
  EXPECT_FALSE(r.timed_out) << "the job hung; output so far:\n" << r.out;
  EXPECT_EQ(r.status, 0) << r.err;
  // Checked apart from the status, since a job can print a "runtime error:" and still exit with 0.
  // Comparing with "" makes a failure print the excerpt.
  EXPECT_EQ(SanitizerReport(r.err), "");
}

}  // namespace testing_support
