// Building the node tree from yaml-cpp's parse events, with the limits that keep hostile input
// from exhausting memory or the stack.
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <sstream>
#include <unordered_map>

#include <fmt/format.h>

#include "config/yaml_decode.hpp"

namespace aster::yaml {

namespace {

struct BuildFailure {
  int line;
  std::string text;
};

// Whether the scalar starting at pos (its properties included) is written plain. yaml-cpp
// reports the style only for untagged scalars, so explicitly tagged ones are looked up here.
bool plainAt(std::string_view data, size_t pos) {
  size_t i = pos;
  for (int guard = 0; guard < 8 && i < data.size(); ++guard) {
    while (i < data.size() && (data[i] == ' ' || data[i] == '\t' || data[i] == '\r' || data[i] == '\n')) ++i;
    if (i < data.size() && (data[i] == '!' || data[i] == '&')) {
      while (i < data.size() && data[i] != ' ' && data[i] != '\t' && data[i] != '\r' && data[i] != '\n') ++i;
      continue;
    }
    break;
  }
  if (i >= data.size()) return true;
  char c = data[i];
  return c != '"' && c != '\'' && c != '|' && c != '>';
}

class TreeBuilder final : public YAML::EventHandler {
 public:
  TreeBuilder(Document& doc, std::string_view data) : doc_(doc), data_(data) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Node& n = make(NodeKind::Null, mark);
    finish(n, anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      // yaml-cpp knows the anchor, so it is still open: the alias sits inside its own anchor.
      throw BuildFailure{mark.line + 1, "yaml: anchor value contains itself"};
    }
    Node& n = make(NodeKind::Alias, mark);
    n.target = it->second;
    attach(n);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Node& n = make(NodeKind::Scalar, mark);
    n.value = value;
    if (tag == "?") {
      n.plain = true;
    } else if (tag == "!") {
      // Either the style marker of an untagged quoted or block scalar, or an explicit "!".
      size_t pos = static_cast<size_t>(mark.pos);
      if (mark.pos >= 0 && pos < data_.size() && data_[pos] == '!') {
        n.tag = "!";
        n.plain = plainAt(data_, pos);
      }
    } else {
      n.tag = tag;
      n.plain = mark.pos >= 0 && plainAt(data_, static_cast<size_t>(mark.pos));
    }
    finish(n, anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(make(NodeKind::Sequence, mark), anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(make(NodeKind::Mapping, mark), anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  Node& make(NodeKind kind, const YAML::Mark& mark) {
    if (doc_.nodes.size() >= kMaxNodes) {
      throw BuildFailure{mark.line + 1, fmt::format("yaml: document has more than {} nodes", kMaxNodes)};
    }
    Node& n = doc_.nodes.emplace_back();
    n.kind = kind;
    n.line = mark.line + 1;
    return n;
  }

  void attach(Node& n) {
    if (open_.empty()) {
      if (!doc_.root) doc_.root = &n;
    } else {
      open_.back().first->items.push_back(&n);
    }
  }

  void finish(Node& n, YAML::anchor_t anchor) {
    attach(n);
    if (anchor != YAML::NullAnchor) anchors_[anchor] = &n;
  }

  void open(Node& n, YAML::anchor_t anchor) {
    attach(n);
    open_.emplace_back(&n, anchor);
  }

  // A collection's anchor becomes usable only once the collection is complete, so no node can
  // contain itself.
  void close() {
    if (open_.empty()) return;
    auto [n, anchor] = open_.back();
    open_.pop_back();
    if (anchor != YAML::NullAnchor) anchors_[anchor] = n;
  }

  Document& doc_;
  std::string_view data_;
  std::vector<std::pair<Node*, YAML::anchor_t>> open_;
  std::unordered_map<YAML::anchor_t, Node*> anchors_;
};

// Rejects flow nesting that is too deep before yaml-cpp sees the text. Brackets inside comments
// are skipped; brackets inside quoted text still count, which only errs on the safe side.
Status checkFlowNesting(std::string_view data) {
  int depth = 0;
  int line = 1;
  bool lineStart = true;
  char prev = '\n';
  for (size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (c == '\n') {
      ++line;
      lineStart = true;
      prev = c;
      continue;
    }
    if (c == '#' && (lineStart || prev == ' ' || prev == '\t')) {
      while (i + 1 < data.size() && data[i + 1] != '\n') ++i;
      prev = '#';
      continue;
    }
    if (c == '[' || c == '{') {
      if (++depth > kMaxFlowNesting) {
        return Error(fmt::format("config line {}: yaml: nesting deeper than {} levels", line, kMaxFlowNesting));
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
    if (c != ' ' && c != '\t') lineStart = false;
    prev = c;
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Document>> parseFirstDocument(std::string_view data) {
  if (data.size() > kMaxInputBytes) {
    return Error(fmt::format("yaml: input larger than {} bytes", kMaxInputBytes));
  }
  if (auto st = checkFlowNesting(data); !st.ok()) return st.error();
  auto doc = std::make_unique<Document>();
  try {
    std::istringstream in{std::string(data)};
    YAML::Parser parser(in);
    TreeBuilder builder(*doc, data);
    if (!parser.HandleNextDocument(builder)) return Error("EOF");
  } catch (const BuildFailure& f) {
    return Error(fmt::format("config line {}: {}", f.line, f.text));
  } catch (const YAML::DeepRecursion& e) {
    return Error(fmt::format("config line {}: yaml: nesting too deep", e.mark.line + 1));
  } catch (const YAML::Exception& e) {
    return Error(fmt::format("config line {}: yaml: {}", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return Error(fmt::format("yaml: {}", e.what()));
  }
  if (!doc->root) return Error("EOF");
  return doc;
}

}  // namespace aster::yaml
