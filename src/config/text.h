#pragma once

#include <string>
#include <string_view>

namespace config {

// The text between double quotes, with a backslash before '"' and '\', and escapes (\n, \x01,
// \u00a0, ...) for control and other non-printing characters and for bytes that are not UTF-8,
// the way Go's %q writes it.
std::string Quote(std::string_view s);

}  // namespace config
