#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

namespace base {

// Console lines on standard output. Each line is assembled in memory and handed on whole. The
// console is one ordered stream: a line goes to the system in one write as soon as it is
// complete, unless a place reserved before it (ReservePlace) is still open; then it is held
// until every place before it has been filled, and written with them. Standard output thus only
// ever receives the lines in the order the program produced them, whichever thread fills the
// places: a run that ends at any moment has printed a prefix of its output, in whole lines.
//
// Standard error is written directly (WriteAll). While lines are held, a line written to
// standard error comes after the standard-output lines that precede the first open place, and
// before that place's own lines.
//
// Thread-safe. Held text is bounded (kConsoleHeldLimit): a thread printing or filling a place
// while that much is held waits until the places before it are filled (LineStream). A line
// printed while a database result is open (PrintLineAtOnce) never waits, so that the server is
// never kept from sending its rows by the console: such lines are the one overshoot of the limit.
// The run prints at most two of them per window of readings (its statement, when the statement
// has already run on a lane of its own, and its heading) and nothing else while a result is open,
// and it waits at its next line that may wait (the window's summary), so the held text stays
// below kConsoleHeldLimit + kConsoleOvershoot.

inline constexpr size_t kConsoleHeldLimit = 4 * 1024 * 1024;
// The most held text beyond kConsoleHeldLimit: the lines printed without waiting by the run
// thread between two of its lines that wait (a window's statement and heading, with the serial
// and the two times, a few hundred bytes for serials of typical length).
inline constexpr size_t kConsoleOvershoot = 64 * 1024;

// Writes `items` joined by single blanks, then a line break.
void PrintLine(std::initializer_list<std::string_view> items);

// The console line PrintLine writes, line break included.
std::string ConsoleLine(std::initializer_list<std::string_view> items);

// The same for a line printed while a database result is open: written or held at once, never
// waiting for room, whatever is held (see kConsoleOvershoot).
void PrintLineAtOnce(std::initializer_list<std::string_view> items);

// Writes `text` followed by a line break.
void PrintText(std::string_view text);

// Writes `lines`: whole lines, each already ending in a line break, kept together.
void PrintLines(std::string_view lines);

// A place in the console stream for lines known later; see LineStream.
using ConsolePlace = uint64_t;
ConsolePlace ReservePlace();
void FillPlace(ConsolePlace place, std::string lines);

// Bytes of console text held behind open places, and the most held at any time so far.
size_t HeldBytes();
size_t PeakHeldBytes();

// For a process about to end: waits until no console write is under way and keeps every later
// one from starting, so that standard output ends after a whole line. Never returns the console.
// Gives up waiting after `limit` (a write stuck on a reader that has stopped reading), leaving
// the console as it is.
void HoldConsole(std::chrono::milliseconds limit);

// Writes the whole buffer to `fd`, going on after short writes and interruptions. A failed
// write (a closed pipe, a full disk) drops the rest: output is not worth stopping the run for.
// False after such a failure, with errno telling why.
bool WriteAll(int fd, std::string_view data);

// Decimal text of an integer, with "-" in front when negative.
std::string Decimal(int64_t value);

// The ordered stream behind the console, on any file descriptor.
//
// Lines written after an open place are held in memory and written once every place before them
// has been filled. Write() waits while the held text has reached `held_limit` bytes, and so does
// Fill() of any place but the first open one (filling that one writes it out with whatever
// follows it up to the next open place): held text stays below held_limit plus the one piece
// being added, whoever adds it. Places cost a few bytes each, and whoever reserves them bounds
// their number.
//
// A filler that waits needs the first open place to be filled by a thread that does not wait on
// it in turn: here the run fills its summary places itself, never while it waits on the warning
// queue, and the warning dispatch fills the warnings' places in the order they were reserved.
//
// Thread-safe. The descriptor is written under the stream's lock: a slow reader holds up every
// writer, as it would a single thread.
class LineStream {
 public:
  using Place = uint64_t;

  LineStream(int fd, size_t held_limit);
  LineStream(const LineStream&) = delete;
  LineStream& operator=(const LineStream&) = delete;

  // Appends `lines` (whole lines): written now when no open place comes before them, else held.
  // With `may_wait` false it never waits for room (the held text may pass the limit by them).
  void Write(std::string_view lines, bool may_wait = true);

  // Reserves the next place in the stream. Every place must be filled exactly once.
  Place Reserve();

  // Puts `lines` into `place` and writes everything that no longer waits behind an open place.
  // Unless `place` is the first open place, waits first while the held text is at its limit.
  void Fill(Place place, std::string lines);

  // Bytes held behind open places; may be read without the lock, so it can be a moment old.
  size_t held() const { return held_.load(std::memory_order_relaxed); }
  // The most bytes held at any one time since construction.
  size_t peak_held() const { return peak_.load(std::memory_order_relaxed); }

  // Takes the stream's lock for good: a write under way completes first, and none follows. False
  // when the lock was not free within `limit`.
  bool Hold(std::chrono::milliseconds limit);

 private:
  struct Entry {
    std::string text;
    bool open = false;
  };

  // Writes the filled entries at the front; called with mu_ held.
  void Release();
  // Counts `n` more bytes held; called with mu_ held.
  void AddHeld(size_t n);

  const int fd_;
  const size_t held_limit_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  // Guarded by mu_. Empty, or beginning with an open place: everything before the first open
  // place has been written. Consecutive held lines share one entry.
  std::deque<Entry> entries_;
  Place front_ = 0;              // the number of entries_.front()
  std::atomic<size_t> held_{0};  // bytes of the filled entries; changed under mu_
  std::atomic<size_t> peak_{0};  // changed under mu_
};

}  // namespace base
