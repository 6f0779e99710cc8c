// libFuzzer target: the configuration reader's parse and its three lookups on arbitrary bytes.
// A first line written as a comment ("#a.b.c") names one more key path to look up, so the
// fuzzer explores key paths as well as files.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"

namespace {

const char* const kKeys[] = {
    "datasource.host",
    "datasource.port",
    "datasource.dbname",
    "datasource.username",
    "datasource.password",
    "nats.url",
    "monitoring.temperature",
    "monitoring.humidity",
    "monitoring.equipmentHour",
    "datasource",
    "a",
    "a.b",
    "a.b.c",
    "",
    ".",
    "a..b",
    "A.B",
    "x.y.z.w",
};

void LookUp(const config::Tree& tree, std::string_view key) {
  std::string text = tree.GetString(key);
  int64_t integer = tree.GetInt64(key);
  double floating = tree.GetFloat64(key);
  // Keep the results alive so that nothing is optimised away.
  asm volatile("" : : "r"(text.data()), "r"(integer), "x"(floating) : "memory");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  config::Tree tree;
  std::string err;
  if (!config::Tree::Parse(bytes, &tree, &err)) {
    if (err.rfind("While parsing config: ", 0) != 0) __builtin_trap();
    return 0;
  }
  for (const char* key : kKeys) LookUp(tree, key);
  if (bytes.starts_with("#")) {
    std::string_view line = bytes.substr(1, bytes.find('\n') - 1);
    LookUp(tree, line.substr(0, 256));
  }
  return 0;
}
