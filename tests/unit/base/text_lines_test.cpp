#include "base/text.hpp"

#include <gtest/gtest.h>

namespace ovrin::text {
namespace {

TEST(TextLines, CutAfterEachLineFeedDroppingOneCarriageReturn) {
  using Lines = std::vector<std::string_view>;
  const std::pair<std::string_view, Lines> cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"one\n", {"one"}}, // no empty last line
      {"one\ntwo", {"one", "two"}},
      {"one\r\ntwo\r\n", {"one", "two"}},
      {"a\r\r\nb", {"a\r", "b"}}, // only one carriage return goes
      {"a\rb\n", {"a\rb"}},       // a carriage return inside a line stays
      {"\n\n", {"", ""}},
      {"a\n\nb", {"a", "", "b"}},
      {"\r", {""}},
  };
  for (const auto& [input, lines] : cases)
    EXPECT_EQ(split_lines(input), lines) << debug_quote(input);
}

} // namespace
} // namespace ovrin::text
