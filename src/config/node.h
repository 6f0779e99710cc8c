#pragma once

// The loaded tree, shared by the parser that builds it and the lookups that read it.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"

namespace config {

// A point in time in UTC: seconds since 1970-01-01 00:00:00 and the nanoseconds after them.
struct Timestamp {
  int64_t seconds = 0;
  int32_t nanos = 0;
};

struct Tree::Node {
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kTimestamp, kText, kMapping, kList };

  Kind kind = Kind::kNull;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsigned_integer = 0;  // only integers above the signed 64-bit range
  double floating = 0;
  Timestamp timestamp;
  // Every scalar keeps the text it was written with (after quoting and escapes): the value of a
  // text, and what a scalar means when it is used as a mapping key.
  std::string text;
  // Nodes are shared, not copied, when the file refers to an anchor, so an alias costs nothing
  // however often it is used.
  std::map<std::string, std::shared_ptr<const Node>, std::less<>> entries;  // lower-cased keys
  std::vector<std::shared_ptr<const Node>> items;
};

using Node = Tree::Node;

}  // namespace config
