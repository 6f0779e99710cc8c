/*
 * Joins items into whole lines and passes them through one process-wide LineStream on standard
 * output. Write() goes straight to the descriptor while entries_ is empty; once Reserve() has
 * queued an open entry, later text queues behind it. Fill() closes an entry and calls Release(),
 * which writes the closed entries at the front and wakes waiting threads.
 */
#include "base/console.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>

#include "base/stall.h"

namespace base {
namespace {

// Held text is written in pieces of about this size: few system calls, little extra memory.
constexpr size_t kWriteChunk = 64 * 1024;

LineStream& Console() {
  // Never destroyed: lines may still be printed while the process ends.
  static LineStream* console = new LineStream(STDOUT_FILENO, kConsoleHeldLimit);
  return *console;
}

}  // namespace

bool WriteAll(int fd, std::string_view text) {
  const char* data = text.data();
  size_t size = text.size();
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void PrintLine(std::initializer_list<std::string_view> items) {
  Console().Write(ConsoleLine(items));
}

std::string ConsoleLine(std::initializer_list<std::string_view> items) {
  std::string line;
  size_t size = items.size() + 1;
  for (std::string_view item : items) size += item.size();
  line.reserve(size);
  bool first = true;
  for (std::string_view item : items) {
    if (!first) line.push_back(' ');
    first = false;
    line.append(item);
  }
  line.push_back('\n');
  return line;
}

void PrintLineAtOnce(std::initializer_list<std::string_view> items) {
  Console().Write(ConsoleLine(items), false);
}

void PrintText(std::string_view text) { PrintLine({text}); }

void PrintLines(std::string_view lines) { Console().Write(lines); }

ConsolePlace ReservePlace() { return Console().Reserve(); }

void FillPlace(ConsolePlace place, std::string lines) { Console().Fill(place, std::move(lines)); }

size_t HeldBytes() { return Console().held(); }

size_t PeakHeldBytes() { return Console().peak_held(); }

void HoldConsole(std::chrono::milliseconds limit) { Console().Hold(limit); }

std::string Decimal(int64_t value) {
  // The lowest int64_t takes 20 characters; to_chars adds no terminating zero, so res.ptr marks
  // the end.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

LineStream::LineStream(int fd, size_t held_limit) : fd_(fd), held_limit_(held_limit) {}

void LineStream::Write(std::string_view lines, bool may_wait) {
  std::unique_lock<std::mutex> lock(mu_);
  auto room = [this] { return entries_.empty() || held_ < held_limit_; };
  if (may_wait && !room()) {
    // A hook called from here runs with mu_ held, so it must not print through this stream: the
    // mutex is not recursive.
    Stalling(true);
    room_.wait(lock, room);
    Stalling(false);
  }
  if (entries_.empty()) {
    WriteAll(fd_, lines);
    return;
  }
  // Text must not join an open entry, because Fill() replaces that entry's text.
  if (entries_.back().open) entries_.emplace_back();
  entries_.back().text.append(lines);
  AddHeld(lines.size());
}

LineStream::Place LineStream::Reserve() {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.push_back(Entry{{}, true});
  // Held lines take numbers too: with front_ at 5 and three entries after the push, the place is
  // 7, which Fill() finds at index 7 - 5 = 2.
  return front_ + entries_.size() - 1;
}

void LineStream::Fill(Place place, std::string lines) {
  std::unique_lock<std::mutex> lock(mu_);
  // The first open place is never held back: filling it is what makes room.
  auto room = [&] { return place == front_ || held_ < held_limit_; };
  if (!room()) {
    Stalling(true);
    room_.wait(lock, room);
    Stalling(false);
  }
  Entry& e = entries_.at(place - front_);
  AddHeld(lines.size());
  e.text = std::move(lines);
  e.open = false;
  Release();
}

bool LineStream::Hold(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // Polled because std::mutex has no timed lock; a zero limit still makes one try.
  while (!mu_.try_lock()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void LineStream::AddHeld(size_t n) {
  size_t now = held_.load(std::memory_order_relaxed) + n;
  held_.store(now, std::memory_order_relaxed);
  if (now > peak_.load(std::memory_order_relaxed)) peak_.store(now, std::memory_order_relaxed);
}

void LineStream::Release() {
  if (entries_.empty() || entries_.front().open) return;
  std::string out;
  while (!entries_.empty() && !entries_.front().open) {
    const std::string& text = entries_.front().text;
    held_ -= text.size();
    // After 40 KiB gathered, a text of 30 KiB would pass 64 KiB, so the 40 go out first. This also
    // empties `out` before a large text is written directly below, which keeps the order.
    if (out.size() + text.size() > kWriteChunk && !out.empty()) {
      WriteAll(fd_, out);
      out.clear();
    }
    if (text.size() >= kWriteChunk) {
      WriteAll(fd_, text);
    } else {
      out.append(text);
    }
    entries_.pop_front();
    ++front_;
  }
  if (!out.empty()) WriteAll(fd_, out);
  // Wakes all waiters because their conditions differ: a filler whose place is now front_ may go
  // on even with the held text at its limit.
  room_.notify_all();
}

}  // namespace base
