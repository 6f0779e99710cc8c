#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/readAll.h"
#include "base/reason.h"
#include "base/secretFile.h"
#include "base/stop.h"
#include "config/convert.h"
#include "config/node.h"
#include "config/text.h"
#include "config/yamlTree.h"

namespace config {
namespace {

using Kind = Node::Kind;

constexpr const char* kFileName = "config.yaml";
constexpr const char* kMissing = "配置文件不存在,请检查配置文件！";

// The longest-first search: the remaining parts joined whole, then one part fewer, and so on.
// Candidates that lead into a mapping without giving a value are remembered, so that a file
// built to make many candidates match cannot make a lookup slow.
class Search {
 public:
  explicit Search(std::vector<std::string> parts) : parts_(std::move(parts)) {}

  const Node* In(const Node& mapping, size_t begin) {
    if (!visited_.emplace(&mapping, begin).second) return nullptr;
    for (size_t end = parts_.size(); end > begin; --end) {
      std::string candidate = parts_[begin];
      for (size_t i = begin + 1; i < end; ++i) candidate += "." + parts_[i];
      auto it = mapping.entries.find(candidate);
      if (it == mapping.entries.end()) continue;
      const Node& value = *it->second;
      if (end == parts_.size()) {
        if (value.kind != Kind::kNull) return &value;  // null: try a shorter candidate
      } else if (value.kind == Kind::kMapping) {
        if (const Node* found = In(value, end)) return found;
      }
    }
    return nullptr;
  }

 private:
  std::vector<std::string> parts_;
  std::set<std::pair<const Node*, size_t>> visited_;
};

bool ReadWhole(const std::string& path, std::string* bytes, std::string* err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = "open " + path + ": " + base::Reason(errno);
    return false;
  }
  const int failure = base::ReadToEnd(fd, bytes);
  ::close(fd);
  if (failure != 0) *err = "read " + path + ": " + base::Reason(failure);
  return failure == 0;
}

}  // namespace

Tree Config;

Tree::Tree() : root_(std::make_unique<Node>()) { root_->kind = Kind::kMapping; }
Tree::~Tree() = default;
Tree::Tree(Tree&&) noexcept = default;
Tree& Tree::operator=(Tree&&) noexcept = default;

bool Tree::Parse(std::string_view bytes, Tree* out, std::string* err) {
  auto root = std::make_unique<Node>();
  std::string description;
  if (!ParseYaml(bytes, root.get(), &description)) {
    *err = "While parsing config: " + description;
    return false;
  }
  out->root_ = std::move(root);
  out->file_mode_ = 0;
  return true;
}

const Node* Tree::Find(std::string_view key) const {
  if (!root_) return nullptr;
  std::string lowered = base::AsciiLower(key);
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t dot = lowered.find('.', start);
    parts.push_back(lowered.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return Search(std::move(parts)).In(*root_, 0);
}

std::string Tree::GetString(std::string_view key) const { return ToText(Find(key)); }
int64_t Tree::GetInt64(std::string_view key) const { return ToInt64(Find(key)); }
double Tree::GetFloat64(std::string_view key) const { return ToFloat64(Find(key)); }
bool Tree::Has(std::string_view key) const { return Find(key) != nullptr; }

void Tree::Forget(std::string_view key) {
  // The nodes are the tree's own; they are const only to the lookups.
  auto* node = const_cast<Node*>(Find(key));
  if (node == nullptr) return;
  base::Wipe(&node->text);
  node->kind = Kind::kText;
  node->boolean = false;
  node->integer = 0;
  node->unsigned_integer = 0;
  node->floating = 0;
  node->timestamp = {};
}

bool LoadFile(const std::string& dir, Tree* out, std::string* err) {
  std::string path = dir + (dir.ends_with('/') ? "" : "/") + kFileName;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *err = kMissing;
    return false;
  }
  if (dir.empty() || S_ISDIR(st.st_mode)) {
    *err = "Config File \"config\" Not Found in " + Quote("[" + dir + "]");
    return false;
  }
  std::string bytes;
  if (!ReadWhole(path, &bytes, err)) return false;
  // The file may hold the database password.
  const bool parsed = Tree::Parse(bytes, out, err);
  base::Wipe(&bytes);
  if (parsed) out->file_mode_ = st.st_mode & 07777;
  return parsed;
}

void Init() {
  // An unknown working directory is not reported by itself: the check then looks at
  // "/config.yaml", and with no search directory the reader cannot find the file.
  std::string dir;
  if (char* cwd = ::getcwd(nullptr, 0)) {
    dir = cwd;
    std::free(cwd);
  }
  std::string err;
  if (!LoadFile(dir, &Config, &err)) base::Stop(err, "configuration file");
}

}  // namespace config
