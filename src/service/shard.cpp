#include "service/shard.h"

#include <charconv>

#include "base/stop.h"
#include "config/config.h"
#include "config/settings.h"

namespace service {

Shard shard;

uint64_t Fnv1a64(std::string_view bytes) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

namespace {

// Decimal digits only: from_chars alone would also take a leading "-".
bool ReadCount(std::string_view text, uint64_t* out) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool ParseShard(std::string_view text, Shard* out) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  uint64_t k = 0, n = 0;
  if (!ReadCount(text.substr(0, slash), &k) || !ReadCount(text.substr(slash + 1), &n)) return false;
  if (k < 1 || k > n) return false;
  out->index = k - 1;
  out->count = n;
  return true;
}

bool InShard(const Shard& s, std::string_view serial) {
  return s.count <= 1 || Fnv1a64(serial) % s.count == s.index;
}

std::string BadShardMessage(std::string_view value) {
  std::string text = "monitoring.shard 设置错误：\"";
  text.append(value);
  text.append("\"，应为 \"k/n\"（k、n 为整数，1 ≤ k ≤ n）");
  return text;
}

void InitShard() {
  // Only an absent (or null) setting means the whole fleet: an empty text, a list or a mapping
  // is refused, since an instance that took it for the whole fleet would repeat the others'
  // warnings.
  if (!config::Config.Has(config::Key("monitoring.shard"))) return;
  const std::string text = config::Config.GetString(config::Key("monitoring.shard"));
  if (!ParseShard(text, &shard)) base::Stop(BadShardMessage(text), "settings");
}

}  // namespace service
