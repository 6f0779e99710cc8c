#include "base/secretFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/reason.h"

namespace base {
namespace {

std::string Failure(std::string_view key, const std::string& path, const std::string& why) {
  std::string text(key);
  text += ": " + path + ": " + why;
  return text;
}

// Opens `path` for reading and makes sure it is a regular file: a directory or a device named
// by mistake would otherwise reach the client library, whose texts for them are unclear.
int OpenRegular(std::string_view key, const std::string& path, std::string* err) {
  if (path.find('\0') != std::string::npos) {
    *err = Failure(key, path, "invalid file name");
    return -1;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *err = Failure(key, path, Reason(errno));
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *err = Failure(key, path, Reason(errno));
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    *err = Failure(key, path, S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file");
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void Wipe(std::string* s) {
  if (!s->empty()) {
    // Through a volatile pointer, so that the stores are not dropped as dead.
    volatile char* p = s->data();
    for (size_t i = 0; i < s->size(); ++i) p[i] = 0;
  }
  s->clear();
}

bool CheckReadableFile(std::string_view key, const std::string& path, std::string* err) {
  int fd = OpenRegular(key, path, err);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool ReadSecretFile(std::string_view key, const std::string& path, std::string* content,
                    std::string* err) {
  int fd = OpenRegular(key, path, err);
  if (fd < 0) return false;
  content->clear();
  char buf[4096];
  bool ok = true;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = Failure(key, path, Reason(errno));
      ok = false;
      break;
    }
    if (n == 0) break;
    content->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  volatile char* p = buf;
  for (size_t i = 0; i < sizeof buf; ++i) p[i] = 0;
  if (!ok) Wipe(content);
  return ok;
}

}  // namespace base
