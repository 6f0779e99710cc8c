#pragma once

#include <cstddef>
#include <string_view>

namespace config {

// A setting that says how many of something to use side by side (connections, requests in
// flight). Absent, null or empty text (a list or a mapping reads as such): 1. Otherwise a decimal
// number from 1 to `most`, without sign or blanks. Any other value stops start-up at the settings
// stage with a message naming the key, the value and the range.
size_t CountSetting(std::string_view key, size_t most);

}  // namespace config
