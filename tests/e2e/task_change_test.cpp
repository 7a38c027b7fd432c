// `task edit`, `close`, `retry`, `resume` and `repair` against a scratch home:
// editors are small scripts, the loop memory is written as the loop writes it.

#include "support/hand_written_task.hpp"
#include "support/ovrin_runner.hpp"
#include "support/registered_repo.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace ovrin::testing {
namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

// A branch of `r` holding a commit `main` lacks: a run's work waiting to be merged.
void add_unmerged_branch(const Scratch& s, const std::string& branch) {
  // `--allow-empty` gives the branch a commit of its own without touching a file, and the last
  // step returns the checkout to `main`. `branch` goes into the script unquoted, so it must be a
  // plain word such as `ovrin/r1`.
  s.shell(
      R"(cd "$SCRATCH/src/r" && git checkout -q -b )" + branch +
      R"( && git -c user.name=t -c user.email=t@e commit -q --allow-empty -m run && git checkout -q main)");
}

// A hand-written task created at the first moment of 2026, as all of them here are.
std::string new_year_task(const std::string& id, const std::string& title,
                          const std::string& status, const std::string& extra = "") {
  // Callers pass `extra` as whole front-matter lines, each with its own newline.
  return hand_written_task(id, title, status, "2026-01-01T00:00:00Z", extra);
}

fs::path memory_file(const Scratch& s) {
  return s.home() / "memory" / "r.json";
}

// Writes one task entry. The run id, verdict and model are fixed, so the expected outputs below
// can quote them. Nothing is escaped, so arguments must not hold quotes or backslashes.
std::string memory_json(const std::string& id, unsigned attempts, const std::string& branch,
                        const std::string& last_status = "failed") {
  return "{\"repo\": \"r\", \"tasks\": {\"" + id +
         "\": {\"attempts\": " + std::to_string(attempts) +
         ", \"last_run\": \"0123456789abcdef\", \"last_status\": \"" + last_status +
         "\", \"last_at\": \"2026-03-05T14:02:11+00:00\", \"branch\": \"" + branch +
         "\", \"verdict\": \"blocked\", \"last_model\": \"sonnet\"}}}";
}

// An editor: a bash script run with the file to edit as its one argument.
// It also notes that file's path and its directory's mode.
std::string editor(const Scratch& s, const std::string& name, const std::string& body) {
  const fs::path path = s.dir() / name;
  // The log line is written before `body` runs, so the path is recorded even when the body fails
  // or exits early. Lines are appended, and last_edited() picks the newest.
  write_text(path, "#!/bin/bash\nprintf '%s %s\\n' \"$1\" \"$(stat -c %a \"$(dirname \"$1\")\")\" "
                   ">> \"" +
                       (s.dir() / "editor.log").string() + "\"\n" + body + "\n");
  // EDITOR is started as a program, so the script needs its execute bit.
  fs::permissions(path, fs::perms::owner_all);
  return path.string();
}

Env editor_env(const Scratch& s, const std::string& program) {
  // TMPDIR points into the scratch directory so that a test can list it and see whether an edit
  // was left behind.
  fs::create_directories(s.dir() / "tmp");
  return {{"EDITOR", program}, {"TMPDIR", (s.dir() / "tmp").string()}};
}

// What the editor was handed, from its log: the path and its directory's mode.
std::string last_edited(const Scratch& s) {
  std::string log = read_text(s.dir() / "editor.log");
  // The final newline goes first, so that `rfind` finds the one before the last line. With a
  // single line it finds none: npos plus 1 wraps to 0 and the whole line is returned. The log must
  // not be empty, so the editor has to have run.
  log.pop_back();
  return log.substr(log.rfind('\n') + 1);
}

TEST(TaskEdit, TheEditorChangesTheTitleButNotWhatTheRunnerOwns) {
  Scratch s;
  register_one_repo(s);
  const fs::path file = tasks_dir(s) / "0001-a.md";
  write_text(file, new_year_task("0001", "Old title", "open",
                                 "attempts: 2\nrun: 0123456789abcdef\nbranch: ovrin/r1\n"));
  // The script changes two things a person may edit, the title and the body, and two they may not,
  // `attempts` and `id`. The quote runs around 0042 close the shell string, add a literal quote
  // and open it again, so sed writes `id: '0042'`.
  const auto ed = editor(s, "ed",
                         R"(sed -i -e 's/^title: .*/title: New title/' )"
                         R"(-e 's/^attempts: .*/attempts: 9/' -e 's/^id: .*/id: '"'"'0042'"'"'/' )"
                         R"(-e 's/^Body of/Edited body of/' "$1")");
  const auto r = s.ovrin({"task", "edit", "r", "1"}, "", editor_env(s, ed));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0001: updated — " + file.string() + "\n");
  const std::string text = read_text(file);
  // The save succeeds as a whole: the title and body are taken over, while the id stays 0001 and
  // attempts stays 2.
  EXPECT_NE(text.find("\nid: '0001'\ntitle: New title\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nattempts: 2\nrun: 0123456789abcdef\nbranch: ovrin/r1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nEdited body of 0001.\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("updated: ''"), std::string::npos) << "updated is stamped";
  // The full listing also rules out a second file under the edited id or a leftover from saving.
  EXPECT_EQ(names_in(tasks_dir(s)), std::vector<std::string>{"0001-a.md"});

  // A private directory with an unguessable name, removed once saved.
  const std::string handed = last_edited(s);
  // Only the fixed start and end of the path are compared, as the part between them varies. The
  // 700 at the end is the directory's mode as the editor saw it.
  const std::string dir = (s.dir() / "tmp").string() + "/ovrin-task-edit-";
  EXPECT_TRUE(handed.starts_with(dir)) << handed;
  EXPECT_TRUE(handed.ends_with("/0001-a.md 700")) << handed;
  EXPECT_TRUE(names_in(s.dir() / "tmp").empty());
}

TEST(TaskEdit, AnEditThatCannotBeReadBackIsKeptAndTheTaskIsUntouched) {
  Scratch s;
  register_one_repo(s);
  const fs::path file = tasks_dir(s) / "0001-a.md";
  const std::string before = new_year_task("0001", "A", "open");
  write_text(file, before);
  // Two edits fail at different stages: one is readable text with a status outside the list, the
  // other is not valid UTF-8. In the raw string the backslash reaches bash, whose printf writes
  // the single byte 0xe9, and a newline cannot follow that byte in UTF-8.
  const struct {
    std::string script;
    std::string error; // "{}" is where the edit was kept
    std::string kept_holds;
  } cases[] = {
      {R"(sed -i 's/^status: .*/status: finished/' "$1")",
       "error: parse failed: 0001-a.md: status `finished` is not one of open, doing, review, "
       "done, blocked, wontfix, paused — task not saved; your edit is kept at {}\n",
       "\nstatus: finished\n"},
      {R"(printf 'caf\xe9\n' >> "$1")",
       "error: reading edited task file (your edit is kept at {}): stream did not contain valid "
       "UTF-8\n",
       "caf\xe9\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto r =
        s.ovrin({"task", "edit", "r", "1"}, "", editor_env(s, editor(s, "ed", c.script)));
    EXPECT_EQ(r.status, 1);
    // A log line is the path, a space and the mode, so cutting at the last space leaves the path,
    // even if the path holds spaces itself.
    const std::string kept = last_edited(s).substr(0, last_edited(s).rfind(' '));
    std::string expected = c.error;
    expected.replace(expected.find("{}"), 2, kept);
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(read_text(file), before);
    EXPECT_NE(read_text(kept).find(c.kept_holds), std::string::npos);
  }
}

TEST(TaskEdit, AnEditNeverErasesWhatARunWroteMeanwhile) {
  Scratch s;
  register_one_repo(s);
  const fs::path file = tasks_dir(s) / "0001-a.md";
  // The empty `branch` line is there for the script's sed to match; sed would not add a missing
  // one.
  write_text(file, new_year_task("0001", "A", "open", "branch: ''\n"));
  // While the person edits, a run writes its outcome into the task.
  const auto ed = editor(s, "ed",
                         "sed -i -e 's/^status: .*/status: review/' -e "
                         "'s/^branch: .*/branch: ovrin\\/r1/' \"" +
                             file.string() + "\"\nsed -i 's/^title: .*/title: Mine/' \"$1\"");
  // The script first rewrites the real task file, as a run would, and then the copy it was handed.
  // By the time the editor exits, the file on disk is no longer the one the edit started from.
  const auto r = s.ovrin({"task", "edit", "r", "1"}, "", editor_env(s, ed));
  EXPECT_EQ(r.status, 1);
  const std::string kept = last_edited(s).substr(0, last_edited(s).rfind(' '));
  EXPECT_EQ(r.err, "error: task 0001 changed on disk while it was being edited (a run may have "
                   "started or finished) — task not saved; your edit is kept at " +
                       kept + "\n");
  const std::string after = read_text(file);
  // The title is still A next to the new status, so the run's version stands whole and the edit
  // was not merged into it.
  EXPECT_NE(after.find("\ntitle: A\nstatus: review\n"), std::string::npos) << after;
  EXPECT_NE(after.find("\nbranch: ovrin/r1\n"), std::string::npos) << after;
  EXPECT_NE(read_text(kept).find("\ntitle: Mine\n"), std::string::npos);
}

// Without a usable EDITOR, `vim` is started: here a stand-in first on PATH.
TEST(TaskEdit, VimWhenEditorIsUnsetOrNotText) {
  Scratch s;
  register_one_repo(s);
  const fs::path file = tasks_dir(s) / "0001-a.md";
  write_text(file, new_year_task("0001", "A", "open"));
  fs::create_directories(s.dir() / "bin");
  // editor() writes into the scratch directory itself, so the script is moved into `bin`, which
  // the command below puts first on PATH, ahead of an installed vim.
  fs::rename(editor(s, "vim", R"(sed -i 's/^title: .*/title: By vim/' "$1")"),
             s.dir() / "bin" / "vim");
  // The second setting is a lone 0xff byte, which is not valid UTF-8. It is set inside bash
  // because `$'...'` is bash's way to spell such a byte.
  for (const std::string setting : {"unset EDITOR", "export EDITOR=$'\\xff'"}) {
    SCOPED_TRACE(setting);
    // Written afresh for each setting, or the second pass could succeed on the title left by the
    // first.
    write_text(file, new_year_task("0001", "A", "open"));
    const auto r = s.shell(setting + R"(; PATH="$SCRATCH/bin:$PATH" "$OVRIN" task edit r 1)");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(read_text(file).find("\ntitle: By vim\n"), std::string::npos);
  }
}

// The terminal's Ctrl-C goes to the editor and to ovrin alike; the editor
// decides what it means, and ovrin waits for it and saves.
TEST(TaskEdit, AnInterruptWhileTheEditorRunsIsTheEditors) {
  Scratch s;
  register_one_repo(s);
  const fs::path file = tasks_dir(s) / "0001-a.md";
  write_text(file, new_year_task("0001", "A", "open"));
  // `$PPID` is the process that started the script, here ovrin. The pause lets the signal take
  // effect before the edit is made: an ovrin that died of it would neither save the title nor exit
  // with 0.
  const auto ed =
      editor(s, "ed", R"(kill -INT $PPID; sleep 0.2; sed -i 's/^title: .*/title: Kept/' "$1")");
  const auto r = s.ovrin({"task", "edit", "r", "1"}, "", editor_env(s, ed));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(read_text(file).find("\ntitle: Kept\n"), std::string::npos);
}

// A real vim on a terminal (a tmux pane on a private socket): the editor
// shares ovrin's terminal, and what is written there becomes the task.
TEST(TaskEdit, ARealVimOnATerminal) {
  Scratch s;
  if (s.shell("command -v tmux && command -v vim").status != 0)
    GTEST_SKIP() << "needs tmux and vim";
  register_one_repo(s);
  const fs::path file = tasks_dir(s) / "0001-a.md";
  write_text(file, new_year_task("0001", "A", "open"));
  fs::create_directories(s.dir() / "tmp");
  // The private socket and empty configuration keep the person's own tmux out of it. `wait_for`
  // polls up to 400 times, 0.1 s apart, so about 40 seconds. Keys are sent only once vim shows the
  // file, as earlier ones could be lost. The pane is 250 columns wide to keep the result line from
  // wrapping, and the `sleep 60` holds it open after ovrin ends so that this line can still be
  // captured. Each way out kills the server.
  const auto r = s.shell(R"sh(
t() { tmux -S "$SCRATCH/tmux.sock" -f /dev/null "$@"; }
wait_for() { for _ in $(seq 400); do eval "$1" && return 0; sleep 0.1; done; return 1; }
export EDITOR=vim TMPDIR="$SCRATCH/tmp"
t new-session -d -x 250 -y 30 "'$OVRIN' task edit r 1; echo \$? >'$SCRATCH/done'; sleep 60"
wait_for 't capture-pane -p | grep -q "0001-a.md"' || { t kill-server; echo "vim never showed the file"; exit 1; }
t send-keys ':%s/^title: A$/title: From vim/' Enter ':wq' Enter
wait_for '[ -s "$SCRATCH/done" ]' || { t capture-pane -p; t kill-server; echo "ovrin never ended"; exit 1; }
cat "$SCRATCH/done"
t capture-pane -p | grep updated
t kill-server)sh");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The leading 0 is ovrin's own exit status, passed through the `done` file; the line after it is
  // what the pane showed.
  EXPECT_EQ(r.out, "0\n0001: updated — " + file.string() + "\n");
  EXPECT_NE(read_text(file).find("\ntitle: From vim\n"), std::string::npos) << read_text(file);
  EXPECT_TRUE(names_in(s.dir() / "tmp").empty());
}

TEST(TaskEdit, EditorsThatCannotStartOrFailChangeNothing) {
  Scratch s;
  register_one_repo(s);
  const fs::path file = tasks_dir(s) / "0001-a.md";
  const std::string before = new_year_task("0001", "A", "open");
  write_text(file, before);

  // EDITOR is one program name, never split into words.
  auto r = s.ovrin({"task", "edit", "r", "1"}, "", editor_env(s, "vim -u NONE"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: spawning vim -u NONE: No such file or directory\n");

  // This editor does change the copy, but its exit status decides: with 3 the edit is dropped, and
  // the task file stays as it was.
  r = s.ovrin({"task", "edit", "r", "1"}, "",
              editor_env(s, editor(s, "quits", "sed -i 's/A/B/' \"$1\"; exit 3")));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: editor exited with status exit status: 3\n");

  EXPECT_EQ(read_text(file), before);
  EXPECT_TRUE(names_in(s.dir() / "tmp").empty()) << "nothing of the person's was left to keep";

  // `true` would succeed as an editor, so the error can only be about the task. The typed 9 is
  // shown padded to four digits.
  r = s.ovrin({"task", "edit", "r", "9"}, "", editor_env(s, "true"));
  EXPECT_EQ(r.err, "error: no task `0009` in r\n");
}

TEST(TaskEdit, FlagsEditWithoutAnEditor) {
  Scratch s;
  register_one_repo(s);
  const fs::path file = tasks_dir(s) / "0001-a.md";
  write_text(file, new_year_task("0001", "A", "open", "attempts: 1\n"));
  // EDITOR names a program that does not exist, so a flag edit that tried to open an editor would
  // fail with a spawning error.
  const Env no_editor = editor_env(s, (s.dir() / "no-editor").string());
  // The spaces around `bug` are trimmed before saving. The empty `--gate` is passed over without
  // spoiling the flags beside it.
  auto r = s.ovrin({"task", "edit", "r", "1", "--priority", "4", "--kind", " bug ", "--title",
                    "New", "--gate", ""},
                   "", no_editor);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0001: updated — " + file.string() + "\n");
  const std::string text = read_text(file);
  EXPECT_NE(text.find("\ntitle: New\nstatus: open\nkind: bug\npriority: 4\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\nattempts: 1\n"), std::string::npos) << text;

  // One value below the range and one above it. `-1` is taken as the value of `--priority`, not as
  // another flag.
  for (const char* typed : {"-1", "9"}) {
    r = s.ovrin({"task", "edit", "r", "1", "--priority", typed}, "", no_editor);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: priority must be a number 1-4 (1 highest … 4 lowest)\n");
  }
  // An empty flag is no flag: alone, it leaves the edit to the editor.
  r = s.ovrin({"task", "edit", "r", "1", "--gate", ""}, "", no_editor);
  // The spawning error is the proof that the editor was tried, and the file still holds the
  // earlier flag edit.
  EXPECT_EQ(r.err, "error: spawning " + (s.dir() / "no-editor").string() +
                       ": No such file or directory\n");
  EXPECT_EQ(read_text(file), text);
}

TEST(TaskClose, SetsTheStatusOrRefusesAnUnknownOne) {
  Scratch s;
  register_one_repo(s);
  const fs::path file = tasks_dir(s) / "0001-a.md";
  write_text(file, new_year_task("0001", "A", "open"));
  // Without `--status` a task is closed as done.
  auto r = s.ovrin({"task", "close", "r", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0001 → done\n");
  EXPECT_NE(read_text(file).find("\nstatus: done\n"), std::string::npos);

  // A task that is already done can be closed again with another status. The note goes into the
  // front matter and the body is kept.
  r = s.ovrin({"task", "close", "r", "1", "--status", "wontfix", "--note", "not needed"});
  EXPECT_EQ(r.out, "0001 → wontfix\n");
  const std::string closed = read_text(file);
  EXPECT_NE(closed.find("\nnote: not needed\n"), std::string::npos) << closed;
  EXPECT_NE(closed.find("\nBody of 0001.\n"), std::string::npos) << closed;

  r = s.ovrin({"task", "close", "r", "1", "--status", "finished"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: setting task 0001 to finished: `finished` is not a status (open, "
                   "doing, review, done, blocked, wontfix, paused)\n");
  // Compared with the text after the second close, so the refused status left the wontfix and its
  // note in place.
  EXPECT_EQ(read_text(file), closed);
}

TEST(TaskRetry, ClearsTheMemoryResetsAttemptsAndReopens) {
  Scratch s;
  register_one_repo(s);
  const fs::path file = tasks_dir(s) / "0001-a.md";
  // The attempts count stands in two places, the task's front matter and the loop memory. Retry
  // has to reset both, and its output has a line for each.
  write_text(file, new_year_task("0001", "A", "blocked", "attempts: 3\nnote: stuck\n"));
  write_text(memory_file(s), memory_json("0001", 3, ""));
  auto r = s.ovrin({"task", "retry", "r", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0001: cleared attempts: 3, last_run: 0123456789abcdef, verdict: blocked\n"
                   "0001: attempts reset to 0\n"
                   "0001: blocked → open\n");
  const std::string text = read_text(file);
  EXPECT_NE(text.find("\nstatus: open\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nattempts: 0\n"), std::string::npos) << text;
  // The entry is emptied, not removed. `last_model` is the one value that survives, and the file
  // is compared byte for byte, layout included.
  EXPECT_EQ(read_text(memory_file(s)), R"({
  "repo": "r",
  "tasks": {
    "0001": {
      "attempts": 0,
      "last_run": "",
      "last_status": "",
      "last_at": "",
      "branch": "",
      "verdict": "",
      "last_model": "sonnet"
    }
  }
})");

  // The surviving `last_model` does not count as something to clear. The task is already open with
  // 0 attempts, so no other line is printed.
  r = s.ovrin({"task", "retry", "r", "1"});
  EXPECT_EQ(r.out, "0001: memory already clear\n");
}

TEST(TaskRetry, UndoesAnIntakeHoldAndClearsAMisconfiguredHold) {
  Scratch s;
  register_one_repo(s);
  const fs::path file = tasks_dir(s) / "0002-b.md";
  // The hold consists of the human assignee and a note that starts with `intake:`. The status is
  // open throughout, so no status change is printed.
  write_text(file, new_year_task("0002", "B", "open",
                                 "assignee: human\nnote: 'intake: names another repository'\n"));
  write_text(memory_file(s), memory_json("0002", 0, "", "misconfigured"));
  const auto r = s.ovrin({"task", "retry", "r", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Memory with 0 attempts gets no `attempts` item in the list, while a `last_status` of
  // misconfigured adds an item of its own.
  EXPECT_EQ(r.out, "0002: cleared last_run: 0123456789abcdef, verdict: blocked, the misconfigured "
                   "hold\n"
                   "0002: back to the ovrin, labelled `trusted` — intake will not hold it again\n");
  const std::string text = read_text(file);
  EXPECT_NE(text.find("\nassignee: ovrin\n"), std::string::npos) << text;
  // Without this label, intake could hold the same task again for the same reason.
  EXPECT_NE(text.find("\nlabels:\n- trusted\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nnote: ''\n"), std::string::npos) << text;
}

TEST(TaskRetry, AnUnknownTaskLeavesTheMemoryAlone) {
  Scratch s;
  register_one_repo(s);
  write_text(tasks_dir(s) / "0001-a.md", new_year_task("0001", "A", "open"));
  // The task is looked up before the memory is touched, so a wrong id does not create a memory
  // file.
  const auto r = s.ovrin({"task", "retry", "r", "99"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: no task `0099` in r\n");
  EXPECT_FALSE(fs::exists(memory_file(s)));
  EXPECT_EQ(s.ovrin({"task", "retry", "r", "1"}).out, "0001: memory already clear\n");
  EXPECT_FALSE(fs::exists(memory_file(s))) << "nothing to clear, nothing written";
}

TEST(TaskRetry, ABranchWaitingToBeMergedNeedsForceAndIsKept) {
  Scratch s;
  register_one_repo(s);
  add_unmerged_branch(s, "ovrin/r1");
  const fs::path file = tasks_dir(s) / "0001-a.md";
  write_text(file, new_year_task("0001", "A", "open", "attempts: 2\n"));
  // The memory entry is what ties the task to the branch. The task file itself does not name it.
  const std::string memory = memory_json("0001", 2, "ovrin/r1");
  write_text(memory_file(s), memory);
  const std::string task_before = read_text(file);

  auto r = s.ovrin({"task", "retry", "r", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: task 0001 has branch ovrin/r1 waiting to be merged — use `--force` to "
                   "clear it\n");
  // A refusal must come before the first write: both files are compared whole, so a half-done
  // reset would show.
  EXPECT_EQ(read_text(memory_file(s)), memory);
  EXPECT_EQ(read_text(file), task_before);

  // Force clears the counters and the verdict but keeps the branch name in the memory, so that a
  // later run can continue from it. The task was open already, so there is no status line.
  r = s.ovrin({"task", "retry", "r", "1", "--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "warning: branch ovrin/r1 (force-cleared hold, kept for resumption)\n"
                   "0001: cleared attempts: 2, last_run: 0123456789abcdef, verdict: blocked\n"
                   "0001: kept branch ovrin/r1 for resumption\n"
                   "0001: attempts reset to 0\n");
  EXPECT_NE(read_text(memory_file(s)).find("\"branch\": \"ovrin/r1\""), std::string::npos);
  EXPECT_NE(read_text(file).find("\nattempts: 0\n"), std::string::npos);
}

TEST(TaskResume, ReopensAPausedTaskAndForgetsItsMemory) {
  Scratch s;
  register_one_repo(s);
  add_unmerged_branch(s, "ovrin/r2");
  const fs::path file = tasks_dir(s) / "0002-b.md";
  write_text(file, new_year_task("0002", "B", "paused", "note: which one?\n"));
  write_text(memory_file(s), memory_json("0002", 1, "ovrin/r2"));
  // Unlike retry, resume needs no force for an unmerged branch. It warns, then drops the whole
  // memory entry, and with it the link to the branch.
  auto r = s.ovrin({"task", "resume", "r", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "warning: abandoning branch ovrin/r2 — the next run restarts from the default "
                   "branch\n"
                   "0002: paused → open (" +
                       file.string() + ")\n");
  const std::string text = read_text(file);
  EXPECT_NE(text.find("\nstatus: open\n"), std::string::npos) << text;
  // The note holds the question the task was paused on, and a later reader still needs it.
  EXPECT_NE(text.find("\nnote: which one?\n"), std::string::npos) << "the note is kept";
  EXPECT_EQ(read_text(memory_file(s)), "{\n  \"repo\": \"r\",\n  \"tasks\": {}\n}");

  // The first call left the task open, and resume accepts only a paused one.
  r = s.ovrin({"task", "resume", "r", "2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: task 0002 is open, not paused — nothing to resume\n");
}

TEST(TaskRepair, ProseGetsFrontMatterOnlyWithWrite) {
  Scratch s;
  register_one_repo(s);
  const fs::path file = tasks_dir(s) / "0001-a.md";
  const std::string prose = "Just some prose\nabout a bug.\n";
  write_text(file, prose);
  // Both modes print this same diagnosis. A dry run follows it with `→ would add`, a real one with
  // `— add`.
  const std::string line = "0001-a.md: no YAML front matter (a `---` block on line 1) ";

  auto r = s.ovrin({"task", "repair", "r"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, line + "→ would add a minimal front-matter block; the whole current file "
                          "becomes the body\n\nnothing was changed — re-run with `--write` to "
                          "apply\n");
  EXPECT_EQ(read_text(file), prose);

  r = s.ovrin({"task", "repair", "r", "--write"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, line +
                       "— add a minimal front-matter block; the whole current file becomes "
                       "the body (original kept at " +
                       file.string() + ".bak)\n");
  // The backup holds the prose exactly as it was, under the task's file name with `.bak` added.
  EXPECT_EQ(read_text(file.string() + ".bak"), prose);

  // The backup lies in the same directory, yet it is not reported as a task file that fails to
  // parse.
  EXPECT_EQ(s.ovrin({"task", "repair", "r"}).out, "r: every task file parses\n");
  r = s.ovrin({"task", "show", "r", "1"});
  // The prose gives no title, and the one shown matches the file name after the id: `0001-a.md`
  // gives `a`.
  EXPECT_NE(r.out.find("\ntitle: a\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("---\n\n" + prose)) << r.out;
}

TEST(TaskRepair, ATypedIdNamesTheTaskAsEverywhereElse) {
  Scratch s;
  register_one_repo(s);
  // The open bracket makes the YAML invalid, but a front-matter block is there, so the repair for
  // plain prose does not apply. 0008 is such prose and would be rewritten if the command reached
  // it.
  write_text(tasks_dir(s) / "0007-x.md", "---\ntitle: [\n---\n");
  write_text(tasks_dir(s) / "0008-y.md", "prose\n");
  // The typed 7 selects `0007-x.md` alone. A file that needs a person is reported without failing
  // the command, even with `--write`.
  const auto r = s.ovrin({"task", "repair", "r", "7", "--write"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Only the start and end of the line are checked, since the text between them comes from the
  // YAML parser.
  EXPECT_TRUE(r.out.starts_with("0007-x.md: front matter is not valid YAML: ")) << r.out;
  EXPECT_TRUE(r.out.ends_with(" — needs a person\n")) << r.out;
  EXPECT_EQ(read_text(tasks_dir(s) / "0008-y.md"), "prose\n");
}

} // namespace
} // namespace ovrin::testing
