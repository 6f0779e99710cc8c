#include "config/yamlTree.h"

#include <yaml.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/ascii.h"
#include "config/scalar.h"
#include "config/text.h"

namespace config {
namespace {

using Kind = Node::Kind;

// Deeper files are refused: the tree is released recursively, and no configuration comes
// anywhere near this.
constexpr size_t kMaxDepth = 1000;

struct ParserDeleter {
  void operator()(yaml_parser_t* parser) const noexcept {
    yaml_parser_delete(parser);
    delete parser;
  }
};
using ParserHandle = std::unique_ptr<yaml_parser_t, ParserDeleter>;

// One event of the parser, released when it goes out of scope.
class Event {
 public:
  Event() = default;
  ~Event() { yaml_event_delete(&event_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  yaml_event_t* get() { return &event_; }

 private:
  yaml_event_t event_{};
};

struct Input {
  std::string_view bytes;
  size_t pos = 0;
};

// libyaml decodes and checks every byte it has been handed, not only those it parses. Handing
// it one byte at a time keeps it from rejecting bytes beyond the end of the first document.
int ReadInput(void* data, unsigned char* buffer, size_t size, size_t* size_read) {
  auto* in = static_cast<Input*>(data);
  size_t n = std::min<size_t>({size, in->bytes.size() - in->pos, 1});
  std::memcpy(buffer, in->bytes.data() + in->pos, n);
  in->pos += n;
  *size_read = n;
  return 1;
}

std::string View(const yaml_char_t* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

std::string LinePrefix(size_t line) { return "line " + std::to_string(line) + ": "; }

size_t LineOf(const yaml_mark_t& mark) { return mark.line + 1; }

// Reader errors carry only a byte offset: count the line breaks before it the way the scanner
// does (CR LF, CR, LF, NEL, LS, PS).
size_t LineAtOffset(std::string_view bytes, size_t offset, yaml_encoding_t encoding) {
  offset = std::min(offset, bytes.size());
  auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  size_t line = 1;
  uint32_t prev = 0;
  if (encoding == YAML_UTF16LE_ENCODING || encoding == YAML_UTF16BE_ENCODING) {
    bool le = encoding == YAML_UTF16LE_ENCODING;
    for (size_t i = 0; i + 2 <= offset; i += 2) {
      uint32_t unit = le ? (byte(i) | byte(i + 1) << 8) : (byte(i) << 8 | byte(i + 1));
      if (unit == '\r' || (unit == '\n' && prev != '\r') || unit == 0x85 || unit == 0x2028 ||
          unit == 0x2029)
        ++line;
      prev = unit;
    }
    return line;
  }
  for (size_t i = 0; i < offset; ++i) {
    unsigned char c = byte(i);
    if (c == '\r' || (c == '\n' && prev != '\r')) ++line;
    if (c == 0xC2 && i + 1 < offset && byte(i + 1) == 0x85) ++line;
    if (c == 0xE2 && i + 2 < offset && byte(i + 1) == 0x80 &&
        (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9))
      ++line;
    prev = c;
  }
  return line;
}

// The one place that turns libyaml's error state into our text.
std::string SyntaxError(const yaml_parser_t& parser, std::string_view bytes) {
  std::string problem = parser.problem ? parser.problem : "unknown problem";
  switch (parser.error) {
    case YAML_MEMORY_ERROR:
      return "yaml: out of memory";
    case YAML_READER_ERROR:
      return "yaml: " + LinePrefix(LineAtOffset(bytes, parser.problem_offset, parser.encoding)) +
             problem;
    default: {
      std::string text = "yaml: " + LinePrefix(LineOf(parser.problem_mark)) + problem;
      if (parser.context) {
        text += " (" + std::string(parser.context);
        if (parser.context_mark.line != parser.problem_mark.line)
          text += " started at line " + std::to_string(LineOf(parser.context_mark));
        text += ")";
      }
      return text;
    }
  }
}

// Turns the events of one document into the tree, collecting the problems of structure.
class Builder {
 public:
  void Scalar(const yaml_event_t& e) {
    const auto& s = e.data.scalar;
    size_t line = LineOf(e.start_mark);
    auto node = std::make_shared<Node>();
    std::string problem;
    std::string_view value(reinterpret_cast<const char*>(s.value), s.length);
    if (!TypeScalar(value, View(s.tag), s.style == YAML_PLAIN_SCALAR_STYLE, node.get(), &problem))
      return Fail(line, problem);
    if (frames_.empty() && node->kind != Kind::kNull)
      problems_.push_back(LinePrefix(line) + "the top level is a single value, not a mapping");
    if (s.anchor) anchors_[View(s.anchor)] = node;
    Place(std::move(node), line);
  }

  void Start(const yaml_event_t& e, Kind kind, const yaml_char_t* anchor) {
    size_t line = LineOf(e.start_mark);
    if (frames_.size() >= kMaxDepth)
      return Fail(line, "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    if (frames_.empty() && kind == Kind::kList)
      problems_.push_back(LinePrefix(line) + "the top level is a list, not a mapping");
    Frame f;
    f.node = std::make_shared<Node>();
    f.node->kind = kind;
    f.anchor = View(anchor);
    f.line = line;
    frames_.push_back(std::move(f));
  }

  void End() {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    // Registered only once complete, so an alias inside its own anchor is unknown: no cycles.
    if (!f.anchor.empty()) anchors_[f.anchor] = f.node;
    Place(std::move(f.node), f.line);
  }

  void Alias(const yaml_event_t& e) {
    size_t line = LineOf(e.start_mark);
    std::string name = View(e.data.alias.anchor);
    auto it = anchors_.find(name);
    if (it == anchors_.end()) return Fail(line, "unknown anchor " + Quote(name) + " referenced");
    Place(it->second, line);
  }

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

  bool Finish(Node* root, std::string* err) {
    if (!problems_.empty()) {
      *err = "yaml: the file's structure is not usable:";
      for (const auto& p : problems_) *err += "\n  " + p;
      return false;
    }
    if (root_ && root_->kind == Kind::kMapping) {
      *root = *root_;  // shares the children
    } else {
      *root = Node{};
      root->kind = Kind::kMapping;
    }
    return true;
  }

 private:
  struct Frame {
    std::shared_ptr<Node> node;
    std::string anchor;
    size_t line = 0;
    // Mappings: the key waiting for its value, and every key so far as written, with its line.
    bool have_key = false;
    bool drop_value = false;
    std::string key;
    std::unordered_map<std::string, size_t> seen;
  };

  void Fail(size_t line, const std::string& problem) {
    error_ = "yaml: " + LinePrefix(line) + problem;
  }

  void Place(std::shared_ptr<const Node> node, size_t line) {
    if (frames_.empty()) {
      root_ = std::move(node);
      return;
    }
    Frame& f = frames_.back();
    if (f.node->kind == Kind::kList) {
      f.node->items.push_back(std::move(node));
      return;
    }
    if (!f.have_key) {
      f.have_key = true;
      f.drop_value = true;
      if (node->kind == Kind::kMapping || node->kind == Kind::kList) {
        problems_.push_back(LinePrefix(line) + "a " +
                            (node->kind == Kind::kMapping ? "mapping" : "list") +
                            " cannot be used as a key");
        return;
      }
      auto [it, fresh] = f.seen.emplace(node->text, line);
      if (!fresh) {
        problems_.push_back(LinePrefix(line) + "mapping key " + Quote(node->text) +
                            " already defined at line " + std::to_string(it->second));
        return;
      }
      f.drop_value = false;
      f.key = base::AsciiLower(node->text);
      return;
    }
    f.have_key = false;
    // Keys that differ only in letter case meet here: the later one in the file replaces the
    // earlier one, value and all.
    if (!f.drop_value) f.node->entries.insert_or_assign(std::move(f.key), std::move(node));
  }

  std::vector<Frame> frames_;
  std::unordered_map<std::string, std::shared_ptr<const Node>> anchors_;
  std::shared_ptr<const Node> root_;
  std::vector<std::string> problems_;
  std::string error_;
};

}  // namespace

bool ParseYaml(std::string_view bytes, Node* root, std::string* err) {
  ParserHandle parser(new yaml_parser_t{});
  if (!yaml_parser_initialize(parser.get())) {
    *err = "yaml: out of memory";
    return false;
  }
  Input input{bytes};
  yaml_parser_set_input(parser.get(), ReadInput, &input);
  Builder builder;
  for (bool done = false; !done;) {
    Event event;
    if (!yaml_parser_parse(parser.get(), event.get())) {
      *err = SyntaxError(*parser, bytes);
      return false;
    }
    const yaml_event_t& e = *event.get();
    switch (e.type) {
      case YAML_SCALAR_EVENT:
        builder.Scalar(e);
        break;
      case YAML_MAPPING_START_EVENT:
        builder.Start(e, Kind::kMapping, e.data.mapping_start.anchor);
        break;
      case YAML_SEQUENCE_START_EVENT:
        builder.Start(e, Kind::kList, e.data.sequence_start.anchor);
        break;
      case YAML_MAPPING_END_EVENT:
      case YAML_SEQUENCE_END_EVENT:
        builder.End();
        break;
      case YAML_ALIAS_EVENT:
        builder.Alias(e);
        break;
      case YAML_DOCUMENT_END_EVENT:  // the first document is the only one read
      case YAML_STREAM_END_EVENT:
        done = true;
        break;
      default:
        break;
    }
    if (builder.failed()) {
      *err = builder.error();
      return false;
    }
  }
  return builder.Finish(root, err);
}

}  // namespace config
