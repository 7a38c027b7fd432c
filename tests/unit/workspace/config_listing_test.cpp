/*
 * Pins the two text views of an operator configuration, the table of all repositories and the
 * listing of one stanza, to exact strings, so a change in spacing or row order fails here.
 * Configurations are parsed from literals in memory and handed straight to the renderer; no file
 * is read.
 */
#include "base/error.hpp"
#include "workspace/config_listing.hpp"

#include <gtest/gtest.h>

namespace ovrin::workspace {
namespace {

TEST(ConfigListing, Table) {
  EXPECT_EQ(config_table_text(parse_operator("[sensor]\nx = 1\n")),
            "no repositories configured — `ovrin config <repo> --loop`\n");
  // `be` is declared first but listed after `alpha`, so rows go by name. Siblings appear as a
  // count, here 2, and a stanza without `merge` shows `manual`.
  EXPECT_EQ(config_table_text(parse_operator(R"(
[repos.be]
triage = true
pr = true
merge = "auto"
siblings = ["../a", "../b"]

[repos.alpha]
loop = true

[sensor]
kind = "x"
)")),
            "repo   loop  triage  pr   merge    siblings\n"
            "alpha  on    off     off  manual   0\n"
            "be     off   on      on   auto     2\n");
  EXPECT_EQ(config_table_text(parse_operator("[repos.x]\n")),
            "repo  loop  triage  pr   merge    siblings\n"
            "x     off   off     off  manual   0\n");
  // Widths count characters, and a longer name widens the column.
  EXPECT_EQ(config_table_text(parse_operator("[repos.abcdefghijklmno]\n[repos.x]\n")),
            "repo             loop  triage  pr   merge    siblings\n"
            "abcdefghijklmno  off   off     off  manual   0\n"
            "x                off   off     off  manual   0\n");
}

TEST(ConfigListing, OneStanza) {
  // The all-blank `model` gets no line below, while `remote` keeps its leading space: values start
  // at column 15, and the extra space pushes `git@` to column 16.
  const Operator config = parse_operator(R"(
[repos.web]
loop = true
gate = "cargo test"
model = "  "
remote = " git@github.com:a/b.git"
siblings = ["../a", "../b"]
)");
  EXPECT_EQ(repo_stanza_text(config, "web"), "[repos.web]\n"
                                             "  loop         on\n"
                                             "  triage       off\n"
                                             "  pr           off\n"
                                             "  merge        manual\n"
                                             "  gate         cargo test\n"
                                             "  remote        git@github.com:a/b.git\n"
                                             "  siblings     ../a, ../b\n");
  try {
    repo_stanza_text(config, "nosuch");
    FAIL() << "printed a missing stanza";
  } catch (const Error& e) {
    EXPECT_EQ(e.render(),
              "no [repos.nosuch] in operator.toml — create it with `ovrin config nosuch --loop`");
  }
}

} // namespace
} // namespace ovrin::workspace
