/*
 * Supplies the out-of-line parts of the typed decoder: the per-thread Reader, a byte-prefix guess
 * at an event's type, a pass that reads only an event's "e" and "E" members, and the error texts
 * decoding builds. Failures are recorded in a DecodeCtx by mismatch, outOfRange and syntaxError,
 * with path segments added innermost first as decoding unwinds; composeError then turns that
 * context into one message. validateValue is a separate strict scanner that holds values the
 * decoder steps over or keeps raw to the full JSON grammar.
 */
#include "json/reader.hpp"

#include <cstring>

#include "core/format.hpp"
#include "core/text.hpp"

namespace aster::json {

// Each calling thread gets its own Reader, built on first use, so the parser and scratch buffer
// belong to that thread alone.
Reader& threadReader() {
  thread_local Reader reader;
  return reader;
}

// Matches only the exact bytes {"e":" with no whitespace. For example, {"e":"trade","E":1} gives
// trade, while a spaced start or a type containing a backslash gives empty, because an escaped
// type would not equal the raw bytes returned.
std::string_view leadingEventType(std::string_view text) {
  constexpr std::string_view head = R"({"e":")";
  if (text.substr(0, head.size()) != head) return {};
  text.remove_prefix(head.size());
  const auto q = text.find('"');
  if (q == std::string_view::npos || text.substr(0, q).find('\\') != std::string_view::npos) return {};
  return text.substr(0, q);
}

bool Reader::readEventHead(std::string& buf, EventHead& out) {
  // Cleared first so that a missing or null member leaves the head empty rather than holding the
  // previous event's values.
  out.type.clear();
  out.time = 0;
  reservePadding(buf);
  od::document doc;
  // The buffer's spare capacity, ensured just above, serves as simdjson's padding, so the text is
  // parsed without a copy.
  if (parser_.iterate(simdjson::padded_string_view(buf.data(), buf.size(), buf.capacity())).get(doc)) return false;
  od::object obj;
  if (doc.get_object().get(obj)) return false;
  // A member that is null leaves its part of the head as it was.
  auto isNull = [](od::value& v) {
    bool null = false;
    return v.is_null().get(null) == simdjson::SUCCESS && null;
  };
  // Values of other keys are stepped over by the iteration; a repeated "e" or "E" overwrites the
  // earlier one.
  for (auto fr : obj) {
    od::field f;
    if (std::move(fr).get(f)) return false;
    std::string_view key;
    if (f.unescaped_key().get(key)) return false;
    if (key == "e") {
      od::value v = f.value();
      std::string_view type;
      if (v.get_string().get(type) == simdjson::SUCCESS) {
        out.type.assign(type);
      } else if (!isNull(v)) {
        return false;
      }
    } else if (key == "E") {
      od::value v = f.value();
      int64_t time = 0;
      if (v.get_int64().get(time) == simdjson::SUCCESS) {
        out.time = time;
      } else if (!isNull(v)) {
        return false;
      }
    }
  }
  const char* at = nullptr;
  // OUT_OF_BOUNDS means iteration reached the end of the input; success, meaning more text
  // follows, or any other error rejects the event.
  return doc.current_location().get(at) == simdjson::OUT_OF_BOUNDS;  // nothing after the object
}

namespace detail {
namespace {

std::string_view typeName(od::json_type t) {
  switch (t) {
    case od::json_type::array: return "array";
    case od::json_type::object: return "object";
    case od::json_type::number: return "number";
    case od::json_type::string: return "string";
    case od::json_type::boolean: return "boolean";
    case od::json_type::null: return "null";
  }
  return "value";
}

// Long hostile tokens are cut in error texts.
std::string shortToken(std::string_view tok) {
  constexpr size_t kMax = 32;
  if (tok.size() <= kMax) return std::string(tok);
  return std::string(tok.substr(0, kMax)) + "...";
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Scanner for validateValue: positions are indexes into s.
struct Scan {
  std::string_view s;
  size_t i = 0;

  void ws() {
    while (i < s.size() && isSpace(s[i])) ++i;
  }
  bool lit(std::string_view w) {
    if (s.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  }
  // Follows the JSON number grammar: "01" stops after the 0, and "1." or "1e" fail because a digit
  // must follow. validNumber then also demands that the whole text was consumed.
  bool number() {
    size_t start = i;
    if (i < s.size() && s[i] == '-') ++i;
    if (i >= s.size()) return false;
    if (s[i] == '0') {
      ++i;
    } else if (isDigit(s[i])) {
      while (i < s.size() && isDigit(s[i])) ++i;
    } else {
      return false;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      if (i >= s.size() || !isDigit(s[i])) return false;
      while (i < s.size() && isDigit(s[i])) ++i;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (i >= s.size() || !isDigit(s[i])) return false;
      while (i < s.size() && isDigit(s[i])) ++i;
    }
    return i > start;
  }
  bool string() {
    if (i >= s.size() || s[i] != '"') return false;
    ++i;
    while (i < s.size()) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        ++i;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++i;
        if (i >= s.size()) return false;
        char e = s[i];
        if (e == 'u') {
          // Also demands a byte after the four hex digits, which a string needs anyway for its
          // closing quote.
          if (i + 4 >= s.size()) return false;
          for (size_t k = 1; k <= 4; ++k)
            if (!isHex(s[i + k])) return false;
          i += 5;
          continue;
        }
        // The e == 0 test is needed because strchr finds the terminator when asked for a NUL
        // character.
        if (!std::strchr("\"\\/bfnrt", e) || e == 0) return false;
      }
      ++i;
    }
    return false;
  }
};

}  // namespace

bool mismatch(DecodeCtx& ctx, od::json_type got, std::string_view token, std::string_view want) {
  ctx.fail = Fail::mismatch;
  ctx.what = std::string(typeName(got));
  // Only numbers carry their token, as in "number 1.5"; other kinds are named alone, as in
  // "string".
  if (got == od::json_type::number) ctx.what += " " + shortToken(token);
  ctx.want = want;
  return false;
}

// Reported as a type mismatch with the token: 300 into an int8 field reads "cannot decode number
// 300 into ... (int8)".
bool outOfRange(DecodeCtx& ctx, std::string_view token, std::string_view want) {
  ctx.fail = Fail::mismatch;
  ctx.what = "number " + shortToken(token);
  ctx.want = want;
  return false;
}

bool syntaxError(DecodeCtx& ctx, std::string text) {
  ctx.fail = Fail::syntax;
  ctx.text = std::move(text);
  return false;
}

bool syntaxError(DecodeCtx& ctx, simdjson::error_code e) {
  ctx.fail = Fail::syntax;
  ctx.text = documentError(e).text;
  return false;
}

bool depthError(DecodeCtx& ctx) { return syntaxError(ctx, "json: exceeded max depth"); }

std::string indexSegment(size_t i) { return "[" + std::to_string(i) + "]"; }

Error composeError(DecodeCtx& ctx) {
  // A syntax failure recorded without a text falls back to the generic message.
  if (ctx.fail != Fail::mismatch) return Error(ctx.text.empty() ? "json: invalid JSON" : ctx.text);
  std::string path;
  // Segments arrive innermost first, so they are walked in reverse, with a dot before names but
  // not before index segments. For example, ["price","[2]","levels"] becomes levels[2].price.
  for (auto it = ctx.path.rbegin(); it != ctx.path.rend(); ++it) {
    if (!path.empty() && (*it)[0] != '[') path.push_back('.');
    path += *it;
  }
  std::string t = "json: cannot decode " + ctx.what + " into ";
  if (path.empty()) {
    t.append(ctx.want);
  } else {
    t.append(quote(path)).append(" (").append(ctx.want).append(")");
  }
  return Error(std::move(t));
}

Error documentError(simdjson::error_code e) {
  switch (e) {
    case simdjson::EMPTY:
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT:
    case simdjson::UNCLOSED_STRING:
      return Error("json: unexpected end of JSON input");
    case simdjson::UTF8_ERROR: return Error("json: invalid UTF-8");
    case simdjson::UNESCAPED_CHARS: return Error("json: invalid control character in string literal");
    case simdjson::STRING_ERROR: return Error("json: invalid string literal");
    case simdjson::NUMBER_ERROR: return Error("json: invalid number literal");
    case simdjson::T_ATOM_ERROR:
    case simdjson::F_ATOM_ERROR:
    case simdjson::N_ATOM_ERROR: return Error("json: invalid literal");
    case simdjson::DEPTH_ERROR: return Error("json: exceeded max depth");
    case simdjson::TRAILING_CONTENT: return Error("json: invalid data after top-level value");
    case simdjson::CAPACITY: return Error("json: document too large");
    case simdjson::MEMALLOC: return Error("json: out of memory");
    case simdjson::INCORRECT_TYPE: return Error("json: invalid literal");
    case simdjson::TAPE_ERROR: return Error("json: invalid JSON structure");
    // Codes not listed keep simdjson's own message after a fixed prefix.
    default: return Error(std::string("json: invalid JSON: ") + simdjson::error_message(e));
  }
}

// Lets the whole-token checks and error texts see the token without any trailing whitespace.
std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool validNumber(std::string_view s) {
  Scan sc{s};
  return sc.number() && sc.i == s.size();
}

bool validateValue(std::string_view text, DecodeCtx& ctx) {
  // Iterative, with an explicit stack of open containers, so hostile nesting cannot exhaust
  // the call stack.
  Scan sc{text};
  // Records for each open level whether it is an object; the check at the push keeps depth within
  // this array.
  bool open[kMaxDepth];  // true: object
  int depth = 0;
  auto fail = [&] {
    // At end of input the error is an unexpected end; otherwise the offending byte is shown, with
    // non-printables as \xHH, so byte 0x01 shows as \x01.
    if (sc.i >= text.size()) return syntaxError(ctx, "json: unexpected end of JSON input");
    auto c = static_cast<unsigned char>(text[sc.i]);
    char shown[8];
    if (c >= 0x20 && c < 0x7F) {
      shown[0] = static_cast<char>(c);
      shown[1] = 0;
    } else {
      shown[0] = '\\';
      shown[1] = 'x';
      shown[2] = kHexDigitsLower[c >> 4];
      shown[3] = kHexDigitsLower[c & 0xF];
      shown[4] = 0;
    }
    return syntaxError(ctx, std::string("json: invalid character '") + shown + "' in value");
  };

  sc.ws();
  for (;;) {
    // A value is expected here.
    if (sc.i >= text.size()) return fail();
    char c = text[sc.i];
    if (c == '{' || c == '[') {
      if (depth >= kMaxDepth) return depthError(ctx);
      open[depth++] = c == '{';
      ++sc.i;
      sc.ws();
      // An empty container closes at once and falls through to the after-value loop; otherwise,
      // for an object, its first key and colon are read before the next value.
      if (sc.i < text.size() && text[sc.i] == (c == '{' ? '}' : ']')) {
        ++sc.i;
        --depth;
      } else if (c == '{') {
        if (!sc.string()) return fail();
        sc.ws();
        if (sc.i >= text.size() || text[sc.i] != ':') return fail();
        ++sc.i;
        sc.ws();
        continue;
      } else {
        continue;
      }
    } else if (c == '"') {
      if (!sc.string()) return fail();
    } else if (c == 't') {
      if (!sc.lit("true")) return fail();
    } else if (c == 'f') {
      if (!sc.lit("false")) return fail();
    } else if (c == 'n') {
      if (!sc.lit("null")) return fail();
    } else {
      if (!sc.number()) return fail();
    }
    // After a value: close containers or move to the next element.
    for (;;) {
      sc.ws();
      if (depth == 0) {
        // At top level only trailing whitespace may remain; any other byte fails.
        if (sc.i != text.size()) return fail();
        return true;
      }
      if (sc.i >= text.size()) return fail();
      char d = text[sc.i];
      bool obj = open[depth - 1];
      // A comma requires another value, so [1,] fails: the ']' reaches number() and is refused.
      if (d == ',') {
        ++sc.i;
        sc.ws();
        if (obj) {
          if (!sc.string()) return fail();
          sc.ws();
          if (sc.i >= text.size() || text[sc.i] != ':') return fail();
          ++sc.i;
          sc.ws();
        }
        break;  // next value
      }
      if (d == (obj ? '}' : ']')) {
        ++sc.i;
        --depth;
        continue;
      }
      return fail();
    }
  }
}

}  // namespace detail
}  // namespace aster::json
