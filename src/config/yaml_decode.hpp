#pragma once
// A YAML node tree with the facts the configuration needs (kinds, tags, styles, lines) and a
// typed decoder of that tree into the configuration records. yaml-cpp reads the text; the
// typing rules for plain scalars and the overlay rules are ours.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace aster {
struct Config;
struct ConfigNotes;
}

namespace aster::yaml {

enum class NodeKind { Null, Scalar, Sequence, Mapping, Alias };

struct Node {
  NodeKind kind = NodeKind::Null;
  int line = 0;           // 1-based
  std::string value;      // scalar text
  std::string tag;        // explicit tag as written and resolved ("tag:yaml.org,2002:int", "!", "!foo"); empty when none
  bool plain = false;     // a scalar written in none of the quoted, literal and folded styles
  std::vector<Node*> items;  // sequence items; mapping keys and values interleaved
  Node* target = nullptr;    // alias: the anchored node (never itself an alias)
  // Set before expansion on values that hold secrets: the key name errors show instead of the value.
  const char* secretKey = nullptr;
  // The value came out of reference expansion: it may hold anything the environment or a file
  // held, so errors show it masked.
  bool expanded = false;

  // "!!str", "!!int", "!!float", "!!bool", "!!null", "!!seq", "!!map", or a custom tag.
  std::string shortTag() const;
};

// Owns every node of one document; nodes never move.
struct Document {
  std::deque<Node> nodes;
  Node* root = nullptr;
};

// Limits that keep hostile input from exhausting memory or the stack.
inline constexpr size_t kMaxInputBytes = 16u << 20;
inline constexpr int kMaxFlowNesting = 200;
inline constexpr size_t kMaxNodes = 500000;

// Parses the first YAML document of data; later documents are not read. Input without any
// document gives "EOF"; syntax errors give "config line %d: yaml: ...".
Result<std::unique_ptr<Document>> parseFirstDocument(std::string_view data);

// The type of a plain, untagged scalar, resolved as Go's yaml.v3 does it: null (~, null, empty),
// booleans (true/false in three spellings), integers (decimal, 0x, 0o, 0b, legacy leading-0
// octal, "_" separators), floats (decimal, exponent, .inf, .nan), else text.
enum class ScalarType { Null, Bool, Int, Uint, Float, Str };
struct TypedScalar {
  ScalarType type = ScalarType::Str;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
};
TypedScalar resolvePlain(std::string_view s);

// Decodes the tree over the values already in out: mappings overlaid key by key, lists replaced
// whole, explicit null keeps text and numbers and empties lists. Unknown keys do not stop the
// decode: they go to notes (when given), each with the closest known key of its record, and so
// do private keys written in the text rather than by reference. On error out is left unchanged.
Status decodeConfig(const Document& doc, Config& out, ConfigNotes* notes = nullptr);

// The closest of known to name by edit distance, when it is close enough to be a likely typo;
// empty otherwise.
std::string_view closestKey(std::string_view name, const std::vector<std::string_view>& known);

}  // namespace aster::yaml
