#pragma once

// What a value found by a lookup gives as text, integer or floating point. A null node pointer
// stands for an absent key. None of these fail: a value that does not convert gives "" or 0.

#include <cstdint>
#include <string>

#include "config/node.h"

namespace config {

std::string ToText(const Node* node);
int64_t ToInt64(const Node* node);
double ToFloat64(const Node* node);

}  // namespace config
