#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace base {

// Console lines on standard output. Each line is assembled in memory and handed to the system
// in one write as soon as it is complete, so a reader watching the output live sees whole lines,
// in order with standard error. Not thread-safe: the program's own logic runs on one thread.

// Writes `items` joined by single blanks, then a line break.
void PrintLine(std::initializer_list<std::string_view> items);

// Writes `text` followed by a line break.
void PrintText(std::string_view text);

// Writes the whole buffer to `fd`, going on after short writes and interruptions. A failed
// write (a closed pipe, a full disk) drops the rest: output is not worth stopping the run for.
void WriteAll(int fd, std::string_view data);

// Decimal text of an integer, with "-" in front when negative.
std::string Decimal(int64_t value);

}  // namespace base
