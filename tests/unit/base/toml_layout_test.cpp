#include "base/error.hpp"
#include "base/toml_layout.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

namespace ovrin::toml_layout {
namespace {

// A statement as the text shows it: its kind, its path joined by "|", then
// its whole lines and, for a pair, its last key and its value as written.
std::string show(std::string_view text, const Statement& s) {
  std::string out = s.kind == StatementKind::table         ? "table "
                    : s.kind == StatementKind::array_table ? "array "
                                                           : "pair ";
  for (std::size_t i = 0; i < s.path.size(); ++i)
    out += (i == 0 ? "" : "|") + s.path[i];
  out += " <" + std::string(text.substr(s.lines.begin, s.lines.end - s.lines.begin)) + ">";
  if (s.kind == StatementKind::key_value) {
    out += " depth " + std::to_string(s.table_depth);
    out += " key <" +
           std::string(text.substr(s.last_key.begin, s.last_key.end - s.last_key.begin)) + ">";
    out += " value <" + std::string(text.substr(s.value.begin, s.value.end - s.value.begin)) + ">";
  }
  return out;
}

std::vector<std::string> shown(std::string_view text) {
  std::vector<std::string> out;
  for (const Statement& s : scan(text))
    out.push_back(show(text, s));
  return out;
}

TEST(TomlLayout, StatementsKeepTheirLinesAndValues) {
  struct Case {
    const char* label;
    std::string text;
    std::vector<std::string> statements;
  };
  const Case cases[] = {
      {"pairs under headers; comments and blank lines belong to no statement",
       "# top\na = 1 # one\n\n[ repos . \"we\\u0062\" ]\nloop=true\n",
       {"pair a <a = 1 # one\n> depth 0 key <a> value <1>",
        "table repos|web <[ repos . \"we\\u0062\" ]\n>",
        "pair repos|web|loop <loop=true\n> depth 2 key <loop> value <true>"}},
      {"a dotted key names the table it fills, its last part is the key",
       "[repos]\nweb.'gate' = 'make'\nrepos = 1\n",
       {"table repos <[repos]\n>",
        "pair repos|web|gate <web.'gate' = 'make'\n> depth 1 key <'gate'> "
        "value <'make'>",
        "pair repos|repos <repos = 1\n> depth 1 key <repos> value <1>"}},
      {"a multi-line array with comments and brackets in strings is one statement",
       "s = [\n  \"]\", # x]\n  '[', # y\n]  # z\n[[t.u]]\n",
       {"pair s <s = [\n  \"]\", # x]\n  '[', # y\n]  # z\n> depth 0 key <s> value <[\n  \"]\", # "
        "x]\n  '[', # y\n]>",
        "array t|u <[[t.u]]\n>"}},
      {"multi-line strings may hold what looks like headers and comments",
       "g = \"\"\"\n[x]\n# no\\\"\"\"\"\"\nh = '''\n[y]'''\n",
       {"pair g <g = \"\"\"\n[x]\n# no\\\"\"\"\"\"\n> depth 0 key <g> value <\"\"\"\n[x]\n# "
        "no\\\"\"\"\"\">",
        "pair h <h = '''\n[y]'''\n> depth 0 key <h> value <'''\n[y]'''>"}},
      {"inline tables, dates with a space and no final line break",
       "\xEF\xBB\xBFi = { a = [1, 2], b = { c = \"}\" } }\r\nd = 1979-05-27 07:32:00Z  \r\ne = -1",
       {"pair i <i = { a = [1, 2], b = { c = \"}\" } }\r\n> depth 0 key <i> value <{ a = [1, 2], b "
        "= { c = \"}\" } }>",
        "pair d <d = 1979-05-27 07:32:00Z  \r\n> depth 0 key <d> value <1979-05-27 07:32:00Z>",
        "pair e <e = -1> depth 0 key <e> value <-1>"}},
  };
  for (const Case& c : cases) {
    // Every case is TOML the reader accepts, as the scanner expects.
    EXPECT_NO_THROW((void)toml::parse(c.text)) << c.label;
    EXPECT_EQ(shown(c.text), c.statements) << c.label;
  }
}

TEST(TomlLayout, TextThatIsNotTomlIsRefused) {
  for (const std::string text : {"a = \"open\n", "[a\n", "a = [1, 2\n", "= 1\n"})
    EXPECT_THROW(scan(text), Error) << text;
}

TEST(TomlLayout, LineEndingOfTheFirstLine) {
  EXPECT_EQ(line_ending("a = 1\r\nb = 2\n"), "\r\n");
  EXPECT_EQ(line_ending("a = 1\nb = 2\r\n"), "\n");
  EXPECT_EQ(line_ending(""), "\n");
}

} // namespace
} // namespace ovrin::toml_layout
