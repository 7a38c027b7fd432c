// `ovrin config <repo> --…`: editing a stanza of a hand-kept operator.toml.

#include "base/files.hpp"
#include "support/ovrin_runner.hpp"

#include <gtest/gtest.h>

namespace ovrin::testing {
namespace {

namespace fs = std::filesystem;

// Runs `ovrin config <repo>` edits against an operator.toml in a scratch home, then compares the
// printed text and the resulting file byte for byte. A test builds its own Scratch, writes or
// leaves out the config, runs one edit after another through `s.ovrin` and reads the file back, so
// later steps depend on what earlier ones wrote. The fixture mixes standalone comments, trailing
// comments, blank lines and a sub-table below its parent, so an edit that reformats or misplaces
// anything shows up as a difference.
const std::string kFixture = R"(# What the operator may do on its own.
[loop]
enabled = true   # the loop runs

# The web site.
[repos.web]
gate = "make test"  # fast enough
merge = "manual"

# CI image for web.
[repos.web.ci]
image = "rust:1"

[repos.api]
triage = true
)";

// Goes to stderr ahead of any error, so tests of refused edits append the error text to this
// string.
std::string warning(const std::string& name) {
  return "warning: no registered checkout for `" + name + "` yet — `ovrin add " + name +
         " --path <checkout>` (or `--from <path-or-url>`)\n";
}

// Names are sorted because directory_iterator promises no order, and the result is compared with a
// fixed list.
std::vector<std::string> home_files(const Scratch& s) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(s.home()))
    out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ConfigEdit, AddsExactlyTheAskedLinesOnce) {
  Scratch s;
  s.write_operator(kFixture);
  const fs::path file = s.home() / "operator.toml";
  auto r = s.ovrin({"config", "web", "--loop", "--sibling", "a", "--sibling", "b"});
  ASSERT_EQ(r.status, 0) << r.err;
  // An unregistered name only warns: the edit still succeeds and is written.
  EXPECT_EQ(r.err, warning("web"));
  // Typed relative to where the command ran, kept absolute: a run started
  // anywhere else clones the same directories.
  const std::string a = (s.dir() / "a").string(), b = (s.dir() / "b").string();
  EXPECT_EQ(r.out, file.string() + ":\n  loop = true\n  siblings = [\"" + a + "\", \"" + b +
                       "\"]\n");
  std::string expected = kFixture;
  // `find` lands on the newline that ends `merge = "manual"`. One further is the blank line, so
  // the new keys join the end of [repos.web] and the blank line still separates them from the
  // comment on the sub-table.
  expected.insert(expected.find("\n\n# CI image") + 1,
                  "loop = true\nsiblings = [\"" + a + "\", \"" + b + "\"]\n");
  EXPECT_EQ(files::read_file(file), expected);

  // Repeating the edit must not append the siblings a second time or touch the file.
  r = s.ovrin({"config", "web", "--loop", "--sibling", "a", "--sibling", "b"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[repos.web] already says that — nothing written\n");
  EXPECT_EQ(files::read_file(file), expected);

  // With no flags the command only prints. The gate appears without its quotes or its trailing
  // comment, and unset switches show as off.
  r = s.ovrin({"config", "web"});
  EXPECT_EQ(r.out, "[repos.web]\n  loop         on\n  triage       off\n  pr           off\n"
                   "  merge        manual\n  gate         make test\n  siblings     " +
                       a + ", " + b + "\n");
}

TEST(ConfigEdit, RefusedEditsLeaveTheFileAlone) {
  Scratch s;
  const fs::path file = s.home() / "operator.toml";
  // No operator.toml exists yet, but the unknown key is what gets reported, so key names are
  // checked before the file is opened.
  auto r = s.ovrin({"config", "web", "--unset", "bogus"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, warning("web") + "error: `bogus` is not a key of [repos.web] — one of: loop, "
                                    "triage, merge, siblings, gate, model, remote, host, pr\n");
  r = s.ovrin({"config", "web", "--loop"});
  EXPECT_EQ(r.err, warning("web") + "error: no operator config at " + file.string() +
                       " — write one with `ovrin daemon --init`, then configure repos here: No "
                       "such file or directory\n");

  s.write_operator(kFixture);
  // The key is valid but its value is not. The edited text is checked as a whole before anything
  // replaces the file.
  r = s.ovrin({"config", "web", "--merge", "weekly"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, warning("web") + "error: this edit would leave " + file.string() +
                       " unloadable — nothing was written: [repos.web].merge must be `manual` or "
                       "`auto`, not `weekly`\n");
  EXPECT_EQ(files::read_file(file), kFixture);
  // A temporary file left behind by the refused edit would appear in this list.
  EXPECT_EQ(home_files(s), (std::vector<std::string>{"operator.toml", "runs"}));

  // Here `x` is an inline table, not a stanza with its own header, and the edit refuses it.
  s.write_operator("[repos]\nx = { loop = true }\n");
  r = s.ovrin({"config", "x", "--pr"});
  EXPECT_EQ(r.err, warning("x") + "error: [repos.x] is not a table\n");
}

TEST(ConfigEdit, NewStanzaReadsBackExactly) {
  Scratch s;
  s.write_operator(kFixture);
  const fs::path file = s.home() / "operator.toml";
  // The dot forces a quoted key in the header, since a bare [repos.a.b] would mean table `b`
  // inside `a`. The quotes in the value must be escaped as well.
  auto r = s.ovrin({"config", "a.b", "--gate", "say \"hi\""});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, warning("a.b"));
  EXPECT_EQ(r.out, file.string() + ":\n  [repos.a.b] created\n  gate = \"say \\\"hi\\\"\"\n");
  // The fixture already ends in a newline, so the one added here makes the blank line before the
  // new stanza.
  EXPECT_EQ(files::read_file(file), kFixture + "\n[repos.\"a.b\"]\ngate = \"say \\\"hi\\\"\"\n");

  // Another TOML reader agrees on what was written.
  r = s.shell("python3 -c 'import sys, tomllib; "
              "print(tomllib.load(open(sys.argv[1], \"rb\"))[\"repos\"][\"a.b\"][\"gate\"])' " +
              file.string());
  EXPECT_EQ(r.out, "say \"hi\"\n") << r.err;

  // Setting and unsetting one key in a single command reports both, the set first.
  r = s.ovrin({"config", "a.b", "--gate", "x", "--unset", "gate"});
  EXPECT_EQ(r.out, file.string() + ":\n  gate = \"x\"\n  gate unset\n");
  // An empty string is a value to write, not a request to remove the key.
  r = s.ovrin({"config", "a.b", "--gate", ""});
  EXPECT_EQ(r.out, file.string() + ":\n  gate = \"\"\n");
  // Unsetting a key in a stanza that does not exist creates the bare header and reports no unset.
  r = s.ovrin({"config", "new", "--unset", "gate"});
  EXPECT_EQ(r.out, file.string() + ":\n  [repos.new] created\n");
  EXPECT_TRUE(files::read_file(file).ends_with("[repos.\"a.b\"]\ngate = \"\"\n\n[repos.new]\n"));
}

TEST(ConfigEdit, StanzaSpelledThroughItsSubTableOrItsAlias) {
  Scratch s;
  const fs::path file = s.home() / "operator.toml";
  // [repos.web] exists only by implication of its sub-table. The edit must add the header above
  // the comment belonging to [repos.web.ci], and it does not report the stanza as created.
  s.write_operator("# web's CI\n[repos.web.ci]\nimage = \"rust:1\"\n\n[repos.api]\nscout = true\n");
  auto r = s.ovrin({"config", "web", "--loop"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, file.string() + ":\n  loop = true\n");
  EXPECT_EQ(files::read_file(file), "[repos.web]\nloop = true\n\n# web's CI\n[repos.web.ci]\nimage "
                                    "= \"rust:1\"\n\n[repos.api]\nscout = true\n");

  // The file spells the key `scout`; unsetting `triage` must remove that line too.
  r = s.ovrin({"config", "api", "--unset", "triage"});
  EXPECT_EQ(r.out, file.string() + ":\n  triage unset\n");
  EXPECT_TRUE(files::read_file(file).ends_with("[repos.api]\n"));
}

TEST(ConfigEdit, RegisteredRepositoryGetsNoWarning) {
  Scratch s;
  make_git_repo(s.dir() / "src" / "web");
  // The registry stanza gives no path; the checkout made above sits under `root` in a directory of
  // the same name.
  s.write_registry("root = \"" + (s.dir() / "src").string() + "\"\n[repos.web]\n");
  s.write_operator("");
  // Of two opposing flags the last one wins, so `loop = false` is written.
  const auto r = s.ovrin({"config", "web", "--loop", "--no-loop"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            (s.home() / "operator.toml").string() + ":\n  [repos.web] created\n  loop = false\n");
}

} // namespace
} // namespace ovrin::testing
