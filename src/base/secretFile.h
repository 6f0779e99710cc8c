#pragma once

// Files named by settings that hold certificates, keys, seeds or passwords. The texts of the
// failures name the setting and the file, never what the file holds.

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// The largest files read: a secret (password, NKey seed, credentials file) and a PEM file
// (certificates and keys). A larger file is refused before anything is read from it.
inline constexpr size_t kMaxSecretBytes = 64 * 1024;
inline constexpr size_t kMaxPemBytes = 4 * 1024 * 1024;

// Whether `path` (the value of setting `key`) is a regular file that this process can open for
// reading, of at most kMaxPemBytes. On failure *err reads "<key>: <path>: <reason>", e.g.
// "datasource.tls.ca: /etc/em/ca.pem: no such file or directory" or "...: is a directory".
bool CheckReadableFile(std::string_view key, const std::string& path, std::string* err);

// As CheckReadableFile(), for a private key: besides, neither its group nor others may have
// any access to it, unless it belongs to root, whose file its group may read (0640 root:group).
// Else *err names the mode: "datasource.tls.key: /etc/em/key.pem: mode 0644 gives group or
// others access (give it mode 0600, or 0640 with owner root)".
bool CheckSecretFile(std::string_view key, const std::string& path, std::string* err);

// Reads the whole of `path` (checked as CheckSecretFile() does, and at most kMaxSecretBytes)
// into *content. The read buffer is wiped before it is freed, so that only *content holds the
// bytes; the caller wipes that with Wipe() once the secret is no longer needed.
bool ReadSecretFile(std::string_view key, const std::string& path, std::string* content,
                    std::string* err);

// `text` as it may be written in a line of stderr: control characters (a line break above all,
// which would forge a line of its own) shown as "\xNN"; everything else as it is.
std::string Printable(std::string_view text);

// Marks the process not dumpable (prctl PR_SET_DUMPABLE 0): no core file, and no other process
// of the same user may read its memory. Called once the configuration, which may hold the
// database password, has been read; the secret files are read after it.
void KeepOutOfCoreFiles();

// Overwrites the bytes of `s` before it is cleared, so that they do not linger in freed memory.
void Wipe(std::string* s);

}  // namespace base
