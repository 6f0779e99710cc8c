/*
 * Turns a node found by a lookup into text, an integer or a floating-point number, switching on
 * the kind fixed at parse time. Native values are cast or formatted directly, while text is parsed
 * again on each call and a failed parse becomes 0. Nulls, mappings and lists give the empty
 * result, as do timestamps except as text.
 */
#include "config/convert.h"

#include <cmath>
#include <limits>

#include "config/numbers.h"
#include "config/scalar.h"

namespace config {
namespace {

using Kind = Node::Kind;

// A text read as a whole number: "24.0" and "24.000" lose their zero fraction first.
int64_t TextToInt64(std::string_view text) {
  // In "24.5" or "24." the point stays, so ReadWholeNumber refuses the text and the result is 0.
  size_t point = text.rfind('.');
  if (point != std::string_view::npos && point + 1 < text.size() &&
      text.find_first_not_of('0', point + 1) == std::string_view::npos) {
    text = text.substr(0, point);
  }
  // "1_000" gives 1000, and "010" gives 8 because a leading 0 selects base 8.
  std::string digits;
  WholeNumber n;
  if (!RemoveDigitSeparators(text, &digits) || !ReadWholeNumber(digits, &n)) return 0;
  constexpr uint64_t kMaxSigned = std::numeric_limits<int64_t>::max();
  // The negative side reaches one further: magnitude 2^63 is negated in unsigned arithmetic and
  // the cast gives the smallest int64_t.
  if (n.negative) return n.magnitude <= kMaxSigned + 1 ? static_cast<int64_t>(0 - n.magnitude) : 0;
  return n.magnitude <= kMaxSigned ? static_cast<int64_t>(n.magnitude) : 0;
}

// Truncation toward zero. A value with no integer counterpart (NaN, an infinity, or beyond the
// signed 64-bit range) gives 0, like any other value that does not convert.
int64_t FloatToInt64(double v) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // 2^63 itself does not fit, but -2^63 does. NaN fails both comparisons, so the negated test
  // catches it.
  if (!(v >= -kLimit && v < kLimit)) return 0;
  return static_cast<int64_t>(v);
}

}  // namespace

std::string ToText(const Node* node) {
  if (node == nullptr) return {};
  switch (node->kind) {
    case Kind::kBool:
      return node->boolean ? "true" : "false";
    case Kind::kInt:
      return std::to_string(node->integer);
    case Kind::kUint:
      return std::to_string(node->unsigned_integer);
    case Kind::kFloat:
      return FormatFloat(node->floating);
    case Kind::kTimestamp:
      return FormatTimestamp(node->timestamp);
    case Kind::kText:
      return node->text;
    case Kind::kNull:
    case Kind::kMapping:
    case Kind::kList:
      return {};
  }
  return {};
}

int64_t ToInt64(const Node* node) {
  if (node == nullptr) return 0;
  switch (node->kind) {
    case Kind::kBool:
      return node->boolean ? 1 : 0;
    case Kind::kInt:
      return node->integer;
    case Kind::kUint:
      // 18446744073709551615 gives -1 here, while the same digits in a text node give 0.
      return static_cast<int64_t>(node->unsigned_integer);  // wraps around
    case Kind::kFloat:
      return FloatToInt64(node->floating);
    case Kind::kText:
      return TextToInt64(node->text);
    case Kind::kNull:
    case Kind::kTimestamp:
    case Kind::kMapping:
    case Kind::kList:
      return 0;
  }
  return 0;
}

double ToFloat64(const Node* node) {
  if (node == nullptr) return 0;
  switch (node->kind) {
    case Kind::kBool:
      return node->boolean ? 1 : 0;
    case Kind::kInt:
      return static_cast<double>(node->integer);
    case Kind::kUint:
      return static_cast<double>(node->unsigned_integer);
    case Kind::kFloat:
      return node->floating;
    case Kind::kText: {
      double v = 0;
      return ReadFloatText(node->text, &v) ? v : 0;
    }
    case Kind::kNull:
    case Kind::kTimestamp:
    case Kind::kMapping:
    case Kind::kList:
      return 0;
  }
  return 0;
}

}  // namespace config
