// The quiet strict reader: the same yes or no as the one with messages.

#include "base/error.hpp"
#include "base/strict_json.hpp"
#include "base/text.hpp"

#include <gtest/gtest.h>
#include <string>

namespace ovrin::json {
namespace {

TEST(ParseStrictOrNone, AcceptsAndRefusesExactlyWhatParseStrictDoes) {
  const std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  const std::string deepest = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  const std::string cases[] = {
      R"({"type":"result","total_cost_usd":0.5})",
      "  [1, 2.5, \"x\", null, true]  ",
      "42",
      "\"text\"",
      R"({"a":1,"a":2})",       // a repeated name
      R"({"a":{"b":1,"b":1}})", // a repeated name further in
      R"({"a":1} x)",           // trailing characters
      R"({"a":1}{"b":2})",
      "\xef\xbb\xbf{}", // a byte-order mark
      "not json",
      "",
      "{\"a\":\"\xff\"}", // invalid UTF-8 in a string
      "1e999",
      deep,
      deepest,
  };
  for (const auto& text : cases) {
    std::optional<Json> loud;
    try {
      loud = parse_strict(text);
    } catch (const Error&) {
    }
    EXPECT_EQ(parse_strict_or_none(text), loud) << text::debug_quote(text.substr(0, 40));
  }
}

} // namespace
} // namespace ovrin::json
