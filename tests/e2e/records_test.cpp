// `runs`, `log`, `watch` and `cancel` over hand-written run records.

#include "support/hand_written_record.hpp"
#include "support/ovrin_runner.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ovrin::testing {
namespace {

// The directory's name is given apart from the JSON because the name is itself under test: a
// record can be well formed and still lie in a directory that is no run id.
void write_record(const Scratch& s, const std::string& dir_name, const std::string& json) {
  write_text(s.home() / "runs" / dir_name / "run.json", json);
}

TEST(Records, RunsListsNewestFirstInItsLayout) {
  Scratch s;
  EXPECT_EQ(s.ovrin({"runs"}).out, "no runs yet\n");
  // In a raw string the \n in the prompt stays a JSON escape, so the record holds a real newline.
  // The listing folds it, and the double space, into single spaces. The three turns name haiku
  // twice and then sonnet, which is shown as "haiku → sonnet".
  write_record(s, "0123456789abcdef",
               R"({"id": "0123456789abcdef", "repo": "web", "mode": "task",
                   "prompt": "fix the  bug\n now", "gate": "make test", "branch": "ovrin",
                   "model": "haiku", "status": "passed", "iteration": 3, "task": "0007",
                   "created_at": "2026-12-10T11:57:07.125+00:00",
                   "turns": [{"n": 1, "model": "haiku"}, {"n": 2, "model": "haiku"},
                             {"n": 3, "model": "sonnet"}]})");
  write_record(s, "1111111111111111",
               hand_written_record("1111111111111111", "running", "2026-12-11T09:00:00+00:00"));
  // Not listed: an upper-case name, a 15-digit name, and a record with a null
  // where a text must be.
  write_record(s, "0123456789ABCDEF",
               hand_written_record("0123456789ABCDEF", "passed", "2026-12-12T00:00:00+00:00"));
  // The records that must be skipped are dated a day after the newest good one. If one were let
  // in, it would head the list and also take the place of the run expected under --limit 1.
  write_record(s, "012345678901234",
               hand_written_record("012345678901234", "passed", "2026-12-12T00:00:00+00:00"));
  write_record(s, "2222222222222222",
               hand_written_record("2222222222222222", "failed", "2026-12-12T00:00:00+00:00",
                                   R"(, "detail": null)"));
  const auto r = s.ovrin({"runs"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The model column is 20 characters wide with a space after it. "haiku → sonnet" counts as 14,
  // the arrow as one character and not as its three bytes, so 7 spaces follow; "sonnet" gets 15.
  EXPECT_EQ(r.out, "1111111111111111  running    web          it0 sonnet               say hi\n"
                   "0123456789abcdef  passed     web          it3 haiku → sonnet       #0007 fix "
                   "the bug now\n");
  EXPECT_EQ(s.ovrin({"runs", "--limit", "1"}).out,
            "1111111111111111  running    web          it0 sonnet               say hi\n");
  // A limit of 0 prints the same line as an empty store, although two runs could be listed.
  EXPECT_EQ(s.ovrin({"runs", "--limit", "0"}).out, "no runs yet\n");
}

TEST(Records, LogPrintsTheLogOfTheNamedOrNewestRun) {
  Scratch s;
  auto r = s.ovrin({"log"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: no runs yet\n");
  // An argument that does not have the shape of a run id is refused as such, whether by its
  // capitals or by being a path. A well-formed id that no run has is no error for `log`: it prints
  // nothing and exits with 0.
  r = s.ovrin({"log", "0123456789ABCDEF"});
  EXPECT_EQ(r.err, "error: not a run id\n");
  r = s.ovrin({"log", "../../etc/passwd"});
  EXPECT_EQ(r.err, "error: not a run id\n");
  r = s.ovrin({"log", "abcdefabcdefabcd"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");

  write_record(s, "aaaaaaaaaaaaaaaa",
               hand_written_record("aaaaaaaaaaaaaaaa", "passed", "2026-12-10T00:00:00+00:00"));
  // 0xff can occur nowhere in UTF-8. It must come out as U+FFFD, the bytes ef bf bd, with the text
  // on both sides of it intact.
  write_text(s.home() / "runs" / "aaaaaaaaaaaaaaaa" / "log.txt",
             "[10:00:00] started\n[10:00:01] bad byte \xff here\n");
  r = s.ovrin({"log"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[10:00:00] started\n[10:00:01] bad byte \xef\xbf\xbd here\n");
}

// No process stands behind these records, so `cancel` has only what the run's directory says to go
// by: a running record gets the flag, a finished one gets a message and still exits with 0.
TEST(Records, CancelWritesTheFlag) {
  Scratch s;
  write_record(s, "aaaaaaaaaaaaaaaa",
               hand_written_record("aaaaaaaaaaaaaaaa", "running", "2026-12-10T00:00:00+00:00"));
  auto r = s.ovrin({"cancel", "aaaaaaaaaaaaaaaa"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "cancel requested — aaaaaaaaaaaaaaaa stops after its current turn\n");
  EXPECT_EQ(read_text(s.home() / "runs" / "aaaaaaaaaaaaaaaa" / "cancel"), "");

  // A finished run has no turn to stop after: it says so, and leaves no
  // flag behind.
  write_record(s, "dddddddddddddddd",
               hand_written_record("dddddddddddddddd", "passed", "2026-12-10T00:00:00+00:00"));
  r = s.ovrin({"cancel", "dddddddddddddddd"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "dddddddddddddddd has already finished (passed) — there is nothing to cancel\n");
  EXPECT_FALSE(std::filesystem::exists(s.home() / "runs" / "dddddddddddddddd" / "cancel"));

  r = s.ovrin({"cancel", "bbbbbbbbbbbbbbbb"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: no such run\n");
  // A refused cancel must not create the run's directory on the way to writing a flag into it.
  EXPECT_FALSE(std::filesystem::exists(s.home() / "runs" / "bbbbbbbbbbbbbbbb"));
  EXPECT_EQ(s.ovrin({"cancel", "nope"}).err, "error: not a run id\n");
}

TEST(Records, WatchFollowsARunningLogUntilTheRunIsOver) {
  Scratch s;
  const std::string id = "cccccccccccccccc";
  // The record has to say "running" at first, or `watch` would print the log and end at once, as
  // it does for a finished run.
  write_record(s, id, hand_written_record(id, "running", "2026-12-10T00:00:00+00:00"));
  write_text(s.home() / "runs" / id / "log.txt", "[10:00:00] first\n");
  // The watcher runs in the background; lines appended later must reach it,
  // and it must end once the record says the run is over.
  const auto r = s.shell(fmt::format(
      R"(dir="$OVRIN_HOME/runs/{0}"
"$OVRIN" watch {0} > "$SCRATCH/watched" &
watcher=$!
# Waits (up to 20 s, for a loaded machine) until the watcher has printed $1.
seen() {{ for i in $(seq 200); do grep -q "$1" "$SCRATCH/watched" && return 0; sleep 0.1; done; return 1; }}
seen first || echo "first never came"
printf '[10:00:02] second\n' >> "$dir/log.txt"
seen second || echo "second never came"
kill -0 $watcher && echo "still watching"
sed 's/"running"/"passed"/' "$dir/run.json" > "$dir/run.json.new" && mv "$dir/run.json.new" "$dir/run.json"
printf '[10:00:03] last\n' >> "$dir/log.txt"
wait $watcher
echo "status $?"
cat "$SCRATCH/watched")",
      id));
  // The two "never came" lines and "still watching" go to the same output, so this one comparison
  // also shows that each line arrived while the watcher was alive. The script puts the changed
  // record in place with `mv`, a rename, so the watcher cannot read it half written. "last" is
  // appended just after the record turns to passed and must still be printed.
  EXPECT_EQ(r.out, "still watching\nstatus 0\n"
                   "[10:00:00] first\n[10:00:02] second\n[10:00:03] last\n")
      << r.err;
}

TEST(Records, WatchOfAFinishedRunPrintsItsLogOnce) {
  Scratch s;
  const std::string id = "dddddddddddddddd";
  write_record(s, id, hand_written_record(id, "passed", "2026-12-10T00:00:00+00:00"));
  write_text(s.home() / "runs" / id / "log.txt", "[10:00:00] only\n");
  const auto r = s.ovrin({"watch", id});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[10:00:00] only\n");
  // `watch` treats an id that no run has as `log` does: it prints nothing and returns, rather than
  // waiting for such a run to appear.
  EXPECT_EQ(s.ovrin({"watch", "eeeeeeeeeeeeeeee"}).out, "");
}

} // namespace
} // namespace ovrin::testing

namespace ovrin::testing {
namespace {

// Each field that `runs` prints as text carries a control character here, among them a NUL in the
// model and U+009B in the prompt, which some terminals take as the start of an escape sequence all
// by itself.
TEST(Records, ControlCharactersInRecordsAndLogsReachTheTerminalAsEscapes) {
  Scratch s;
  const std::string id = "ffffffffffffffff";
  write_record(s, id,
               R"({"id": "ffffffffffffffff", "repo": "w\u001b[2J", "mode": "prompt",
                   "prompt": "hi\u001b]0;owned\u0007 there\u009b", "gate": "true",
                   "branch": "ovrin", "model": "sonnet\u0000", "status": "passed",
                   "created_at": "2026-12-10T00:00:00+00:00"})");
  write_text(s.home() / "runs" / id / "log.txt", "[10:00:00] \x1b[2Jcleared\n[10:00:01] \ttab\n");
  auto r = s.ovrin({"runs"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The columns are padded by the text as shown, not as stored: the repo is 10 characters once
  // escaped, so 3 spaces bring it to the same 13 as "web" with its 10.
  EXPECT_EQ(r.out, "ffffffffffffffff  passed     w\\u{1b}[2J   it0 sonnet\\u{0}          "
                   "hi\\u{1b}]0;owned\\u{7} there\\u{9b}\n");
  for (const std::string command : {"log", "watch"}) {
    r = s.ovrin({command, id});
    EXPECT_EQ(r.status, 0) << command;
    // Tabs and newlines are part of a log's layout and pass through unchanged; ESC does not.
    EXPECT_EQ(r.out, "[10:00:00] \\u{1b}[2Jcleared\n[10:00:01] \ttab\n") << command;
  }
}

// A token in a run's log (quoted by a gate, say, while the run's own
// environment did not hold it) that falls across the edge of the pieces a
// long log is read in: `log` and `watch` mask it whole all the same when
// the person's environment holds it.
TEST(Records, LogAndWatchMaskAKnownValueAcrossTheEdgeOfTheirReads) {
  Scratch s;
  const std::string id = "abababababababab";
  const std::string token = "ghp_RealPersonalToken0123456789";
  write_record(s, id, hand_written_record(id, "passed", "2026-12-10T00:00:00+00:00"));
  std::string log;
  // Each filler line is 20 bytes, so the loop stops at 65500, the first multiple of 20 not below
  // 65496. The next statement subtracts from this size in unsigned arithmetic, so the filler must
  // end at 65506 or less; beyond that the count of dots would wrap to a huge number.
  while (log.size() < 64 * 1024 - 40)
    log += "[10:00:00] gate: ok\n";
  // The 18 is the 17 characters of "[10:00:01] gate: " and the space before the token. With 65500
  // bytes of filler that leaves 6 dots, and the token starts at 65524: 12 of its 31 characters lie
  // before the 65536 edge and 19 after it.
  log += "[10:00:01] gate: " + std::string(64 * 1024 - 12 - log.size() - 18, '.') + " " + token +
         " used\n[10:00:02] done\n";
  // Guards the arithmetic above: if the token no longer crossed the edge, the checks below would
  // pass without testing what they are for.
  ASSERT_EQ(log.find(token), 64 * 1024 - 12);
  write_text(s.home() / "runs" / id / "log.txt", log);
  for (const std::string command : {"log", "watch"}) {
    const auto r = s.ovrin({command, id}, "", {{"GH_TOKEN", token}});
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    // The first search looks for the token's beginning and the second for its end, which lies past
    // the edge, so a value masked on one side only is still noticed. The third shows that exactly
    // the token was replaced: the space before it and the text after it are still there.
    EXPECT_EQ(r.out.find("ghp_RealPersonal"), std::string::npos) << command;
    EXPECT_EQ(r.out.find("0123456789 used"), std::string::npos) << command;
    EXPECT_NE(r.out.find(" [masked GH_TOKEN] used\n[10:00:02] done\n"), std::string::npos)
        << command;
  }
}

} // namespace
} // namespace ovrin::testing
