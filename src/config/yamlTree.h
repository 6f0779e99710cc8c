#pragma once

// Building the tree from YAML bytes with libyaml's event parser.

#include <string>
#include <string_view>

#include "config/node.h"

namespace config {

// Parses the first document of `bytes`: UTF-8 with or without a byte-order mark, or UTF-16 with
// its mark. The parser stops at the end of that document and never reads what follows it, so a
// later document cannot make the parse fail, whatever it holds.
//
// On success *root is the top-level mapping, empty for an empty, comment-only or null document.
// On failure returns false with the description in *err: one line "yaml: line N: ..." for a
// syntax problem, or a heading line followed by one line per problem of structure (a top level
// that is not a mapping, a key written twice in one mapping, a mapping or list used as a key).
bool ParseYaml(std::string_view bytes, Node* root, std::string* err);

}  // namespace config
