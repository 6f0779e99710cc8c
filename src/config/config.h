#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace config {

// A loaded YAML configuration: mappings whose keys are lower-cased at every depth, lists, and
// scalars typed once at parse time (null, boolean, integer, unsigned integer, floating point,
// timestamp, text). Immutable once loaded; lookups only read it, never fail and print nothing.
class Tree {
 public:
  Tree();
  ~Tree();
  Tree(Tree&&) noexcept;
  Tree& operator=(Tree&&) noexcept;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // Parses YAML bytes: UTF-8 with or without a byte-order mark, or UTF-16 with its mark; only the
  // first document counts, and an empty or null document is an empty mapping. On failure returns
  // false and sets *err to the stop message ("While parsing config: " + description).
  static bool Parse(std::string_view bytes, Tree* out, std::string* err);

  // Lookups by dotted key path, matched regardless of letter case. Absent or unconvertible
  // values give "", 0 and 0.0.
  std::string GetString(std::string_view key) const;
  int64_t GetInt64(std::string_view key) const;
  double GetFloat64(std::string_view key) const;
  // Whether `key` holds a value (a null counts as absent).
  bool Has(std::string_view key) const;
  // Overwrites the value at `key` in place (its text and its number), so that a secret taken
  // from the tree at start-up is held there no longer; later lookups of it give "".
  void Forget(std::string_view key);
  // The permission bits of the file the tree was loaded from by LoadFile(); 0 otherwise.
  unsigned file_mode() const { return file_mode_; }

  struct Node;

 private:
  // The value at `key`, or nullptr when the key is absent or null.
  const Node* Find(std::string_view key) const;

  std::unique_ptr<Node> root_;  // the top-level mapping; null only in a moved-from tree
  unsigned file_mode_ = 0;
  friend bool LoadFile(const std::string& dir, Tree* out, std::string* err);
};

// Finds and loads "config.yaml" from directory `dir` (the empty text means no search
// directory). Returns false with the stop message in *err: the missing-file text, the not-found
// text, the system's error for an unreadable file, or the parser's text.
bool LoadFile(const std::string& dir, Tree* out, std::string* err);

// The process-wide configuration, set by Init() and only read afterwards.
extern Tree Config;

// Start-up stage: loads config.yaml from the working directory into Config, or stops start-up.
void Init();

}  // namespace config
