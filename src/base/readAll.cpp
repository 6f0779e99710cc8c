/*
 * Drains a descriptor in 64 KiB chunks; success and failure share one exit.
 */
#include "base/readAll.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace base {

int ReadToEnd(int fd, std::string* out) {
  char buf[65536];
  int failure = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved at once, because later calls may change errno.
      failure = errno;
      break;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  explicit_bzero(buf, sizeof buf);
  return failure;
}

}  // namespace base
