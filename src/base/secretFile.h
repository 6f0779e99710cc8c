#pragma once

// Files named by settings that hold certificates, keys, seeds or passwords. The texts of the
// failures name the setting and the file, never what the file holds.

#include <string>
#include <string_view>

namespace base {

// Whether `path` (the value of setting `key`) is a regular file that this process can open for
// reading. On failure *err reads "<key>: <path>: <reason>", e.g. "datasource.tls.ca:
// /etc/em/ca.pem: no such file or directory" or "...: is a directory".
bool CheckReadableFile(std::string_view key, const std::string& path, std::string* err);

// Reads the whole of `path` (checked as above) into *content. The read buffer is wiped before it
// is freed, so that only *content holds the bytes; the caller wipes that with Wipe() once the
// secret is no longer needed.
bool ReadSecretFile(std::string_view key, const std::string& path, std::string* content,
                    std::string* err);

// `text` as it may be written in a line of stderr: control characters (a line break above all,
// which would forge a line of its own) shown as "\xNN"; everything else as it is.
std::string Printable(std::string_view text);

// Overwrites the bytes of `s` before it is cleared, so that they do not linger in freed memory.
void Wipe(std::string* s);

}  // namespace base
