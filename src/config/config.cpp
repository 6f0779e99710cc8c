#include "config/config.h"

#include "util/stop.h"

namespace config {

struct Tree::Node {};

Tree Config;

Tree::Tree() = default;
Tree::~Tree() = default;
Tree::Tree(Tree&&) noexcept = default;
Tree& Tree::operator=(Tree&&) noexcept = default;

bool Tree::Parse(std::string_view, Tree*, std::string* err) {
  *err = "While parsing config: not implemented";
  return false;
}
std::string Tree::GetString(std::string_view) const { return {}; }
int64_t Tree::GetInt64(std::string_view) const { return 0; }
double Tree::GetFloat64(std::string_view) const { return 0; }

bool LoadFile(const std::string&, Tree*, std::string* err) {
  *err = "配置文件不存在,请检查配置文件！";
  return false;
}

void Init() {
  std::string err;
  if (!LoadFile("", &Config, &err)) util::Stop(err, "configuration file");
}

}  // namespace config
