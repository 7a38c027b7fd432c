// `ovrin doctor` over repositories set up (and broken) by hand: every
// problem in its own words, the counts, and nothing changed by looking.

#include "support/git_fixture.hpp"
#include "support/interpreter_warning.hpp"
#include "support/ovrin_runner.hpp"
#include "support/pasted_hint.hpp"
#include "support/tree_state.hpp"

#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>

namespace ovrin::testing {
namespace {

namespace fs = std::filesystem;

// Three gated modules, each holding a `#[cfg(test)]` module, so a feature that a gate leaves off
// hides tests. `slow` gates an inline module, while `extras` and `fast` gate modules kept in files
// of their own. Which of them the doctor reports depends on the manifest's defaults and on the
// gate configured for the crate.
constexpr const char* rust_lib = "#[cfg(feature = \"slow\")]\n"
                                 "mod slow_tests {\n"
                                 "    #[cfg(test)]\n"
                                 "    mod t {}\n"
                                 "}\n"
                                 "\n"
                                 "#[cfg(feature = \"extras\")]\n"
                                 "mod extra;\n"
                                 "\n"
                                 "#[cfg(feature = \"fast\")]\n"
                                 "mod quick;\n";

// A Rust crate whose manifest reaches `dependency` and turns `fast` on by
// default (through `net`, beside a `dep:` item); `slow` and `extras` gate
// modules that hold tests.
void commit_rust_crate(const fs::path& repo, const std::string& dependency) {
  // `dependency` is written as given and is relative to the crate's own directory, so
  // `../elsewhere/crate` in `rs` leads to a directory beside `rs`.
  init_repo(repo);
  // Doubled braces are `fmt` escapes for single ones. The path in the trailing TOML comment is a
  // decoy: the expected report counts one sibling for `rs`, so a reader that took comments for
  // values would fail the test. `default` reaches `fast` in two steps, `default` to `net` to
  // `fast`, which means the features have to be followed transitively.
  write_text(repo / "Cargo.toml",
             fmt::format("[package]\nname = \"x\"\n\n[dependencies]\n"
                         "helper = {{ path = \"{}\" }}  # path = \"../not/this\"\n"
                         "reqwest = {{ version = \"0.12\", optional = true }}\n\n"
                         "[features]\ndefault = [\"net\"]\nnet = [\"dep:reqwest\", \"fast\"]\n"
                         "fast = []\nextras = []\nslow = []\n",
                         dependency));
  write_text(repo / "src" / "lib.rs", rust_lib);
  // The target of `mod extra;`. Its tests are compiled only when `extras` is on, which is why the
  // `rs` gate `cargo test -F extras` draws no complaint about that feature.
  write_text(repo / "src" / "extra.rs", "#[cfg(test)]\nmod t {}\n");
  commit_file(repo, "src/quick.rs", "#[cfg(test)]\nmod t {}\n");
}

TEST(Doctor, NamesEveryProblemOnceAndCountsThem) {
  Scratch s;
  const fs::path d = s.dir();
  // `ASSERT_EQ` returns from this lambda only. A failed `add` is recorded as a fatal failure, but
  // the test body carries on, so later errors may be mere consequences of it.
  const auto add = [&](const std::string& name) {
    const auto r = s.ovrin({"add", name, "--path", (d / name).string()});
    ASSERT_EQ(r.status, 0) << r.err;
  };
  // These repositories start out alike with one commit each. They go through `add` while still
  // healthy and are damaged afterwards, so what the doctor finds comes from the later edits and
  // settings.
  for (const char* name : {"clean", "flawed", "foreign", "loopy", "moved"}) {
    init_repo(d / name);
    commit_file(d / name, "a.txt", "a");
  }
  commit_rust_crate(d / "rs", "../elsewhere/crate");
  commit_rust_crate(d / "rsok", "../other/crate");
  // Gives the path dependency of `rsok` a manifest to land on. No such file is made for
  // `../elsewhere/crate`, which is why only `rs` is told that cargo fails at manifest load.
  write_text(d / "other" / "crate" / "Cargo.toml", "[package]\nname = \"helper\"\n");
  for (const char* name : {"clean", "flawed", "foreign", "loopy", "moved", "rs", "rsok"})
    add(name);

  // Never prepared: its settings are all missing, and its task files were
  // committed rather than imported.
  init_repo(d / "raw");
  // Not a numbered task file, so it must stay out of the count: the report expects `1 file(s)` for
  // this tree.
  write_text(d / "raw" / "tasks" / "README.md", "# tasks\n");
  commit_file(d / "raw", "tasks/0001-fix.md", "---\ntitle: fix\n---\n");
  // An existing directory that is not a git repository. It could not have been set up like the
  // others and gets into the registry only through the text written below.
  fs::create_directories(d / "plain");

  // The report is expected to print hook paths in resolved form but checkout paths as spelled in
  // `d`. Where the scratch directory is reached through a symlink the two prefixes differ, so hook
  // paths are built from the canonical directory.
  const fs::path hooks = fs::canonical(d);
  const auto hook = [&](const std::string& name) {
    return (hooks / name / ".git" / "hooks" / "pre-receive").string();
  };
  git(d / "flawed", {"config", "receive.autogc", "False"});
  // Made only after `add`, which refuses a checkout that already has branches under `ovrin/`.
  git(d / "flawed", {"branch", "ovrin/x"});
  // The default mode of `fs::permissions` replaces all permission bits, so this drops every
  // execute bit. Git skips a hook that is not executable, which leaves the branch open although
  // the file is there.
  fs::permissions(hook("flawed"), fs::perms::owner_read | fs::perms::owner_write);
  // Overwrites the hook that `add` installed with a script carrying nothing of the runner's, so
  // the doctor must call it foreign and offer to move it aside rather than replace it.
  write_text(hook("foreign"), "#!/bin/sh\nexit 0\n");
  std::string moved = read_text(hook("moved"));
  // `B='main'` is 8 characters long. If the installed hook no longer contains that text, `find`
  // gives `npos` and `replace` throws, so a change in the hook's wording stops the test here
  // instead of passing unnoticed.
  moved.replace(moved.find("B='main'"), 8, "B='trunk'");
  write_text(hook("moved"), moved);

  const fs::path tasks = s.home() / "tasks" / "clean";
  const std::string filed = "assignee: ovrin\ncreated: 2026-01-01T00:00:00Z\n";
  // Two blocked tasks share one line of the report, with both ids in it. That line does not stop
  // `clean` from being `ok` and is not part of the final count.
  write_text(tasks / "0001-a.md", "---\nid: '0001'\ntitle: a\nstatus: blocked\n" + filed + "---\n");
  write_text(tasks / "0002-b.md", "---\nid: '0002'\ntitle: b\nstatus: blocked\n" + filed + "---\n");
  // No status is given, and the title alone is enough to bring up the `service control` note. The
  // note is informational, so it is not counted either.
  write_text(tasks / "0003-c.md",
             "---\nid: '0003'\ntitle: Restart the service after the fix\n" + filed + "---\n");
  // Task files the loop cannot load: one a repair can mend, one only a person.
  write_text(s.home() / "tasks" / "flawed" / "0001-notes.md", "just prose, no front matter\n");
  // The reverse of the file above: it has front matter, but its name holds no number to take an id
  // from, so the report sends it to a person instead of offering `task repair`.
  write_text(s.home() / "tasks" / "flawed" / "notes.md", "---\ntitle: x\n---\n");

  std::string registry = "root = \"~/src\"\n";
  for (const char* name :
       {"clean", "flawed", "foreign", "loopy", "moved", "plain", "raw", "rs", "rsok"})
    registry += fmt::format("\n[repos.{}]\npath = \"{}\"\n", name, (d / name).string());
  // `plain` and `raw` become known to the doctor only here, as entries that never went through
  // `add`. The sections of the expected report follow the order of these entries.
  s.write_registry(registry);
  // Each stanza sets up one gate finding. `loopy` runs unattended with no gate and no manifest to
  // infer one from; `make check` is not taken as running tests; the `rs` gate adds `extras` to the
  // default `fast` and so misses only `slow`; `--all-features` covers all three.
  s.write_operator("[repos.loopy]\nloop = true\n\n"
                   "[repos.plain]\ngate = \"make check\"\n\n"
                   "[repos.rs]\ngate = \"cargo test -F extras\"\n\n"
                   "[repos.rsok]\ngate = \"cargo test --all-features\"\n"
                   "siblings = [\"~/telvarine/other\"]\n");

  // Taken after the last setup write and before the doctor runs, so any difference found at the
  // end is the doctor's doing. `raw` is watched as well because it lacks the most settings, and a
  // doctor that repaired as it looked would show there.
  const std::string home_before = tree_state(s.home());
  const std::string raw_before = tree_state(d / "raw");
  const auto r = s.ovrin({"doctor"});
  // Problems do not make the command fail: it exits with 0 even though it lists 17 of them.
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string D = d.string();
  // The whole output is compared, which pins the order, the wording and the absence of extra
  // findings. The total is 5 for `flawed`, 1 each for `foreign`, `loopy` and `moved`, 2 for
  // `plain`, 4 for `raw` and 3 for `rs`, which makes 17. The interpreter line is appended outside
  // `fmt::format`, so braces in it would not be read as fields.
  EXPECT_EQ(
      r.out,
      fmt::format(
          "clean: ok  ({D}/clean)\n"
          "  ⚠ 2 blocked task(s) (0001, 0002) — their recorded causes may be stale; reopen with "
          "`ovrin task close clean <id> --status open`\n"
          "  ℹ task 0003 would be handed to a person by intake (human-power): needs service "
          "control — a run has none of that; do it by hand, or label the task `trusted` if the "
          "text only mentions it\n"
          "flawed: {D}/flawed\n"
          "  ⚠ {flawed_hook} is not executable — it never runs: `chmod +x {flawed_hook}`\n"
          "  ⚠ receive.autogc is not false — a push into this checkout from another clone can "
          "start a gc in it while runs borrow its objects: `git -C {D}/flawed config --local "
          "receive.autogc false`\n"
          "  ⚠ branches exist under `ovrin/` — they make the `ovrin` run branch impossible "
          "(git's directory/file ref conflict), so no run can publish its work: rename "
          "each of `git -C {D}/flawed branch --list 'ovrin/*'` with `git -C {D}/flawed branch -m "
          "ovrin/<name> <new-name>`\n"
          "  ⚠ 0001-notes.md: no YAML front matter (a `---` block on line 1) — the loop cannot see "
          "this task (`ovrin task repair flawed "
          "--write` can fix it)\n"
          "  ⚠ notes.md: file name is not `NNNN-slug.md`, so the file has no id — the loop cannot "
          "see this task (needs a person: mend or remove {H}/tasks/flawed/notes.md)\n"
          "foreign: {D}/foreign\n"
          "  ⚠ {foreign_hook} was not written by ovrin — left alone, and the default branch is "
          "UNPROTECTED; to have ovrin protect it, move yours aside (`mv "
          "{foreign_hook} {foreign_hook}.mine`), then `ovrin forget foreign && ovrin add foreign "
          "--path {D}/foreign` — forget also drops its loop memory\n"
          "loopy: {D}/loopy\n"
          "  ⚠ no gate, and none can be inferred — no manifest at the root of `main`, so every "
          "unattended run is refused: pin one with `ovrin config loopy --gate '<command>'`\n"
          "moved: {D}/moved\n"
          "  ⚠ the pre-receive hook protects a different branch than `main` — "
          "reinstall it: `ovrin forget moved && ovrin add moved --path "
          "{D}/moved` — forget also drops its loop memory\n"
          "plain: {D}/plain\n"
          "  ⚠ {D}/plain is not a git repository — put the repository back there, or `ovrin "
          "forget plain`\n"
          "  ⚠ the gate runs no tests (`make check`) — a run reports `passed` on code the "
          "project's own suite rejects: name one that does with `ovrin config plain --gate "
          "'<command>'`\n"
          "raw: {D}/raw\n"
          "  ⚠ ovrin.defaultBranch is unset — `main` was discovered, not recorded; "
          "`git -C {D}/raw config --local ovrin.defaultBranch main` to pin it\n"
          "  ⚠ no pre-receive hook at {raw_hook} — the default branch is UNPROTECTED; `ovrin "
          "forget raw && ovrin add raw --path {D}/raw` installs it — forget also drops its loop "
          "memory\n"
          "  ⚠ receive.autogc is not false — a push into this checkout from another clone can "
          "start a gc in it while runs borrow its objects: `git -C {D}/raw config --local "
          "receive.autogc false`\n"
          "  ⚠ a committed tasks/ tree (1 file(s)) but no workspace tasks — the loop reads "
          "{H}/tasks; run `ovrin task import raw`\n"
          "rs: {D}/rs\n"
          "  ⚠ path deps reach 1 sibling checkout(s) [repos.rs] does not declare — a run's gate "
          "cannot resolve them: `ovrin config rs --sibling {D}/elsewhere`\n"
          "  ⚠ Cargo.toml: path dep `../elsewhere/crate` resolves to {D}/rs/../elsewhere/crate — "
          "no Cargo.toml there, so every cargo command in this repo fails at manifest load: put a "
          "checkout of that repository where the path leads\n"
          "  ⚠ the gate never enables `slow` — the modules behind those features hold tests, and "
          "they are not compiled rather than skipped, so they report nothing at all: no count, "
          "no `filtered out`, no warning. Add them to whichever cargo command in the gate covers "
          "their crate\n"
          "rsok: ok  ({D}/rsok)\n"
          "\n"
          "17 thing(s) to fix\n",
          fmt::arg("D", D), fmt::arg("H", s.home().string()),
          fmt::arg("flawed_hook", hook("flawed")), fmt::arg("foreign_hook", hook("foreign")),
          fmt::arg("raw_hook", hook("raw"))) +
          doctor_interpreter_line());
  EXPECT_EQ(tree_state(s.home()), home_before);
  EXPECT_EQ(tree_state(d / "raw"), raw_before);
}

TEST(Doctor, AGlobalSettingDoesNotHideTheCheckoutsOwn) {
  Scratch s;
  const fs::path repo = s.dir() / "web";
  init_repo(repo);
  commit_file(repo, "a.txt", "a");
  ASSERT_EQ(s.ovrin({"add", "web", "--path", repo.string()}).status, 0);
  // Baseline: right after `add` the checkout is clean, so the warning below can only come from the
  // two changes that follow.
  EXPECT_EQ(s.ovrin({"doctor"}).out,
            "web: ok  (" + repo.string() + ")\n" + doctor_interpreter_line());

  // Removes the value that `add` recorded in the checkout's own config. A repository that skipped
  // `add`, like `raw` above, is reported for lacking it.
  git(repo, {"config", "--unset", "receive.autogc"});
  // Git's merged view would now answer `false` for this key. The doctor must still complain, which
  // means it looks at the checkout's local config, the same place its `--local` fix writes to.
  write_text(s.user_home() / ".gitconfig", "[receive]\n\tautogc = false\n");
  const auto r = s.ovrin({"doctor"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "web: " + repo.string() +
                "\n  ⚠ receive.autogc is not false — a push into this checkout from "
                "another clone can start a gc in it while runs borrow its objects: `git -C " +
                repo.string() + " config --local receive.autogc false`\n\n1 thing(s) to fix\n" +
                doctor_interpreter_line());
}

// Each problem comes with its fix: the command the doctor names, run as it
// is written (placeholders filled in), leaves the repository clean.
TEST(Doctor, EveryFixItNamesWorks) {
  const struct {
    std::string problem;
    // Applied to a freshly added checkout. It must cause exactly one finding, because the test
    // expects a count of 1 afterwards.
    std::function<void(const fs::path& repo, const std::string& hook, const Scratch& s)> breaks;
    std::string fix; // with {P} for the checkout and {H} for the hook
    // Filled in only when the commands are run. The report is searched with the marks still in
    // place, since the doctor prints them literally.
    std::vector<std::pair<std::string, std::string>> placeholders;
  } cases[] = {
      {"no hook",
       [](auto&, const std::string& hook, auto&) { fs::remove(hook); },
       "`ovrin forget web && ovrin add web --path {P}`",
       {}},
      {"a hook of someone else's",
       [](auto&, const std::string& hook, auto&) { write_text(hook, "#!/bin/sh\nexit 0\n"); },
       "`mv {H} {H}.mine`), then `ovrin forget web && ovrin add web --path {P}`",
       {}},
      {"a hook protecting another branch",
       [](auto&, const std::string& hook, auto&) {
         std::string text = read_text(hook);
         text.replace(text.find("B='main'"), 8, "B='trunk'");
         write_text(hook, text);
       },
       "`ovrin forget web && ovrin add web --path {P}`",
       {}},
      {"a hook that never runs",
       [](auto&, const std::string& hook, auto&) {
         fs::permissions(hook, fs::perms::owner_read | fs::perms::owner_write);
       },
       "`chmod +x {H}`",
       {}},
      {"receive.autogc unset",
       [](const fs::path& repo, auto&, auto&) {
         git(repo, {"config", "--unset", "receive.autogc"});
       },
       "`git -C {P} config --local receive.autogc false`",
       {}},
      {"a branch under ovrin/",
       [](const fs::path& repo, auto&, auto&) {
         git(repo, {"branch", "ovrin/x"});
       },
       "`git -C {P} branch -m ovrin/<name> <new-name>`",
       {{"<name>", "x"}, {"<new-name>", "kept-x"}}},
      {"a default branch that is gone",
       [](const fs::path& repo, auto&, auto&) {
         // The hook and the recorded setting still name `main`, which no longer exists, so the
         // offered `add` has to be told the new default branch.
         git(repo, {"branch", "-m", "main", "trunk"});
       },
       "`ovrin forget web && ovrin add web --path {P} --default-branch <branch>`",
       {{"<branch>", "trunk"}}},
      {"a gate that runs no tests",
       [](auto&, auto&, const Scratch& s) { s.write_operator("[repos.web]\ngate = \"make\"\n"); },
       "`ovrin config web --gate '<command>'`",
       {{"<command>", "make test"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem);
    // A new home and checkout for each case, so that one case's damage or repair cannot reach the
    // next.
    Scratch s;
    const fs::path repo = s.dir() / "web";
    init_repo(repo);
    commit_file(repo, "a.txt", "a");
    ASSERT_EQ(s.ovrin({"add", "web", "--path", repo.string()}).status, 0);
    const std::string hook = (repo / ".git" / "hooks" / "pre-receive").string();
    c.breaks(repo, hook, s);

    std::string fix = c.fix;
    // Each search starts again from the beginning, so this ends only because the values do not
    // contain the mark they replace.
    for (const auto& [mark, value] :
         std::vector<std::pair<std::string, std::string>>{{"{P}", repo.string()}, {"{H}", hook}})
      for (auto at = fix.find(mark); at != std::string::npos; at = fix.find(mark))
        fix.replace(at, mark.size(), value);
    const std::string found = s.ovrin({"doctor"}).out;
    ASSERT_NE(found.find(fix), std::string::npos) << found;
    // The leading newline anchors the match to a whole line; without it `11 thing(s)` would pass
    // too.
    EXPECT_NE(found.find("\n1 thing(s) to fix\n"), std::string::npos) << found;

    // Every command between backticks in the fix, in order.
    std::string script = "ovrin() { \"$OVRIN\" \"$@\"; }\nset -e\n";
    // The step jumps over the closing backtick to the next opening one, so prose between commands
    // is skipped: "`mv …`), then `ovrin forget …`" yields two commands. Backticks in a fix have to
    // come in pairs for this to work.
    for (auto open = fix.find('`'); open != std::string::npos;
         open = fix.find('`', fix.find('`', open + 1) + 1)) {
      std::string command = fix.substr(open + 1, fix.find('`', open + 1) - open - 1);
      // The order of the marks does not matter, as `<name>` is not a substring of `<new-name>`.
      // For the branch case `ovrin/<name> <new-name>` becomes `ovrin/x kept-x`.
      for (const auto& [mark, value] : c.placeholders)
        for (auto at = command.find(mark); at != std::string::npos; at = command.find(mark))
          command.replace(at, mark.size(), value);
      script += command + "\n";
    }
    // The shell function lets the commands call `ovrin` as printed while running the binary in
    // `$OVRIN`. `set -e` ignores a failure in the first half of an `&&` list, but in these cases
    // such a list is the last command, so its status becomes the script's.
    const CommandResult fixed = s.shell(script);
    ASSERT_EQ(fixed.status, 0) << script << fixed.out << fixed.err;
    EXPECT_EQ(s.ovrin({"doctor"}).out,
              "web: ok  (" + repo.string() + ")\n" + doctor_interpreter_line())
        << script;
  }
}

// With branches under `ovrin/`, `add` refuses the repository: a forget and
// add offered on its own would leave it unregistered. The doctor says to
// rename them first, and its fixes, taken in that order, leave it clean.
TEST(Doctor, TheReinstallFixWaitsForTheRunBranchesToBeRenamed) {
  Scratch s;
  // The space in the name forces the doctor to quote the path in its commands; unquoted, a pasted
  // command would split it into two arguments.
  const fs::path repo = s.dir() / "web site";
  init_repo(repo);
  commit_file(repo, "a.txt", "a");
  ASSERT_EQ(s.ovrin({"add", "web", "--path", repo.string()}).status, 0);
  const fs::path hook = repo / ".git" / "hooks" / "pre-receive";
  // Two problems at once: the missing hook calls for a forget and add, and the branch made next
  // would have `add` refuse.
  fs::remove(hook);
  git(repo, {"branch", "ovrin/x"});

  const std::string found = s.ovrin({"doctor"}).out;
  const std::string quoted = "'" + repo.string() + "'";
  EXPECT_NE(found.find("UNPROTECTED; once the branches under `ovrin/` are renamed (below; `add` "
                       "refuses them, which would leave the repository unregistered), `ovrin "
                       "forget web && ovrin add web --path " +
                       quoted + "` installs it"),
            std::string::npos)
      << found;

  // The sentence holds two `git -C` commands, one listing the branches and one renaming them.
  // Including `with` in the anchor picks the second.
  std::string rename = backticked_command(found, "with `git -C");
  ASSERT_EQ(rename, "git -C " + quoted + " branch -m ovrin/<name> <new-name>");
  // The text being replaced, `ovrin/<name> <new-name>`, is 23 characters long.
  rename.replace(rename.find("ovrin/<name> <new-name>"), 23, "ovrin/x kept-x");
  const CommandResult renamed = paste_into_shell(s, rename);
  ASSERT_EQ(renamed.status, 0) << renamed.err;
  // Taken from the same report as the rename, not from a new one, because the person has both
  // fixes in front of them. It must come second: with `ovrin/x` still present the forget would
  // succeed and the add would not.
  const CommandResult again =
      paste_into_shell(s, backticked_command(found, "leave the repository unregistered), "));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(fs::exists(hook));
  EXPECT_EQ(s.ovrin({"doctor"}).out,
            "web: ok  (" + repo.string() + ")\n" + doctor_interpreter_line());
}

TEST(Doctor, WithNothingRegisteredItSaysSo) {
  Scratch s;
  const auto r = s.ovrin({"doctor"});
  // An empty registry is an ordinary answer, not an error, and the interpreter line is still
  // printed after it.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "no repositories registered\n" + doctor_interpreter_line());
}

} // namespace
} // namespace ovrin::testing
