#pragma once

// The system's reason for a failed call, as it reads inside our error texts.

#include <cstring>
#include <string>

#include "base/ascii.h"

namespace base {

// The C library's description of `error` with its first letter in lower case ("no such file or
// directory").
inline std::string Reason(int error) {
  std::string text = std::strerror(error);
  if (!text.empty()) text[0] = AsciiLower(text[0]);
  return text;
}

}  // namespace base
