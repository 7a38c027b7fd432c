// Unicode lower-casing, for matching phrases in text from outside.

#include "base/text.hpp"

#include <gtest/gtest.h>

namespace ovrin::text {
namespace {

TEST(TextLower, LowersEveryScriptAndMayChangeLength) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"API Error", "api error"},
      {"ÉCOLE ΣΟΦΊΑ", "école σοφία"},
      {"\xe2\x84\xaa", "k"},        // the Kelvin sign
      {"\xc4\xb0", "i\xcc\x87"},    // a dotted capital I: i and a combining dot
      {"ok\xff", "ok\xef\xbf\xbd"}, // invalid UTF-8 replaced
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(to_lower(c.in), c.out) << debug_quote(c.in);
}

} // namespace
} // namespace ovrin::text
