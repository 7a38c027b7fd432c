#include "base/line_splitter.hpp"
#include "base/text.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::text {
namespace {

// The lines `bytes` gives when it arrives in pieces of `piece` bytes: a line
// too long shows as "(too long)", the rest after the last line feed as
// "end: " and the rest.
std::vector<std::string> lines_of(std::string_view bytes, std::size_t cap, std::size_t piece) {
  std::vector<std::string> lines;
  const auto take = [&](std::optional<std::string_view> line) {
    lines.emplace_back(line ? std::string(*line) : "(too long)");
  };
  LineSplitter splitter(cap);
  for (std::size_t at = 0; at < bytes.size(); at += piece)
    splitter.feed(bytes.substr(at, piece), take);
  splitter.finish([&](std::optional<std::string_view> line) {
    lines.emplace_back("end: " + (line ? std::string(*line) : "(too long)"));
  });
  return lines;
}

TEST(LineSplitter, GivesTheSameLinesHoweverTheBytesArrive) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"a\n\nbcd\n", {"a", "", "bcd"}},
      {"abcd\nabcde\nx", {"abcd", "(too long)", "end: x"}},
      {"abcdefgh", {"end: (too long)"}},
      {"abcd", {"end: abcd"}},
      {"toolongline\nok\r\n", {"(too long)", "ok\r"}},
  };
  for (const auto& c : cases) {
    for (std::size_t piece = 1; piece <= c.bytes.size() + 1; ++piece) {
      EXPECT_EQ(lines_of(c.bytes, 4, piece), c.lines)
          << debug_quote(c.bytes) << " in pieces of " << piece;
    }
  }
}

} // namespace
} // namespace ovrin::text
