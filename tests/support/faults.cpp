#include "support/faults.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "support/process.h"

namespace testing_support {

HoldingRelay::HoldingRelay(int upstream_port, std::function<void()> on_accept)
    : upstream_port_(upstream_port), on_accept_(std::move(on_accept)), server_([this](int client) {
        Relay(client);
        close(client);
      }) {}

void HoldingRelay::Relay(int client) {
  if (on_accept_) on_accept_();
  int server = ConnectLoopback(upstream_port_);
  if (server < 0) return;
  // One connection at a time is all the tests need: relay until either side closes.
  Pump(client, server, server_.stopping_fd());
  close(server);
}

Stalled::Stalled(int pid) : pid_(pid) { stopped_ = pid_ > 0 && kill(pid_, SIGSTOP) == 0; }

bool Stalled::Resume() {
  if (!stopped_) return false;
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
  return max;
}

}  // namespace

int64_t RowsBeyondSocketBuffers() {
  // A row of the result takes 42 bytes on the wire: a 4-byte packet header, the row marker, the
  // null bitmap, two doubles and the 19 characters of the date-time text with their length.
  constexpr int64_t kRowBytes = 42;
  const int64_t buffers = TcpBufferMax("tcp_rmem") + TcpBufferMax("tcp_wmem");
  return std::max<int64_t>(500000, buffers * 3 / 2 / kRowBytes);
}

std::string SanitizerReport(const std::string& err) {
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                           "runtime error:", "UndefinedBehaviorSanitizer",
                           "WARNING: ThreadSanitizer", "ThreadSanitizer:"}) {
    size_t pos = err.find(mark);
    if (pos != std::string::npos) return err.substr(pos > 200 ? pos - 200 : 0, 3000);
  }
  return "";
}

void ExpectCleanExit(const RunResult& r) {
  EXPECT_FALSE(r.timed_out) << "the job hung; output so far:\n" << r.out;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(SanitizerReport(r.err), "");
}

}  // namespace testing_support
