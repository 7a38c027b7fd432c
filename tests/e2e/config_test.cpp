// `ovrin config` listing: the table of stanzas and one stanza.

#include "support/ovrin_runner.hpp"

#include <algorithm>
#include <gtest/gtest.h>

namespace ovrin::testing {
namespace {

// Checks what `ovrin config` prints when it only reads: the table of all stanzas, the details of
// one, and the errors for a file it cannot load. A test rewrites operator.toml in one Scratch
// between runs, so each run sees just the latest text. Most errors are compared in full, because
// the file, position and key they name are what lets a user find the mistake. Where only a part
// matters, the test searches for that part and prints the whole error on failure.
TEST(Config, ListingNeedsALoadableFile) {
  Scratch s;
  const std::string path = (s.home() / "operator.toml").string();
  auto r = s.ovrin({"config"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: no operator config at " + path +
                       " — write one with `ovrin daemon --init` and edit it: No such file or "
                       "directory\n");

  // An empty file loads and is no error, unlike a missing one.
  s.write_operator("");
  r = s.ovrin({"config"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "no repositories configured — `ovrin config <repo> --loop`\n");

  s.write_operator("[remote]\npush = true\n\n[forge]\nsync = false\n");
  r = s.ovrin({"config"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: parsing " + path +
                       ": TOML parse error at line 4, column 2, at `forge` in `[forge]`: duplicate "
                       "field `remote`\n");

  s.write_operator("foo = 1\n");
  r = s.ovrin({"config"});
  EXPECT_NE(r.err.find("unknown field `foo`, expected one of `daemon`, `forge`, `remote`, "
                       "`models`, `loop`, `notify`, `proposals`, `repos`, `sensor`, `ci`, "
                       "`logs`, `api`, `plan`"),
            std::string::npos)
      << r.err;

  // The number is valid TOML but does not fit the unsigned field, so the message gives the dotted
  // key.
  s.write_operator("[loop]\nmax_attempts = -1\n");
  r = s.ovrin({"config"});
  EXPECT_NE(r.err.find("invalid value: integer `-1`, expected u32, for `loop.max_attempts`"),
            std::string::npos)
      << r.err;

  // The host is trimmed and lowercased before it is looked up, which is why ` MyForge ` is quoted
  // back as `myforge`. The text parsed as TOML, so this error carries no line or column.
  s.write_operator("[repos.web]\nhost = \" MyForge \"\n");
  r = s.ovrin({"config"});
  EXPECT_EQ(r.err, "error: parsing " + path +
                       ": [repos.web].host: `myforge` is not a known host (github, gitlab, "
                       "other)\n");
}

// Whatever is wrong with the file, the error is one line that names the file,
// and for a value the key it belongs to.
TEST(Config, EveryFaultOfTheFileIsOneLineNamingFileAndKey) {
  Scratch s;
  const std::string path = (s.home() / "operator.toml").string();
  // Each case pairs a file with the start of its error. Columns count from 1: in `interval_secs =
  // "soon"` the key takes 13 characters and ` = ` three more, so the value starts at column 17.
  const struct {
    std::string text;
    std::string err;
  } cases[] = {
      {"[daemon]\ninterval_secs = \"soon\"\n",
       "error: parsing " + path +
           ": TOML parse error at line 2, column 17, at `\"soon\"` in `interval_secs = "
           "\"soon\"`: invalid type: string \"soon\", expected u64, for "
           "`daemon.interval_secs`\n"},
      {"[repos.web]\nsiblings = [\n  \"../a\",\n  7,\n]\n",
       "error: parsing " + path +
           ": TOML parse error at line 4, column 3, at `7` in `7,`: invalid type: integer `7`, "
           "expected "
           "a string, for `repos.web.siblings`\n"},
      {"[repos.web]\nloop = \"yes\"\n",
       "error: parsing " + path +
           ": TOML parse error at line 2, column 8, at `\"yes\"` in `loop = \"yes\"`: invalid "
           "type: string \"yes\", expected a boolean, for `repos.web.loop`\n"},
      {"[loop\n",
       "error: parsing " + path + ": TOML parse error at line 1, column 6, in `[loop`: "},
      // Not UTF-8: said so, not taken for a missing file.
      {"[loop]\nenabled = true # caf\xe9\n",
       "error: " + path + " is not UTF-8 text — TOML files must be; save it as UTF-8\n"},
  };
  for (const auto& c : cases) {
    s.write_operator(c.text);
    const CommandResult listed = s.ovrin({"config"});
    EXPECT_EQ(listed.status, 1) << c.text;
    // `rfind` with position 0 matches only at the start. That lets the `[loop` case stop before
    // the parser's own wording.
    EXPECT_EQ(listed.err.rfind(c.err, 0), 0u) << listed.err;
    // One newline in all, even where the faulty value sits inside an array spread over several
    // lines.
    EXPECT_EQ(std::count(listed.err.begin(), listed.err.end(), '\n'), 1) << listed.err;
    // An edit refuses the same file with the same one line (after the warning
    // that `web` is not registered).
    const CommandResult edited = s.ovrin({"config", "web", "--pr"});
    EXPECT_EQ(edited.status, 1) << c.text;
    // Cuts off the registration warning, which is a line of its own and would upset the count
    // below.
    const std::string err = edited.err.substr(edited.err.find("error: "));
    EXPECT_NE(err.find(path), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

TEST(Config, TableAndStanza) {
  Scratch s;
  // `be` stands before `alpha` with an unrelated table between them, so the listing has to sort
  // the names and pass over [sensor].
  s.write_operator(R"(# stanzas for the loop
[repos.be]
triage = true
pr = true
merge = "auto"
siblings = ["../a", "../b"]

[sensor]
kind = "x"

[repos.alpha]
loop = true
gate = "make test"
)");
  auto r = s.ovrin({"config"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Siblings are shown as a count, and an absent `merge` reads as manual. The first column is as
  // wide as the longest name, `alpha`, plus two spaces.
  EXPECT_EQ(r.out, "repo   loop  triage  pr   merge    siblings\n"
                   "alpha  on    off     off  manual   0\n"
                   "be     off   on      on   auto     2\n");
  // Switches and `merge` are printed even when unset, while siblings and model have no line here
  // because the stanza has no value for them.
  r = s.ovrin({"config", "alpha"});
  EXPECT_EQ(r.out, "[repos.alpha]\n  loop         on\n  triage       off\n  pr           off\n"
                   "  merge        manual\n  gate         make test\n");
  // Reading an unknown stanza is an error; only an edit creates one.
  r = s.ovrin({"config", "nosuch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: no [repos.nosuch] in operator.toml — create it with `ovrin config "
                   "nosuch --loop`\n");
  // An edit flag without a repository must not fall back to the plain listing.
  r = s.ovrin({"config", "--loop"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: name a repository: `ovrin config <repo> --loop`\n");
}

} // namespace
} // namespace ovrin::testing

namespace ovrin::testing {
namespace {

TEST(Config, ControlCharactersReachTheTerminalAsEscapes) {
  Scratch s;
  s.write_operator("[repos.web]\ngate = \"make\\u001b]0;owned\\u0007 test\"\n"
                   "model = \"son\\u009bnet\\r\\n\"\n");
  const auto r = s.ovrin({"config", "web"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[repos.web]\n  loop         off\n  triage       off\n  pr           off\n"
                   "  merge        manual\n  gate         make\\u{1b}]0;owned\\u{7} test\n"
                   "  model        son\\u{9b}net\\u{d}\\u{a}\n");
}

} // namespace
} // namespace ovrin::testing
