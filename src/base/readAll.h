#pragma once

// Reading a whole file that is already open.

#include <string>

namespace base {

// Reads from `fd` until its end and appends the bytes to *out; a read interrupted by a signal is
// made again. Returns 0, or the errno of the read that failed (what came before it stays in
// *out). The bytes pass through a buffer on the stack that is zeroed before the return, so that a
// secret read this way is left in *out only.
int ReadToEnd(int fd, std::string* out);

}  // namespace base
