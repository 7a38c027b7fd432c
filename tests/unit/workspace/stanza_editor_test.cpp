// Editing `[repos.<name>]` stanzas as text: byte-exact before and after, the
// refusals, removal, and the file on disk.

#include "base/files.hpp"
#include "support/error_of.hpp"
#include "support/temp_dir.hpp"
#include "workspace/operator_config.hpp"
#include "workspace/stanza_editor.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace ovrin::workspace {
namespace {

using testing::error_of;
namespace fs = std::filesystem;

// The text functions take the config as a string and get this path beside it. In these tests it
// shows up in expected error messages such as `parsing /h/operator.toml: ...`, so changing it
// means changing those strings too.
const fs::path kPath = "/h/operator.toml";

// `substr(0, n)` clamps to the end of a shorter text, so a message shorter than the prefix
// compares unequal instead of throwing.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Sets `loop` and leaves the other fields as a new patch has them, so a test can add the fields it
// needs on top.
StanzaPatch loop_on() {
  StanzaPatch p;
  p.loop = true;
  return p;
}

// Each case compares both results of an edit: the list of change lines and the whole new text. The
// change lines come in an order of their own, not in file order. In the dotted-key case `gate` is
// replaced above the added `loop`, yet `loop = true` is listed first.
TEST(StanzaEditor, EditsChangeOnlyTheirLines) {
  struct Case {
    const char* label;
    std::string before;
    std::string name;
    StanzaPatch patch;
    std::vector<std::string> changes;
    std::string after;
  };
  StanzaPatch loop_gate_siblings = loop_on();
  // The value holds quotes, a tab and a backslash, so it can't be written raw. The file and the
  // change line must both carry `\"`, `\t` and `\\`.
  loop_gate_siblings.gate = "say \"hi\"\t\\";
  loop_gate_siblings.siblings = std::vector<std::string>{"a", "b"};
  StanzaPatch replace = loop_on();
  // Against the `web` stanza of `two_stanzas`, `loop` is already false and gets no change line.
  // Against the multi-line list case it is true there, so the same patch reports `loop = false` as
  // well.
  replace.loop = false;
  replace.merge = "auto";
  replace.siblings = std::vector<std::string>{"../x"};
  // Applied to a file without the stanza, there is no key to take away. The header is still
  // created and is the one change reported.
  StanzaPatch unset_gate;
  unset_gate.unset = {"gate"};
  // The set is applied before the unset, and naming the key twice gives one `gate unset` line, not
  // two. The text ends as it began although two changes are listed.
  StanzaPatch gate_then_unset;
  gate_then_unset.gate = "x";
  gate_then_unset.unset = {"gate", "gate"};
  StanzaPatch no_triage;
  no_triage.triage = false;
  StanzaPatch triage_on;
  triage_on.triage = true;
  // `model` stands in no stanza of its case, so it adds no change line. `triage` matches the key
  // spelled `scout` and is reported under the name `triage`.
  StanzaPatch unset_triage_siblings;
  unset_triage_siblings.unset = {"triage", "siblings", "model"};
  StanzaPatch empty_gate;
  empty_gate.gate = "";

  // The comment and blank line above `[repos.api]` count as leading into that header. Keys added
  // to `web` must land after `gate` and before `# the api next`, or the comment would be cut off
  // from the stanza it introduces.
  const std::string two_stanzas = "# operator settings\n"
                                  "[repos.web]\n"
                                  "loop = false   # off for now\n"
                                  "gate = \"make\"\n"
                                  "# the api next\n"
                                  "\n"
                                  "[repos.api]\n"
                                  "merge = \"auto\"\n";
  // The rows also pin how text is joined on. A name with a dot is quoted in the header,
  // `[repos."a.b"]`, but not in its change line. New lines take the file's `\r\n`. When the last
  // line has no break, one is put between it and the added key, and the new last line then ends
  // without one.
  const Case cases[] = {
      {"new keys go after the stanza's last key, before what leads into the next header",
       two_stanzas,
       "api",
       loop_gate_siblings,
       {"loop = true", "gate = \"say \\\"hi\\\"\\t\\\\\"", "siblings = [\"a\", \"b\"]"},
       "# operator settings\n[repos.web]\nloop = false   # off for now\ngate = \"make\"\n# the api "
       "next\n\n[repos.api]\nmerge = \"auto\"\nloop = true\ngate = \"say \\\"hi\\\"\\t\\\\\"\n"
       "siblings = [\"a\", \"b\"]\n"},
      {"an existing key keeps its place and its comment",
       two_stanzas,
       "web",
       replace,
       {"merge = \"auto\"", "siblings = [\"../x\"]"},
       "# operator settings\n[repos.web]\nloop = false   # off for now\ngate = \"make\"\nmerge = "
       "\"auto\"\nsiblings = [\"../x\"]\n# the api next\n\n[repos.api]\nmerge = \"auto\"\n"},
      {"a new stanza goes at the end, after a blank line",
       two_stanzas,
       "a.b",
       loop_on(),
       {"[repos.a.b] created", "loop = true"},
       two_stanzas + "\n[repos.\"a.b\"]\nloop = true\n"},
      {"unsetting a key the stanza lacks still writes the empty stanza",
       "[loop]\nparallel = 2",
       "x",
       unset_gate,
       {"[repos.x] created"},
       "[loop]\nparallel = 2\n\n[repos.x]"},
      {"set then unset gives two lines and leaves no key",
       "[repos.web]\nloop = true\n",
       "web",
       gate_then_unset,
       {"gate = \"x\"", "gate unset"},
       "[repos.web]\nloop = true\n"},
      {"a multi-line list is rewritten on one line, comments outside it stay",
       "[repos.web]\n# mates\nsiblings = [\n  \"../a\", # first\n  \"../b\",\n] # end\nloop = "
       "true\n",
       "web",
       replace,
       {"loop = false", "merge = \"auto\"", "siblings = [\"../x\"]"},
       "[repos.web]\n# mates\nsiblings = [\"../x\"] # end\nloop = false\nmerge = \"auto\"\n"},
      {"unset removes a key's whole lines and the alias counts as triage",
       "[repos.web]\nscout = true # old name\nsiblings = [\n  \"../a\",\n]\n# keep\nloop = true\n",
       "web",
       unset_triage_siblings,
       {"triage unset", "siblings unset"},
       "[repos.web]\n# keep\nloop = true\n"},
      {"a switch spelled scout is rewritten as triage",
       "[repos.web]\nscout = true # old\n",
       "web",
       no_triage,
       {"triage = false"},
       "[repos.web]\ntriage = false # old\n"},
      {"even when its value stays",
       "[repos.web]\n\"scout\"=true\n",
       "web",
       triage_on,
       {"triage = true"},
       "[repos.web]\ntriage=true\n"},
      {"a stanza only a sub-table spells gets its own header before it",
       "[sensor]\nkind = \"x\"\n\n# ci for web\n[repos.web.ci]\nimage = \"rust\"\n",
       "web",
       loop_on(),
       {"loop = true"},
       "[sensor]\nkind = \"x\"\n\n[repos.web]\nloop = true\n\n# ci for web\n[repos.web.ci]\nimage "
       "= "
       "\"rust\"\n"},
      {"a stanza in dotted keys under [repos] is edited in dotted keys",
       "[repos]\nweb.gate = \"make\" # g\napi.loop = true\nweb.ci.image = \"rust\"\n\n[sensor]\n",
       "web",
       loop_gate_siblings,
       {"loop = true", "gate = \"say \\\"hi\\\"\\t\\\\\"", "siblings = [\"a\", \"b\"]"},
       "[repos]\nweb.gate = \"say \\\"hi\\\"\\t\\\\\" # g\napi.loop = true\nweb.ci.image = "
       "\"rust\"\nweb.loop = true\nweb.siblings = [\"a\", \"b\"]\n\n[sensor]\n"},
      {"dotted from the top level",
       "repos.web.pr = true\n\n[loop]\n",
       "web",
       loop_on(),
       {"loop = true"},
       "repos.web.pr = true\nrepos.web.loop = true\n\n[loop]\n"},
      {"line endings and a missing final line break are kept",
       "[repos.web]\r\nloop = false\r\ngate = \"m\"",
       "web",
       replace,
       {"merge = \"auto\"", "siblings = [\"../x\"]"},
       "[repos.web]\r\nloop = false\r\ngate = \"m\"\r\nmerge = \"auto\"\r\nsiblings = [\"../x\"]"},
      {"an empty gate is a value",
       "[repos.web]\n",
       "web",
       empty_gate,
       {"gate = \"\""},
       "[repos.web]\ngate = \"\"\n"},
      {"an empty file",
       "",
       "web",
       loop_on(),
       {"[repos.web] created", "loop = true"},
       "[repos.web]\nloop = true\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StanzaEdit edit;
    // `error_of` gives an empty string when the call raised nothing. ASSERT leaves the test at the
    // first refused edit, so `edit` is never compared while still unfilled.
    ASSERT_EQ(error_of([&] { edit = edit_stanza_text(c.before, c.name, c.patch, kPath); }), "");
    EXPECT_EQ(edit.changes, c.changes);
    EXPECT_EQ(edit.text, c.after);
    // The same request again finds nothing to do.
    const StanzaEdit again = edit_stanza_text(edit.text, c.name, c.patch, kPath);
    // Setting and unsetting `gate` returns the starting text, so a repeat would list the same two
    // lines again. Patches with an unset are therefore checked here just when they gave a single
    // change line, which also passes over the `triage` and `siblings` unset.
    if (c.patch.unset.empty() || c.changes.size() == 1) {
      EXPECT_EQ(again.changes.size(), 0u);
    }
  }
}

// Values are compared by meaning, not by spelling. The file's `'manual'` in single quotes equals
// the patch's `manual`, so the line keeps its quotes instead of being rewritten with double ones.
TEST(StanzaEditor, WhatTheStanzaAlreadySaysChangesNothing) {
  const std::string text = "[repos.web] # the site\nloop = true\ntriage = false\nmerge = "
                           "'manual'\ngate = \"make \"\nsiblings = [\"a\", \"b\"]\n";
  StanzaPatch same = loop_on();
  same.triage = false;
  same.merge = "manual";
  same.gate = "make ";
  same.siblings = std::vector<std::string>{"a", "b"};
  // Neither key stands in the stanza. Unsetting an absent key must give no change line and leave
  // the text alone.
  same.unset = {"model", "pr"};
  const StanzaEdit edit = edit_stanza_text(text, "web", same, kPath);
  EXPECT_TRUE(edit.changes.empty());
  EXPECT_EQ(edit.text, text);

  // A trailing blank differs, and so does another order of the siblings.
  StanzaPatch other;
  other.gate = "make";
  other.siblings = std::vector<std::string>{"b", "a"};
  EXPECT_EQ(edit_stanza_text(text, "web", other, kPath).changes,
            (std::vector<std::string>{"gate = \"make\"", "siblings = [\"b\", \"a\"]"}));
}

// The inputs are chosen so that the order of the checks shows. A patch with an unknown key is
// refused for that key even though the text `not toml` could not be parsed either.
TEST(StanzaEditor, RefusalsNameTheirCause) {
  const std::string keys = "one of: loop, triage, merge, siblings, gate, model, remote, host, pr";
  StanzaPatch bogus;
  // `loop` is a valid key, so the check has to go on past the first name to reach `scout`. That
  // spelling is understood in a file but not accepted as a key to unset.
  bogus.unset = {"loop", "scout"};
  StanzaPatch weekly;
  weekly.merge = "weekly";
  StanzaPatch triage_on;
  triage_on.triage = true;
  // Prefix of the refusals that come after the edit has been worked out: the new text must itself
  // load as a config, or it is given up. The positions that follow count lines in the edited text,
  // not in the input.
  const std::string unloadable =
      "this edit would leave /h/operator.toml unloadable — nothing was written: ";
  struct Case {
    std::string text;
    std::string name;
    StanzaPatch patch;
    std::string error;
  };
  const Case cases[] = {
      {"", "../x", loop_on(), "`../x` is not a usable repository name"},
      {"not toml", "web", bogus, "`scout` is not a key of [repos.web] — " + keys},
      {"a = \n", "web", loop_on(), "parsing /h/operator.toml: TOML parse error at line 1"},
      {"repos = 1\n", "web", loop_on(), "`repos` in /h/operator.toml is not a table"},
      {"repos = { web = { loop = true } }\n", "web", loop_on(),
       "`repos` in /h/operator.toml is not a table"},
      {"[[repos]]\n", "web", loop_on(), "`repos` in /h/operator.toml is not a table"},
      {"[repos]\nweb = { loop = true }\n", "web", loop_on(), "[repos.web] is not a table"},
      {"repos.web = 5\n", "web", loop_on(), "[repos.web] is not a table"},
      {"[[repos.web]]\n", "web", loop_on(), "[repos.web] is not a table"},
      {"[repos.web]\n", "web", weekly,
       unloadable + "[repos.web].merge must be `manual` or `auto`, not `weekly`"},
      {"[repos.web]\nloop = 1\n", "web", triage_on,
       unloadable + "TOML parse error at line 2, column 8, at `1` in `loop = 1`: invalid type: "
                    "integer `1`, expected a boolean, for `repos.web.loop`"},
      {"[repos.web.loop]\n", "web", loop_on(),
       unloadable + "TOML parse error at line 4, column 1, at `[` in `[repos.web.loop]`: Error "
                    "while parsing table header: cannot redefine existing boolean "
                    "'repos.web.loop' as table"},
  };
  for (const Case& c : cases) {
    const std::string error = error_of([&] { edit_stanza_text(c.text, c.name, c.patch, kPath); });
    // Compares the start of the message, which lets a row leave out the parser's further detail,
    // as the one for `a = ` does. The full message is printed on a mismatch.
    EXPECT_TRUE(starts_with(error, c.error)) << error;
  }
}

TEST(StanzaEditor, RemovalTakesEveryFormAndEverySubTable) {
  struct Case {
    const char* label;
    std::string before;
    // No value means there was no stanza to remove. An empty string means the stanza was the whole
    // file, so the two must not be mixed up.
    std::optional<std::string> after;
  };
  // A comment inside the stanza goes with it, while `# api follows` stays because it leads into
  // the next header. Removal is wider than editing: it takes `web = { loop = true }`, which an
  // edit refuses, and treats an inline `repos` as having no such stanza instead of raising an
  // error.
  const Case cases[] = {
      {"a section with its sub-tables wherever they stand",
       "# settings\n[repos.web]\n# web's gate\ngate = \"make\"\n# api follows\n\n[repos.api]\nloop "
       "= true\n\n[repos.web.ci]\nimage = \"rust\"\n\n[[repos.web.jobs]]\nx = 1\n[sensor]\n",
       "# settings\n# api follows\n\n[repos.api]\nloop = true\n\n[sensor]\n"},
      {"dotted keys, only the stanza's",
       "[repos]\nweb.loop = true # w\napi.loop = true\nweb.ci.x = 1\n",
       "[repos]\napi.loop = true\n"},
      {"an inline table and a plain value go as well",
       "[repos]\nweb = { loop = true }\n[repos.api]\n", "[repos]\n[repos.api]\n"},
      {"the last stanza, leaving an empty file", "[repos.web]\nloop = true", ""},
      {"a missing final line break stays missing", "[loop]\n[repos.web]\nloop = true", "[loop]"},
      {"no such stanza", "[repos.api]\n", std::nullopt},
      {"no repos at all", "[loop]\n", std::nullopt},
      {"repos that is not a table", "repos = { web = {} }\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<std::string> after;
    ASSERT_EQ(error_of([&] { after = remove_stanza_text(c.before, "web", kPath); }), "");
    EXPECT_EQ(after, c.after);
  }
  // The name is checked even when the text is empty and holds nothing to remove.
  EXPECT_EQ(error_of([&] { remove_stanza_text("", "", kPath); }),
            "`` is not a usable repository name");
  // The stanza being removed is fine; `web` next to it has the bad `merge`. The remaining text
  // must load as a whole, so a fault elsewhere in the file stops the removal.
  EXPECT_TRUE(
      starts_with(error_of([&] {
                    remove_stanza_text("[repos.web]\nmerge = \"weekly\"\n[repos.x]\n", "x", kPath);
                  }),
                  "this edit would leave /h/operator.toml unloadable — nothing was written: "));
}

// A patch is empty when no field was given, not when the given values are empty or false. An empty
// gate, an empty sibling list and `pr = false` are all requests to write something.
TEST(StanzaEditor, FlagsEmpty) {
  EXPECT_TRUE(config_flags_empty(StanzaPatch{}));
  StanzaPatch empty_gate;
  empty_gate.gate = "";
  StanzaPatch no_siblings;
  no_siblings.siblings = std::vector<std::string>{};
  StanzaPatch unset;
  unset.unset = {"pr"};
  StanzaPatch off;
  off.pr = false;
  for (const StanzaPatch& p : {empty_gate, no_siblings, unset, off})
    EXPECT_FALSE(config_flags_empty(p));
}

// googletest builds a new fixture for each test, so each one starts with its own empty directory
// as `home()`.
class StanzaFile : public ::testing::Test {
protected:
  testing::TempDir dir_;
  fs::path home() const { return dir_.path(); }
  fs::path file() const { return dir_.path() / "operator.toml"; }
  // Lists the whole directory so that a stray file left beside `operator.toml` fails the
  // comparison. `directory_iterator` gives no fixed order, hence the sort.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The steps share one file and build on each other: no file, then a request already met, a refused
// one, and at last one that changes the text.
TEST_F(StanzaFile, EditWritesOnlyWhenSomethingChanged) {
  // An edit needs an existing config and does not start one, unlike a missing stanza, which it
  // creates.
  EXPECT_EQ(error_of([&] { edit_repo_stanza(home(), "web", loop_on()); }),
            "no operator config at " + file().string() +
                " — write one with `ovrin daemon --init`, then configure repos here: No such file "
                "or directory");
  // There is still no file here, yet the unknown key is what gets reported, so the patch is
  // checked before the file is read.
  StanzaPatch bogus;
  bogus.unset = {"content"};
  EXPECT_TRUE(starts_with(error_of([&] { edit_repo_stanza(home(), "web", bogus); }),
                          "`content` is not a key of [repos.web] — one of: loop,"));

  files::write_file(file(), "# mine\n[repos.web]\nloop = true\n");
  EXPECT_TRUE(edit_repo_stanza(home(), "web", loop_on()).empty());
  StanzaPatch weekly;
  weekly.merge = "weekly";
  // The refusal comes from loading the edited text, so the file must still hold its old content
  // afterwards, with nothing left beside it.
  EXPECT_NE(error_of([&] { edit_repo_stanza(home(), "web", weekly); }), "");
  EXPECT_EQ(files::read_file(file()), "# mine\n[repos.web]\nloop = true\n");
  EXPECT_EQ(names(), std::vector<std::string>{"operator.toml"});

  StanzaPatch pr;
  pr.pr = true;
  EXPECT_EQ(edit_repo_stanza(home(), "web", pr), std::vector<std::string>{"pr = true"});
  EXPECT_EQ(files::read_file(file()), "# mine\n[repos.web]\nloop = true\npr = true\n");
  EXPECT_EQ(names(), std::vector<std::string>{"operator.toml"});
}

// Writing a new file over the path would turn the link into a plain file and leave the real config
// in `dots` stale. The edit and the removal both have to reach the target.
TEST_F(StanzaFile, SymbolicLinkStaysALink) {
  fs::create_directory(home() / "dots");
  files::write_file(home() / "dots" / "ovrin.toml", "[repos.web]\n");
  // A relative link target is resolved from the directory holding the link, not from the working
  // directory of the test.
  fs::create_symlink("dots/ovrin.toml", file());
  EXPECT_EQ(edit_repo_stanza(home(), "web", loop_on()), std::vector<std::string>{"loop = true"});
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(files::read_file(home() / "dots" / "ovrin.toml"), "[repos.web]\nloop = true\n");
  // The stanza is all the file holds. Removing it leaves an empty target that can still be read
  // through the link; the file is not deleted.
  EXPECT_TRUE(remove_repo_stanza(home(), "web"));
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(files::read_file(file()), "");
}

// With no file there is nothing to remove, so the answer is false, and the directory stays empty.
// An edit raises an error in the same situation.
TEST_F(StanzaFile, RemoveReadsOnlyWhatIsThere) {
  EXPECT_FALSE(remove_repo_stanza(home(), "web"));
  EXPECT_TRUE(names().empty());
  files::write_file(file(), "[repos.api]\n");
  EXPECT_FALSE(remove_repo_stanza(home(), "web"));
  EXPECT_EQ(files::read_file(file()), "[repos.api]\n");
  EXPECT_TRUE(remove_repo_stanza(home(), "api"));
  EXPECT_EQ(files::read_file(file()), "");
  EXPECT_EQ(names(), std::vector<std::string>{"operator.toml"});

  // A directory in the file's place can't be read as a config. This has to surface as an error,
  // since answering false would pass it off as a missing stanza.
  fs::remove(file());
  fs::create_directory(file());
  EXPECT_EQ(error_of([&] { remove_repo_stanza(home(), "web"); }),
            "reading " + file().string() + ": Is a directory");
}

} // namespace
} // namespace ovrin::workspace
