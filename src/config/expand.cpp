#include "config/expand.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <istream>

#include <fmt/format.h>

#include "config/config.hpp"
#include "core/format.hpp"
#include "core/text.hpp"

namespace aster {

namespace {

using yaml::Node;
using yaml::NodeKind;

// strerror's text in the lower-case form the rest of the error chain uses.
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = lowerASCII(s[0]);
  return s;
}

// Expands s; shown is what the unterminated-reference message quotes. In a secret's value the
// default of a reference may be the secret itself: errors never show it.
Result<std::string> expandValue(std::string_view s, std::string_view shown, bool secret = false) {
  if (!HasReference(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c != '$') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '$') {
      out.push_back('$');
      i += 2;
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '{' && s.substr(i + 2, 7) == "file:${") {
      // A file's path may name a variable: ${file:${CREDENTIALS_DIRECTORY}/acct-2.key} finds
      // the unit's credentials whatever the instance of a template unit.
      const size_t inner = s.find('}', i + 9);
      const size_t close = inner == std::string_view::npos ? inner : s.find('}', inner + 1);
      if (close == std::string_view::npos) {
        return Error(fmt::format("unterminated ${{ in {} (write $$ for a literal $)", shown));
      }
      auto path = expandValue(s.substr(i + 7, close - i - 7), shown);
      if (!path.ok()) return path.error();
      auto r = resolve("file:" + path.value());
      if (!r.ok()) return r.error();
      out += r.value();
      i = close + 1;
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '{') {
      size_t close = s.find('}', i + 2);
      if (close == std::string_view::npos) {
        return Error(fmt::format("unterminated ${{ in {} (write $$ for a literal $)", shown));
      }
      const std::string_view ref = s.substr(i + 2, close - i - 2);
      auto r = resolve(ref);
      if (!r.ok()) {
        const size_t def = ref.find(":-");
        if (!secret || def == std::string_view::npos || def + 2 == ref.size()) return r.error();
        return Error(scrubSecret(r.error().text, ref, std::string(ref.substr(0, def)) + ":-***"));
      }
      out += r.value();
      i = close + 1;
      continue;
    }
    out.push_back('$');
    ++i;
  }
  return out;
}

Node& derefNode(Node* n) { return n->kind == NodeKind::Alias ? *n->target : *n; }

bool isMergeKey(const Node& k) {
  return k.kind == NodeKind::Scalar && k.plain && k.tag.empty() && k.value == "<<";
}

// Marks the values of the secret keys (private_key_hex at the top level and in each account
// entry, zentory_api_key at the top level), following aliases and merges to where those values
// are written, so that expansion errors name the key and never show a secret.
void markSecrets(Node* np, bool top, int depth) {
  Node& m = derefNode(np);
  if (m.kind != NodeKind::Mapping || depth > 16) return;
  for (size_t i = 0; i + 1 < m.items.size(); i += 2) {
    const Node& k = derefNode(m.items[i]);
    Node& v = derefNode(m.items[i + 1]);
    if (isMergeKey(k)) {
      if (v.kind == NodeKind::Mapping) {
        markSecrets(&v, top, depth + 1);
      } else if (v.kind == NodeKind::Sequence) {
        for (Node* item : v.items) markSecrets(item, top, depth + 1);
      }
      continue;
    }
    if (k.kind != NodeKind::Scalar) continue;
    if (k.value == "private_key_hex") {
      v.secretKey = "private_key_hex";
    } else if (top && k.value == "zentory_api_key") {
      v.secretKey = "zentory_api_key";
    } else if (top && k.value == "accounts" && v.kind == NodeKind::Sequence) {
      for (Node* item : v.items) markSecrets(item, false, depth + 1);
    }
  }
}

Status expandTree(Node& n) {
  switch (n.kind) {
    case NodeKind::Sequence:
      for (Node* item : n.items) {
        if (auto st = expandTree(*item); !st.ok()) return st;
      }
      return {};
    case NodeKind::Mapping:
      // Values only: keys are never expanded.
      for (size_t i = 1; i < n.items.size(); i += 2) {
        if (auto st = expandTree(*n.items[i]); !st.ok()) return st;
      }
      return {};
    case NodeKind::Scalar: {
      if (n.shortTag() != "!!str" || !HasReference(n.value)) return {};
      // Secrets never reach logs: for a secret key the message quotes the key's name, not the
      // value (the value may be the key itself, mistyped).
      std::string shown = n.secretKey ? quote(n.secretKey) : quote(n.value);
      auto r = expandValue(n.value, shown, n.secretKey != nullptr);
      if (!r.ok()) return Error(fmt::format("config line {}: {}", n.line, r.error().text));
      n.value = std::move(r.value());
      n.expanded = true;
      // A plain scalar is typed afresh from its expanded text (a plain ${PORT} may be a number).
      if (n.plain) n.tag.clear();
      return {};
    }
    case NodeKind::Null:
    case NodeKind::Alias:
      // An alias shares the node it names, which is expanded where it is defined.
      return {};
  }
  return {};
}

}  // namespace

bool HasReference(std::string_view raw) {
  return raw.find("${") != std::string_view::npos || raw.find("$$") != std::string_view::npos;
}

Result<std::string> Expand(std::string_view s) { return expandValue(s, quote(s)); }

bool validName(std::string_view s) {
  if (s.empty()) return false;
  if (s[0] >= '0' && s[0] <= '9') return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> resolve(std::string_view ref) {
  constexpr std::string_view kFile = "file:";
  if (ref.substr(0, kFile.size()) == kFile) {
    std::string path(ref.substr(kFile.size()));
    if (path.empty()) return Error("${file:} needs a path");
    auto data = readWholeFile(path, kMaxReferencedFileBytes);
    if (!data.ok()) return Error(fmt::format("${{file:{}}}: {}", path, data.error().text));
    std::string s = std::move(data.value());
    // One line end only: a final LF, then a CR before it (CR LF), or a lone CR.
    if (!s.empty() && s.back() == '\n') s.pop_back();
    if (!s.empty() && s.back() == '\r') s.pop_back();
    return s;
  }
  std::string_view name = ref;
  std::string_view def;
  bool hasDefault = false;
  if (size_t p = ref.find(":-"); p != std::string_view::npos) {
    name = ref.substr(0, p);
    def = ref.substr(p + 2);
    hasDefault = true;
  }
  if (!validName(name)) {
    return Error(fmt::format("invalid reference ${{{}}} (write $$ for a literal $)", ref));
  }
  std::string key(name);
  if (const char* v = std::getenv(key.c_str()); v && *v) return std::string(v);
  if (hasDefault) return std::string(def);
  return Error(fmt::format("environment variable {} is not set (or empty) and ${{{}}} has no :-default", name, name));
}

Status expandNode(Node& n) {
  markSecrets(&n, true, 0);
  return expandTree(n);
}

Result<std::string> readWholeFile(const std::string& path, size_t maxBytes, bool* notExist) {
  if (notExist) *notExist = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (notExist) *notExist = err == ENOENT;
    return Error(fmt::format("open {}: {}", path, errnoText(err)));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto tooLarge = [&] { return Error(fmt::format("read {}: file larger than {} bytes", path, maxBytes)); };
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > maxBytes) {
    return tooLarge();
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(fmt::format("read {}: {}", path, errnoText(errno)));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > maxBytes) return tooLarge();
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status Decode(std::string_view data, Config& out, ConfigNotes* notes) {
  auto doc = yaml::parseFirstDocument(data);
  if (!doc.ok()) return doc.error();
  if (auto st = expandNode(*doc.value()->root); !st.ok()) return st;
  return yaml::decodeConfig(*doc.value(), out, notes);
}

Status DecodeReader(std::istream& r, Config& out) {
  std::string data;
  char buf[65536];
  while (r) {
    r.read(buf, sizeof buf);
    std::streamsize n = r.gcount();
    if (n <= 0) break;
    if (data.size() + static_cast<size_t>(n) > yaml::kMaxInputBytes) {
      return Error(fmt::format("yaml: input larger than {} bytes", yaml::kMaxInputBytes));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  if (r.bad()) return Error("read: input error");
  return Decode(data, out);
}

}  // namespace aster
