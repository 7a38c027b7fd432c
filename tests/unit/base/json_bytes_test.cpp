// The byte loops of the JSON readers, which look at sixteen, thirty-two or
// sixty-four bytes at a time: the stops of a window of a string (every quote,
// backslash, control character and byte outside ASCII, one bit each,
// whichever way the processor finds them), and where white space ends.

#include "base/json_bytes.hpp"

#include <array>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <string>

namespace ovrin::json_bytes {
namespace {

std::uint64_t stops_one_by_one(const char* p) {
  std::uint64_t stops = 0;
  for (int i = 0; i < 64; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') stops |= std::uint64_t{1} << i;
  }
  return stops;
}

TEST(JsonBytes, AWindowsStopsAreItsQuotesBackslashesControlAndNonAsciiBytes) {
  // Mostly plain text, as strings are, with a stop now and then; bytes on
  // either side of each edge of what stops.
  const std::string stops = std::string("\"\\\x00\x01\x1f\x7f\x80\xbf\xc3\xff", 10);
  const std::string plain = " !#[]az~";
  std::mt19937 random(64);
  std::array<char, 64> window{};
  for (int round = 0; round < 20000; ++round) {
    const unsigned every = 1 + random() % 64; // about one stop in `every` bytes
    for (char& c : window)
      c = random() % every == 0 ? stops[random() % stops.size()] : plain[random() % plain.size()];
    const std::uint64_t expected = stops_one_by_one(window.data());
    ASSERT_EQ(stops_in_64(window.data()), expected) << round;
#if defined(OVRIN_JSON_AVX2)
    if (has_avx2) {
      ASSERT_EQ(stops_in_64_avx2(window.data()), expected) << round;
    }
#endif
  }
}

const char* space_end_one_by_one(const char* p, const char* end) {
  while (p != end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t'))
    ++p;
  return p;
}

TEST(JsonBytes, WhiteSpaceEndsAtItsFirstOtherByteOrAtTheBuffersEnd) {
  // JSON's four white space bytes, then runs of every length across the
  // sixteen-byte blocks, ended by bytes just beside them (vertical tab, form
  // feed, NUL) and by others, or by the end of a buffer of exactly that size.
  const std::string spaces = " \n\r\t";
  const std::string others = std::string("\x0b\x0c\x00\x1f!\"a{\x80\xff", 10);
  std::mt19937 random(16);
  for (int round = 0; round < 20000; ++round) {
    const std::size_t run = random() % 48;
    const bool ended = random() % 4 != 0;
    const std::size_t size = run + (ended ? 1 + random() % 20 : 0);
    const auto buffer = std::make_unique<char[]>(size);
    for (std::size_t i = 0; i < size; ++i)
      buffer[i] = i < run || random() % 3 == 0 ? spaces[random() % spaces.size()]
                                               : others[random() % others.size()];
    if (ended) buffer[run] = others[random() % others.size()];
    const char* const end = buffer.get() + size;
    for (std::size_t from = 0; from <= run; from += 1 + random() % 5)
      ASSERT_EQ(space_run_end(buffer.get() + from, end),
                space_end_one_by_one(buffer.get() + from, end))
          << round << " from " << from;
  }
}

// Where a string's inside that starts at `p` closes when it is plain text
// closed within 64 bytes, each of its 16-byte windows within the buffer.
const char* plain_close_one_by_one(const char* p, const char* end) {
  for (std::ptrdiff_t i = 0; i < 64 && end - p >= (i / 16 + 1) * 16; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '"') return p + i;
    if (c < 0x20 || c >= 0x80 || c == '\\') return nullptr;
  }
  return nullptr;
}

TEST(JsonBytes, AShortStringsCloseIsFoundOnlyWhenItIsPlainUpToIt) {
  // Plain strings of every length up to past 64 bytes, closed or not, with
  // a stop (an escape, a control or non-ASCII byte) now and then before or
  // after the quote, in buffers that end anywhere around them: the quote
  // is given exactly when the string is plain up to it, and nothing else.
  const std::string stops = std::string("\\\x00\x0a\x1f\x80\xc3\xff", 7);
  const std::string plain = " !#[]az~";
  std::mt19937 random(80);
  for (int round = 0; round < 20000; ++round) {
    const std::size_t size = random() % 90;
    const auto buffer = std::make_unique<char[]>(size);
    const unsigned every = 1 + random() % 80;
    for (std::size_t i = 0; i < size; ++i)
      buffer[i] =
          random() % every == 0 ? stops[random() % stops.size()] : plain[random() % plain.size()];
    if (size > 0 && random() % 4 != 0) buffer[random() % size] = '"';
    const char* const end = buffer.get() + size;
    ASSERT_EQ(short_plain_string_end(buffer.get(), end), plain_close_one_by_one(buffer.get(), end))
        << round;
  }
}

} // namespace
} // namespace ovrin::json_bytes
