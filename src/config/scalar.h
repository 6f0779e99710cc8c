#pragma once

// Typing of the scalars of the file, done once while it is parsed.

#include <string>
#include <string_view>

#include "config/node.h"

namespace config {

// Gives `out` its kind and value from the scalar `value` as written. `tag` is the scalar's full
// tag ("" when it has none); `plain` is false for quoted and block scalars, which are text
// unless a tag says otherwise. Returns false, with *problem set, when a standard tag (!!null,
// !!bool, !!int, !!float, !!timestamp) does not fit the value.
bool TypeScalar(std::string_view value, std::string_view tag, bool plain, Node* out,
                std::string* problem);

// "YYYY-MM-DD HH:MM:SS[.fraction] +0000 UTC".
std::string FormatTimestamp(const Timestamp& ts);

}  // namespace config
