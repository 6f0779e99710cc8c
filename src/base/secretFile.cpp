#include "base/secretFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/readAll.h"
#include "base/reason.h"

namespace base {
namespace {

std::string Failure(std::string_view key, const std::string& path, const std::string& why) {
  std::string text(key);
  text += ": " + Printable(path) + ": " + why;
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

std::string Printable(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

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
  const int failure = ReadToEnd(fd, content);
  ::close(fd);
  if (failure == 0) return true;
  *err = Failure(key, path, Reason(failure));
  Wipe(content);
  return false;
}

}  // namespace base
