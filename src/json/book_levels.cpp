/*
 * Reads a compact book side in one pass over the raw text, then has the parser step over the same
 * list and checks that both stopped at one place, so any disagreement declines or fails.
 */
#include "json/book_levels.hpp"

#include "json/reader.hpp"

namespace aster::json::detail {

const char* scanBookLevels(const char* p, const char* end, BookLevelList& out) {
  size_t n = 0;
  if (p >= end || *p++ != '[') return nullptr;
  if (p < end && *p == ']') {
    out.clear();
    return p + 1;
  }
  for (;;) {
    if (end - p < 2 || *p++ != '[') return nullptr;
    // Pairs beyond n left from an earlier read are reused in place; new ones are added only when
    // the list outgrows them.
    if (n == out.size()) {
      if (out.capacity() == 0) out.reserve(16);
      out.emplace_back();
    }
    for (int k = 0; k < 2; ++k) {
      if (p >= end || *p++ != '"') return nullptr;
      const size_t len = plainStringLength(p, end);
      if (len == std::string_view::npos) return nullptr;
      out[n][static_cast<size_t>(k)].assign(p, len);
      p += len + 1;
      if (p >= end || *p++ != (k == 0 ? ',' : ']')) return nullptr;
    }
    ++n;
    if (p >= end) return nullptr;
    const char c = *p++;
    if (c == ']') break;
    if (c != ',') return nullptr;
  }
  // Drops pairs left over from a longer earlier list.
  out.resize(n);
  return p;
}

FastRead readBookLevels(od::value& v, BookLevelList& out, DecodeCtx& ctx) {
  const std::string_view tok = v.raw_json_token();
  if (!ctx.end || tok.empty() || tok[0] != '[' || ctx.depth + 2 > kMaxDepth) return FastRead::declined;
  const char* const stop = scanBookLevels(tok.data(), ctx.end, out);
  if (!stop) return FastRead::declined;
  // The parser then steps over the list, and must find it ending at the same place.
  auto fail = [&](simdjson::error_code e) {
    syntaxError(ctx, e);
    return FastRead::failed;
  };
  od::array arr;
  std::string_view text;
  if (auto e = v.get_array().get(arr)) return fail(e);
  if (auto e = arr.raw_json().get(text)) return fail(e);
  // For [["1","2"]] the scan stops 11 bytes in, so the parser's trimmed text must also be 11 bytes
  // long.
  if (trimRight(text).size() != static_cast<size_t>(stop - tok.data())) return fail(simdjson::TAPE_ERROR);
  return FastRead::done;
}

}  // namespace aster::json::detail
