// Scans for the first byte that a writer has to escape: the control bytes
// and a few listed ones. Most texts have none, and most are short: a test
// of a table byte by byte cost the writers of XML and versit text several
// instructions a byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace gs {

// Control bytes (below 32; TAB not when TabPlain) and the Listed bytes.
template <bool TabPlain, char... Listed>
inline constexpr std::array<bool, 256> kScanTable = [] {
  std::array<bool, 256> t{};
  for (size_t c = 0; c < 32; ++c) t[c] = !(TabPlain && c == '\t');
  ((t[static_cast<uint8_t>(Listed)] = true), ...);
  return t;
}();

#ifdef __SSE2__
// Bit k set for each byte k of x in the set.
template <bool TabPlain, char... Listed>
[[gnu::always_inline]] inline unsigned ScanBlock(__m128i x) {
  // Unsigned x <= 31: the minimum with 31 is x itself.
  __m128i hit = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(31)), x);
  if constexpr (TabPlain) hit = _mm_andnot_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\t')), hit);
  ((hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, _mm_set1_epi8(Listed)))), ...);
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}

inline __m128i LoadBlock(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// The first and the last w bytes of a text of w to 2w bytes side by side
// in one block (they overlap when it is shorter than 2w): one test for
// the whole text. The position of the first byte of the set, or n.
template <bool TabPlain, char... Listed>
[[gnu::always_inline]] inline size_t ScanEnds(__m128i x, size_t w, size_t n) {
  const unsigned mask = ScanBlock<TabPlain, Listed...>(x);
  const unsigned head = mask & ((1u << w) - 1), tail = (mask >> 8) & ((1u << w) - 1);
  if (head) return static_cast<size_t>(__builtin_ctz(head));
  return tail ? n - w + static_cast<size_t>(__builtin_ctz(tail)) : n;
}
#endif

// The length of the longest prefix of Text without a byte of the set
// (kScanTable<TabPlain, Listed...>). Where SSE2 is there, a text of 16
// bytes or more goes in blocks of 16, the last one overlapping the one
// before, and a shorter one of 4 bytes or more in one block of its ends.
template <bool TabPlain, char... Listed>
[[gnu::always_inline]] inline size_t PlainPrefixLength(std::string_view Text) {
  const char* const s = Text.data();
  const size_t n = Text.size();
#ifdef __SSE2__
  if (n >= 16) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16)
      if (const unsigned mask = ScanBlock<TabPlain, Listed...>(LoadBlock(s + i)))
        return i + static_cast<size_t>(__builtin_ctz(mask));
    if (i == n) return n;
    const unsigned mask = ScanBlock<TabPlain, Listed...>(LoadBlock(s + n - 16)) >> (16 - (n - i));
    return mask ? i + static_cast<size_t>(__builtin_ctz(mask)) : n;
  }
  if (n >= 8) {
    const __m128i head = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s));
    const __m128i tail = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + n - 8));
    return ScanEnds<TabPlain, Listed...>(_mm_unpacklo_epi64(head, tail), 8, n);
  }
  if (n >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, s, 4);
    std::memcpy(&tail, s + n - 4, 4);
    // The head in bytes 0 to 3, the tail in bytes 8 to 11.
    const __m128i x = _mm_set_epi32(0, static_cast<int>(tail), 0, static_cast<int>(head));
    return ScanEnds<TabPlain, Listed...>(x, 4, n);
  }
#endif
  size_t i = 0;
  while (i < n && !kScanTable<TabPlain, Listed...>[static_cast<uint8_t>(s[i])]) ++i;
  return i;
}

}  // namespace gs
