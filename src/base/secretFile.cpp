#include "base/secretFile.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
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

// What a file may be: any readable file, or a secret kept from group and others.
enum class Kind { kPublic, kSecret };

std::string Octal(unsigned mode) {
  std::string out = "0";
  for (int shift = mode > 0777 ? 9 : 6; shift >= 0; shift -= 3)
    out.push_back(static_cast<char>('0' + ((mode >> shift) & 7)));
  return out;
}

// Opens `path` for reading and makes sure it is a regular file of at most `limit` bytes: a
// directory or a device named by mistake would otherwise reach the client library, whose texts
// for them are unclear. A secret must be kept from group and others (root's file may be read by
// its group), as ssh and libpq demand of private keys.
int OpenRegular(std::string_view key, const std::string& path, Kind kind, size_t limit,
                std::string* err) {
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
  if (static_cast<uint64_t>(st.st_size) > limit) {
    *err = Failure(key, path,
                   "larger than " + std::to_string(limit / 1024) + " KiB (" +
                       std::to_string(st.st_size) + " bytes)");
    ::close(fd);
    return -1;
  }
  const unsigned mode = st.st_mode & 07777;
  const unsigned refused = st.st_uid == 0 ? (S_IWGRP | S_IXGRP | S_IRWXO) : (S_IRWXG | S_IRWXO);
  if (kind == Kind::kSecret && (mode & refused) != 0) {
    *err =
        Failure(key, path,
                "mode " + Octal(mode) +
                    " gives group or others access (give it mode 0600, or 0640 with owner root)");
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

void KeepOutOfCoreFiles() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

void Wipe(std::string* s) {
  if (!s->empty()) {
    // Through a volatile pointer, so that the stores are not dropped as dead.
    volatile char* p = s->data();
    for (size_t i = 0; i < s->size(); ++i) p[i] = 0;
  }
  s->clear();
}

bool CheckReadableFile(std::string_view key, const std::string& path, std::string* err) {
  int fd = OpenRegular(key, path, Kind::kPublic, kMaxPemBytes, err);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool CheckSecretFile(std::string_view key, const std::string& path, std::string* err) {
  int fd = OpenRegular(key, path, Kind::kSecret, kMaxPemBytes, err);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool ReadSecretFile(std::string_view key, const std::string& path, std::string* content,
                    std::string* err) {
  int fd = OpenRegular(key, path, Kind::kSecret, kMaxSecretBytes, err);
  if (fd < 0) return false;
  content->clear();
  const int failure = ReadToEnd(fd, content);
  ::close(fd);
  // A file that grew after the check.
  if (failure == 0 && content->size() > kMaxSecretBytes) {
    *err = Failure(key, path, "larger than " + std::to_string(kMaxSecretBytes / 1024) + " KiB");
    Wipe(content);
    return false;
  }
  if (failure == 0) return true;
  *err = Failure(key, path, Reason(failure));
  Wipe(content);
  return false;
}

}  // namespace base
