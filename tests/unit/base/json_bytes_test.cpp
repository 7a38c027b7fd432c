// The stops of a window of a string's bytes, found sixteen or thirty-two
// bytes at a time: every quote, backslash, control character and byte
// outside ASCII, one bit each, whichever way the processor finds them.

#include "base/json_bytes.hpp"

#include <array>
#include <gtest/gtest.h>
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

} // namespace
} // namespace ovrin::json_bytes
