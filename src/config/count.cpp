/*
 * Reads a count from the loaded Config and range-checks it; before Init() has run, each key reads
 * as absent and gives 1.
 */
#include "config/count.h"

#include <string>

#include "base/stop.h"
#include "config/config.h"

namespace config {
namespace {

bool ParseCount(std::string_view text, size_t most, size_t* out) {
  // Nine digits keep the value below 10^9, so the loop cannot overflow; "0000000001" is refused
  // for its length.
  if (text.empty() || text.size() > 9) return false;
  size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  if (value < 1 || value > most) return false;
  *out = value;
  return true;
}

}  // namespace

size_t CountSetting(std::string_view key, size_t most) {
  const std::string text = Config.GetString(key);
  size_t value = 1;
  if (text.empty() || ParseCount(text, most, &value)) return value;
  base::Stop(std::string(key) + " 设置错误：\"" + text + "\"，应为 1 到 " + std::to_string(most) +
                 " 的整数",
             "settings");
}

}  // namespace config
