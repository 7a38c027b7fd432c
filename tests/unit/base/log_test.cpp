/*
 * Checks how filter text becomes a level per module and how an event becomes one line of text. A
 * filter is parsed first, then asked for a module's level, while the formatter returns its line as
 * a string to compare. Known secret values reach the formatter through shared state, not an
 * argument.
 */
#include "base/log.hpp"
#include "support/known_secrets.hpp"

#include <gtest/gtest.h>

namespace ovrin::log {
namespace {

using spdlog::level::level_enum;

TEST(Log, FilterText) {
  struct Case {
    const char* text;
    bool parses;
    level_enum queue, run;
  };
  // A bare level is the default, and a module's own directive outranks its parent's:
  // "ovrin=error,ovrin::run=debug" gives err for ovrin::queue but debug for ovrin::run.
  const Case cases[] = {
      {"debug", true, level_enum::debug, level_enum::debug},
      {"WARN", true, level_enum::warn, level_enum::warn},
      {"info,ovrin::queue=trace", true, level_enum::trace, level_enum::info},
      {"ovrin=error,ovrin::run=debug", true, level_enum::err, level_enum::debug},
      {"loud", false, level_enum::info, level_enum::info},
      {"ovrin::queue=", false, level_enum::info, level_enum::info},
      {"", false, level_enum::info, level_enum::info},
  };
  for (const auto& c : cases) {
    const auto filter = parse_filter(c.text);
    EXPECT_EQ(filter.has_value(), c.parses) << c.text;
    // A rejected text leaves no filter to ask, so the levels in its row are not compared.
    if (!filter) continue;
    EXPECT_EQ(filter->level_for("ovrin::queue"), c.queue) << c.text;
    EXPECT_EQ(filter->level_for("ovrin::run"), c.run) << c.text;
  }
  // A directive for a module does not match another that merely starts alike.
  EXPECT_EQ(parse_filter("ovrin::run=trace")->level_for("ovrin::runner"), level_enum::info);
}

TEST(Log, EventLineCarriesLevelAndModuleButNoTime) {
  EXPECT_EQ(format_event(level_enum::warn, "ovrin::queue", "held", false),
            " WARN ovrin::queue: held\n");
  const std::string coloured = format_event(level_enum::info, "ovrin::run", "go", true);
  EXPECT_NE(coloured.find('\x1b'), std::string::npos);
  EXPECT_NE(coloured.find("INFO"), std::string::npos);
  EXPECT_NE(coloured.find("ovrin::run"), std::string::npos);
}

TEST(Log, AnEventQuotingControlCharactersStaysOneHarmlessLine) {
  EXPECT_EQ(
      format_event(level_enum::info, "ovrin::run", "filed 0003 \x1b]0;owned\a\n ERROR x", false),
      " INFO ovrin::run: filed 0003 \\u{1b}]0;owned\\u{7}\\u{a} ERROR x\n");
}

// A value is masked as it was quoted, before its control characters are
// escaped, which would leave it no longer matching.
TEST(Log, AnEventQuotingASecretValueShowsItsMarker) {
  // The literal is split because "\x1b42" would be read as one hex escape.
  const std::string value = std::string("pass\tword\x1b") + "42";
  const testing::KnownSecrets known({secrets::Secret{"DB_PASSWORD", value}});
  EXPECT_EQ(format_event(level_enum::info, "ovrin::run", "ssh said " + value, false),
            " INFO ovrin::run: ssh said [masked DB_PASSWORD]\n");
}

} // namespace
} // namespace ovrin::log
