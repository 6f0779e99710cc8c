#pragma once

#include <chrono>
#include <string>

namespace databases {

// One TCP connection attempt to host:port, without logging in: 0 when something accepted it
// (the connection is closed at once), else why not as an errno value, ETIMEDOUT when `limit`
// passed first. -1 when the host name cannot be resolved. Every address of the host is tried in
// turn; the reason given is the first address's.
int TryTcpConnect(const std::string& host, unsigned int port, std::chrono::milliseconds limit);

// The time that one outage of the server may cost the run: once opening a connection has failed
// because the server did not take it, the statement waits for the server to accept again, but
// all waits and failed attempts of one outage together stay within the budget. A connection
// that opens again ends the outage and restores the whole budget. Used from one thread.
class OutageWait {
 public:
  explicit OutageWait(std::chrono::milliseconds budget) : budget_(budget) {}

  // Counts time lost to a failed attempt against the budget.
  void Spend(std::chrono::steady_clock::duration d) { spent_ += d; }
  // Waits until host:port accepts a TCP connection, within what is left of the budget. True
  // when it does; false when the budget is used up (at once when nothing is left).
  bool Wait(const std::string& host, unsigned int port);
  // A connection stands again.
  void End() { spent_ = {}; }

 private:
  std::chrono::steady_clock::duration budget_;
  std::chrono::steady_clock::duration spent_{};
};

}  // namespace databases
