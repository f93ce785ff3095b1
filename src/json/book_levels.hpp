#pragma once
// The reader's fast path for book levels. The exchange writes a book side compactly, as a list
// of [price, quantity] pairs of plain strings: [["100.5","2"],["100.4","0.001"]]. Such a list
// is read from the text in one pass instead of value by value through the parser; any other
// shape (spaces, escapes, other values, pairs of another length) is left to the general path,
// which gives the same result for the same text.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace aster::json {

// A book side as the exchange writes it: [price, quantity] pairs of decimal texts.
using BookLevelList = std::vector<std::array<std::string, 2>>;

namespace detail {

// The length of a string's text that starts at begin, up to its closing quote before end,
// when no backslash comes first; npos otherwise. The input the parser reads is padded (64
// bytes past its end), so 16 bytes can always be read from inside it.
inline size_t plainStringLength(const char* begin, const char* end) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(begin));
  const auto quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
  const auto slashes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
  if (quotes != 0) {
    const auto q = static_cast<size_t>(__builtin_ctz(quotes));
    if (begin + q >= end || (slashes & ((1u << q) - 1)) != 0) return std::string_view::npos;
    return q;
  }
  if (slashes != 0) return std::string_view::npos;
#endif
  const char* p = begin;
  while (p < end && *p != '"' && *p != '\\') ++p;
  return p < end && *p == '"' ? static_cast<size_t>(p - begin) : std::string_view::npos;
}

// The book levels at p (before end, with 16 bytes readable past it, as in the parser's padded
// input) read into out, reusing the memory of the pairs it holds: where the list ends, or
// nullptr (out unspecified) when the text has any other shape.
const char* scanBookLevels(const char* p, const char* end, BookLevelList& out);

}  // namespace detail
}  // namespace aster::json
