#include "base/console.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace base {
void WriteAll(int fd, std::string_view text) {
  const char* data = text.data();
  size_t size = text.size();
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void PrintLine(std::initializer_list<std::string_view> items) {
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
  WriteAll(STDOUT_FILENO, line);
}

void PrintText(std::string_view text) { PrintLine({text}); }

std::string Decimal(int64_t value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

}  // namespace base
