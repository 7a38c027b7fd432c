#pragma once
// The byte loops that the one-pass JSON readers (run records, the
// assistant's stream) and the UTF-8 check spend their time in, sixteen
// bytes at a time where the processor has SSE2 (a string's windows
// thirty-two where it has AVX2): most of what they read is the inside of
// long strings. Only long runs gain: a block's answer comes
// later than a byte loop's for a run of a few bytes, and the reading after
// it waits for it.

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace ovrin::json_bytes {

#if defined(__SSE2__)
// The bytes of the sixteen at `p` that stop a string's plain text: quotes,
// backslashes, control characters and, as signed bytes are negative outside
// ASCII, every byte outside it (below a space like the controls).
inline __m128i string_stops_at(const char* p) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                                   _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))),
                      _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)));
}
#endif

// The stops of `plain_run_end` among the 64 bytes from `p` (which must all
// be readable), one bit each, the lowest for `p` itself. A string's reading
// goes on over the same mask past each escape it meets instead of loading
// the bytes again: tool output and code escape a line feed or a quote every
// few dozen bytes.
inline std::uint64_t stops_in_64(const char* p) {
#if defined(__SSE2__)
  const __m128i s0 = string_stops_at(p), s1 = string_stops_at(p + 16), s2 = string_stops_at(p + 32),
                s3 = string_stops_at(p + 48);
  // A window of plain text, most of a long one, is told with one mask.
  if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(s0, s1), _mm_or_si128(s2, s3))) == 0) return 0;
  const auto bits = [](__m128i special) {
    return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(special)));
  };
  return bits(s0) | bits(s1) << 16 | bits(s2) << 32 | bits(s3) << 48;
#else
  std::uint64_t stops = 0;
  for (int i = 0; i < 64; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') stops |= std::uint64_t{1} << i;
  }
  return stops;
#endif
}

// Where the plain text of a string from `p` on ends: the first quote,
// backslash, control character or byte outside ASCII, or `end`.
inline const char* plain_run_end(const char* p, const char* end) {
#if defined(__SSE2__)
  // Tool output runs for hundreds of bytes between escapes: four blocks are
  // looked at before one answer is waited for.
  while (end - p >= 64 && stops_in_64(p) == 0)
    p += 64;
  while (end - p >= 16) {
    if (const int found = _mm_movemask_epi8(string_stops_at(p)); found != 0)
      return p + std::countr_zero(static_cast<unsigned>(found));
    p += 16;
  }
#endif
  static_assert(std::endian::native == std::endian::little, "the first stop is the lowest bit");
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    const auto zero_byte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    // Exact for the first stop, which is all that is used: a borrow can only
    // mark bytes after a true one.
    const std::uint64_t stops = zero_byte(word ^ (ones * '"')) | zero_byte(word ^ (ones * '\\')) |
                                ((word - ones * 0x20) & ~word & highs) | (word & highs);
    if (stops != 0) return p + std::countr_zero(stops) / 8;
    p += 8;
  }
  while (p != end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    ++p;
  }
  return p;
}

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define OVRIN_JSON_AVX2 1
// The same in 32-byte blocks, for processors with AVX2 (asked once, when
// the program starts): half the instructions of the window that most
// strings of a transcript are read in.
[[gnu::target("avx2")]] inline __m256i stops_in_32_avx2(const char* p) {
  const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('"')),
                                         _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\\'))),
                         _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), bytes));
}

[[gnu::target("avx2")]] inline std::uint64_t stops_in_64_avx2(const char* p) {
  const __m256i low = stops_in_32_avx2(p);
  const __m256i high = stops_in_32_avx2(p + 32);
  if (_mm256_testz_si256(_mm256_or_si256(low, high), _mm256_set1_epi8(-1))) return 0;
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
         std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(high))} << 32;
}

inline const bool has_avx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

// Where the string whose inside starts at `p` closes, when it is plain text
// closed within the next 64 bytes, the usual case for names and the short
// values beside them (ids, paths, a sentence of prose); nullptr when it is
// not, and the full reading must decide. Sixteen bytes are looked at a time,
// inline: a call to the full reading costs more than the whole of a short
// string.
inline const char* short_plain_string_end(const char* p, const char* end) {
#if defined(__SSE2__)
  for (int window = 0; window < 4; ++window, p += 16) {
    if (end - p < 16) return nullptr;
    const auto found = static_cast<unsigned>(_mm_movemask_epi8(string_stops_at(p)));
    if (found == 0) continue;
    // Whether the first stop is the quote is told from the masks: reading
    // the byte there would wait for the stop to be known, and everything
    // after it waits for that.
    const __m128i quote =
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi8('"'));
    const unsigned first = found & (0u - found);
    if ((first & static_cast<unsigned>(_mm_movemask_epi8(quote))) == 0) return nullptr;
    return p + std::countr_zero(first);
  }
  return nullptr;
#else
  (void)p;
  (void)end;
  return nullptr;
#endif
}

inline bool is_space(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// Where the white space from `p` on ends, or `end`. Compact text has none
// between its tokens: one look tells. Indented text puts a line break and a
// run of spaces before every member and item: sixteen bytes are looked at
// at once, and the first that is no space is told from their mask instead
// of byte by byte.
[[gnu::always_inline]] inline const char* space_run_end(const char* p, const char* end) {
  if (p == end || static_cast<unsigned char>(*p) > ' ') return p;
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i spaces = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')),
                                                     _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))),
                                        _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\r')),
                                                     _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\t'))));
    const unsigned others = ~static_cast<unsigned>(_mm_movemask_epi8(spaces)) & 0xFFFFu;
    if (others != 0) return p + std::countr_zero(others);
    p += 16;
  }
#endif
  while (p != end && is_space(*p))
    ++p;
  return p;
}

// Where the first byte outside ASCII from `p` on is, or `end`.
inline const char* ascii_run_end(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 64) {
    const auto at = [&](int i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p) + i); };
    const __m128i any = _mm_or_si128(_mm_or_si128(at(0), at(1)), _mm_or_si128(at(2), at(3)));
    if (_mm_movemask_epi8(any) != 0) break;
    p += 64;
  }
  while (end - p >= 16) {
    const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (high != 0) return p + std::countr_zero(static_cast<unsigned>(high));
    p += 16;
  }
#endif
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if (const std::uint64_t high = word & 0x8080808080808080u; high != 0)
      return p + std::countr_zero(high) / 8;
    p += 8;
  }
  while (p != end && static_cast<unsigned char>(*p) < 0x80)
    ++p;
  return p;
}

} // namespace ovrin::json_bytes
