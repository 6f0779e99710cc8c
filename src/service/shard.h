#pragma once

// A part of the fleet: n instances with the same registry and the settings "1/n" to "n/n" each
// examine their own devices, and together every device exactly once. A device belongs to part k
// of n when the FNV-1a 64-bit hash of its serial's bytes, modulo n, is k - 1; the serial alone
// decides, so an operator can tell from a serial which instance examines it.

#include <cstdint>
#include <string>
#include <string_view>

namespace service {

struct Shard {
  uint64_t index = 0;  // k - 1
  uint64_t count = 1;  // n; 1 is the whole fleet
};

// FNV-1a, 64 bits (offset basis 14695981039346656037, prime 1099511628211), over `bytes`.
uint64_t Fnv1a64(std::string_view bytes);

// Reads "k/n": two decimal numbers without sign or blanks, separated by one "/", with
// 1 <= k <= n < 2^64. False for any other text, the empty text included.
bool ParseShard(std::string_view text, Shard* out);

// Whether the device with serial `serial` belongs to `shard`.
bool InShard(const Shard& shard, std::string_view serial);

// The setting monitoring.shard as read by InitShard(); the whole fleet when it is absent.
extern Shard shard;

// Start-up stage, right after the configuration file and before any server is contacted: reads
// monitoring.shard. Absent or null: the whole fleet. Any other value, the empty text, a list or a
// mapping included, must be one that ParseShard() takes; else start-up stops with a message naming
// the setting and its value.
void InitShard();

// The stop message for a refused value of monitoring.shard.
std::string BadShardMessage(std::string_view value);

}  // namespace service
