// `ovrin gc`: stale runs reaped, finished run directories stripped to their
// records, merged legacy run branches deleted, over hand-written records and
// processes the test starts itself.

#include "base/process.hpp"
#include "base/process_identity.hpp"
#include "support/git_fixture.hpp"
#include "support/reaped_pid.hpp"
#include "support/tree_state.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>

namespace ovrin::testing {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// Run directory listings are compared with this as whole vectors, so order counts: the names stand
// alphabetically, and one file too many or too few fails the comparison.
const Names kRecords = {"log.txt", "run.json", "transcript.jsonl"};

// The whole expected line, so a changed count or wording fails. `kept` counts runs spared for
// their unlanded work, not those spared by `--keep` or by a live driver: the first test leaves
// five runs whole and still expects 0 here.
std::string summary(int reaped, int stripped, int kept = 0) {
  return fmt::format("{} stale run(s) reaped, {} finished run(s) stripped to their records "
                     "(run.json, log.txt and transcript.jsonl are kept permanently), {} kept "
                     "whole for their work\n",
                     reaped, stripped, kept);
}

// A run directory by hand: its record (with `extra` members), its two other
// permanent files and a work checkout.
void put_run(const Scratch& s, const std::string& dir_name, const std::string& id,
             const std::string& status, const std::string& created_at,
             const std::string& extra = "", const std::string& repo = "web") {
  // `dir_name` and `id` are separate arguments so that a test can plant a record whose id
  // disagrees with the directory it lies in.
  const fs::path dir = s.home() / "runs" / dir_name;
  // `extra` is pasted straight after the `created_at` value, so it must begin with a comma and
  // hold finished JSON members, as in `, "pushed": true`. Nothing is escaped: a quote inside an
  // argument would break the record.
  write_text(dir / "run.json",
             fmt::format(R"({{"id": "{}", "repo": "{}", "mode": "prompt", "prompt": "p",
 "gate": "true", "branch": "ovrin", "model": "sonnet", "status": "{}",
 "created_at": "{}"{}}})",
                         id, repo, status, created_at, extra));
  write_text(dir / "log.txt", "[10:00:00] started\n");
  write_text(dir / "transcript.jsonl", "{}\n");
  // This and `deny.sh` are what stripping has to take away. The checkout is a plain directory
  // without a `.git`; the test about unlanded work puts a real one in its place.
  write_text(dir / "checkout" / "target" / "big.o", "0101");
  write_text(dir / "deny.sh", "#!/bin/sh\n");
}

// `n` has to be 1 to 31 to give a real date. The tests use it to fix the age order that `--keep`
// goes by.
std::string day(int n) {
  return fmt::format("2026-12-{:02}T00:00:00+00:00", n);
}

// Sixteen hex digits padded with zeros: `run_id(0xa0)` is `00000000000000a0`.
std::string run_id(int n) {
  return fmt::format("{:016x}", n);
}

// Seven runs: the stale one of day 1 and six passed ones of days 2 to 7. `--keep 5` spares runs 2
// to 6, so run 1 and the stale run are stripped. The stale run can be among those two only if it
// is marked failed before finished runs are picked, which is why one pass must report 1 reaped and
// 2 stripped.
TEST(Gc, ReapsFirstThenStripsAllButTheNewestAndASecondPassFindsNothing) {
  Scratch s;
  for (int n = 1; n <= 6; ++n)
    put_run(s, run_id(n), run_id(n), "passed", day(n + 1));
  // The oldest run still says "running", but its driver is gone.
  put_run(s, run_id(0xa0), run_id(0xa0), "running", day(1),
          fmt::format(R"(, "pid": {}, "pid_started": "Thu Jan  1 00:00:00 1970")", reaped_pid()));
  // A link inside a checkout to a directory of files outside.
  write_text(s.dir() / "outside" / "keep.txt", "mine");
  write_text(s.dir() / "outside" / "sub" / "also.txt", "mine too");
  // The link sits in run 1, which this pass strips. A removal that followed it, instead of
  // deleting the link itself, would empty `outside` and its subdirectory.
  fs::create_directory_symlink(s.dir() / "outside",
                               s.home() / "runs" / run_id(1) / "checkout" / "link");

  auto r = s.ovrin({"gc", "--keep", "5"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, summary(1, 2) + "no merged run branches to sweep\n");

  const std::string reaped = read_text(s.home() / "runs" / run_id(0xa0) / "run.json");
  EXPECT_NE(reaped.find(R"("status": "failed")"), std::string::npos) << reaped;
  // The raw string needs the `x` delimiter because the text itself contains `)"`, which would end
  // a plain one early.
  EXPECT_NE(
      reaped.find(R"x("detail": "stale: the driving process is gone (crash or reboot mid-run)")x"),
      std::string::npos)
      << reaped;
  // The null check and the next one belong together: the end time must have been filled in, and as
  // a string.
  EXPECT_EQ(reaped.find(R"("ended_at": null)"), std::string::npos) << reaped;
  EXPECT_NE(reaped.find(R"("ended_at": ")"), std::string::npos) << reaped;

  EXPECT_EQ(names_in(s.home() / "runs" / run_id(0xa0)), kRecords);
  EXPECT_EQ(names_in(s.home() / "runs" / run_id(1)), kRecords);
  for (int n = 2; n <= 6; ++n)
    EXPECT_EQ(names_in(s.home() / "runs" / run_id(n)),
              (Names{"checkout", "deny.sh", "log.txt", "run.json", "transcript.jsonl"}));
  EXPECT_EQ(read_text(s.dir() / "outside" / "keep.txt"), "mine");
  EXPECT_EQ(read_text(s.dir() / "outside" / "sub" / "also.txt"), "mine too");

  // The same two runs are still beyond the newest five, but they are already down to their
  // records. The count is of runs changed by this pass, so it must be 0.
  r = s.ovrin({"gc", "--keep", "5"});
  EXPECT_EQ(r.out, summary(0, 0) + "no merged run branches to sweep\n");
}

// Five records share a dead driver, so all five are reaped, but just the first names a child whose
// pid and start time both match. The others have a wrong start time, a null one, or a pid that is
// no single process: to `kill`, 0 means the caller's own group, and 4294967295 narrowed to a
// signed 32-bit pid is -1, which means every process it may signal. Those two carry the
// bystander's real start time, so the pid alone must rule them out.
TEST(Gc, KillsAnOrphanedChildWithItsGroupOnlyWhenItsStartMatches) {
  Scratch s;
  // Job control gives every background job, and `ovrin gc` itself, a group of
  // its own: a stray `kill -9 0` would take only gc down, and show.
  const auto r = s.shell(R"(set -m
runs="$OVRIN_HOME/runs"
sh -c 'exit 0' & dead=$!; wait $dead
start() { TZ=UTC0 LC_ALL=C ps -o lstart= -p "$1" | sed 's/^ *//; s/ *$//'; }
record() { # dir claude_pid claude_pid_started-json
  mkdir -p "$runs/$1"
  printf '{"id": "%s", "repo": "web", "mode": "prompt", "prompt": "p", "gate": "true",
 "branch": "ovrin", "model": "sonnet", "status": "running", "created_at": "2026-12-01T00:00:00Z",
 "pid": %s, "claude_pid": %s, "claude_pid_started": %s}' "$1" "$dead" "$2" "$3" > "$runs/$1/run.json"
}
sh -c 'sleep 300 & exec sleep 300' & orphan=$!
sleep 300 & bystander=$!
record 00000000000000b1 $orphan "\"$(start $orphan)\""
record 00000000000000b2 $bystander '"Thu Jan  1 00:00:00 1970"'
record 00000000000000b3 $bystander null
record 00000000000000b4 0 "\"$(start $bystander)\""
record 00000000000000b5 4294967295 "\"$(start $bystander)\""
# From a shell in another time zone: the child is still recognised.
TZ=Asia/Tokyo "$OVRIN" gc --keep 10; echo "gc $?"
wait $orphan; echo "orphan $?"
kill -0 $bystander && echo "bystander lives"
kill -9 $bystander
grep -l '"status": "failed"' "$runs"/*/run.json | wc -l
echo "bystander was $bystander"
)",
                         {{"NO_COLOR", "1"}});
  // The child recorded without its start time is named, never signalled.
  const std::size_t at = r.out.find("bystander was ");
  // An assertion, not an expectation: the substring arithmetic below makes no sense if the marker
  // was never printed.
  ASSERT_NE(at, std::string::npos) << r.out;
  // 14 is the length of `bystander was `; the pid runs from there to the end of the line.
  const std::string bystander = r.out.substr(at + 14, r.out.find('\n', at) - at - 14);
  // Everything printed before the marker is compared at once. 137 is 128 + 9, the shell's status
  // for a child ended by SIGKILL, and the 5 counts the records now marked failed. None is
  // stripped, since five runs are within `--keep 10`.
  EXPECT_EQ(r.out.substr(0, at),
            fmt::format(" WARN ovrin::run: run 00000000000000b3: its assistant (pid {}) has no "
                        "recorded start time, so it cannot be identified — left alone\n",
                        bystander) +
                summary(5, 0) +
                "no merged run branches to sweep\ngc 0\norphan 137\nbystander lives\n5\n")
      << r.err;
}

TEST(Gc, ALiveRunIsLeftWholeFromAShellInAnotherTimeZone) {
  Scratch s;
  process::SpawnOptions options;
  options.argv = {"sleep", "300"};
  options.cwd = "/";
  process::Child driver = process::Child::spawn(options);
  // Taken in the test's own time zone and locale, while `gc` runs below under others. If the two
  // renderings differed, the live driver would look like a reused pid and its run would be reaped.
  const std::string started = process::start_time(driver.pid()).value();
  const std::string driven =
      fmt::format(R"(, "pid": {}, "pid_started": "{}")", driver.pid(), started);
  put_run(s, run_id(1), run_id(1), "running", day(1), driven);
  // Whatever its record says: the process may still be landing the work.
  put_run(s, run_id(2), run_id(2), "passed", day(2), driven);

  // `--keep 0` spares no run for being recent, so the live driver is the one thing that protects
  // these two.
  const auto r = s.ovrin({"gc", "--keep", "0"}, "", {{"TZ", "Asia/Tokyo"}, {"LC_ALL", "C.UTF-8"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, summary(0, 0) + "no merged run branches to sweep\n");
  EXPECT_NE(read_text(s.home() / "runs" / run_id(1) / "run.json").find(R"("status": "running")"),
            std::string::npos);
  for (int n : {1, 2})
    EXPECT_EQ(names_in(s.home() / "runs" / run_id(n)),
              (Names{"checkout", "deny.sh", "log.txt", "run.json", "transcript.jsonl"}));
}

// Each forged id would lead elsewhere if it were joined to the `runs` path: `..` to the home, an
// empty id or `.` to `runs` itself, `/` to the root, `../..` above the home, and `run_id(5)` to
// another run. The directories themselves have ordinary names.
TEST(Gc, ARecordNamingAnotherPlaceNeverLeadsOutOfItsDirectory) {
  Scratch s;
  s.write_registry("root = \"~/src\"\n");
  // This task and the registry lie in the home, where a removal that followed the id `..` would
  // destroy them.
  write_text(s.home() / "tasks" / "web" / "0001-x.md", "---\nid: '0001'\n---\n");
  // A real finished run, already down to its records.
  const fs::path real = s.home() / "runs" / run_id(5);
  put_run(s, run_id(5), run_id(5), "passed", day(5));
  // Stripped by hand, so that `gc` has nothing to do for this run and the expected count can be 0
  // stripped.
  fs::remove_all(real / "checkout");
  fs::remove(real / "deny.sh");
  const std::vector<std::string> forged = {"..", "", "/", run_id(5), "../..", "."};
  for (std::size_t i = 0; i < forged.size(); ++i)
    put_run(s, run_id(0xf0 + static_cast<int>(i)), forged[i], "passed",
            day(10 + static_cast<int>(i)));

  const auto r = s.ovrin({"gc", "--keep", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, summary(0, 0) + "no merged run branches to sweep\n");
  EXPECT_EQ(names_in(real), kRecords);
  // A run whose record disagrees with its directory is left whole even under `--keep 0`, and is
  // not counted as kept either.
  for (std::size_t i = 0; i < forged.size(); ++i)
    EXPECT_EQ(names_in(s.home() / "runs" / run_id(0xf0 + static_cast<int>(i))),
              (Names{"checkout", "deny.sh", "log.txt", "run.json", "transcript.jsonl"}))
        << forged[i];
  EXPECT_EQ(read_text(s.home() / "repos.toml"), "root = \"~/src\"\n");
  EXPECT_EQ(read_text(s.home() / "tasks" / "web" / "0001-x.md"), "---\nid: '0001'\n---\n");
}

TEST(Gc, DeletesOnlyMergedLegacyRunBranchesThatNoWorkTreeHasCheckedOut) {
  Scratch s;
  const fs::path repo = s.dir() / "m";
  init_repo(repo);
  commit_file(repo, "a.txt", "a\n", "first");
  // All four start at the first commit, and `main` then moves on, so all four are merged. `ovrin`
  // and `feature` must survive for lacking the `skav/` prefix alone.
  for (const char* branch : {"skav/merged", "skav/in-worktree", "ovrin", "feature"})
    git(repo, {"branch", branch});
  commit_file(repo, "b.txt", "b\n", "second");
  git(repo, {"checkout", "-q", "-b", "skav/unmerged"});
  commit_file(repo, "c.txt", "c\n", "not on main");
  // Leaving `skav/unmerged` matters: were it still checked out, that would be enough to spare it,
  // and the test would no longer show that its own commit does.
  git(repo, {"checkout", "-q", "main"});
  // This branch is merged and has the prefix, so being checked out in a second work tree is its
  // sole protection.
  git(repo, {"worktree", "add", "-q", (s.dir() / "wt").string(), "skav/in-worktree"});
  ASSERT_EQ(s.ovrin({"add", "m", "--path", repo.string()}).status, 0);

  auto r = s.ovrin({"gc"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, summary(0, 0) + "m: deleted 1 merged run branch(es)\n");
  EXPECT_EQ(git(repo, {"for-each-ref", "--format=%(refname:short)", "refs/heads/"}),
            "feature\nmain\novrin\nskav/in-worktree\nskav/unmerged");
  r = s.ovrin({"gc"});
  EXPECT_EQ(r.out, summary(0, 0) + "no merged run branches to sweep\n");
}

// One finished run of the registered repository `app` whose work checkout is
// left as `act` makes it, and what `gc` says of it.
struct CheckoutCase {
  const char* why;
  std::string status; // "failed", or "running" with a driver that is gone
  bool pushed;
  // Runs while the table is being planted, before `gc`. It may change both the run's checkout and
  // the person's repository.
  std::function<void(const fs::path& checkout, const fs::path& person)> act;
  std::string kept; // the line after "kept runs/<id>: ", empty when stripped
};

TEST(Gc, KeepsARunWhoseCheckoutHoldsWorkThatReachedNoBranchAndSaysSo) {
  Scratch s;
  const fs::path person = s.dir() / "src" / "app";
  init_repo(person);
  // Committed before any checkout is made, so that each run's checkout inherits the rule that
  // ignores `build/`.
  commit_file(person, ".gitignore", "build/\n", "ignore build output");
  commit_file(person, "src/app.txt", "app\n", "first");
  ASSERT_EQ(s.ovrin({"add", "app", "--path", person.string()}).status, 0);

  // Each run's commit is its own: two made alike within one second would be
  // one commit, and one case's landing would land another's.
  const auto commit = [](const fs::path& checkout, const fs::path&) {
    commit_file(checkout, "work.txt", checkout.string() + "\n", "the assistant's work");
  };
  const auto untracked = [](const fs::path& checkout, const fs::path&) {
    write_text(checkout / "notes.md", "half done\n");
  };
  // The order is part of the test: a row's position gives its run id, its date and its place in
  // the expected output. The check on `0xc2` below relies on the killed run being second, and the
  // summary counts rely on the mix of rows.
  const CheckoutCase cases[] = {
      {"a failed run's commit", "failed", false, commit, "1 commit that reached no branch of app"},
      {"commits of a run whose driver was killed mid-turn", "running", false,
       [&](const fs::path& checkout, const fs::path& p) {
         commit(checkout, p);
         commit_file(checkout, "more.txt", "more\n", "more work");
       },
       "2 commits that reached no branch of app"},
      {"only an uncommitted file", "failed", false, untracked,
       "uncommitted changes in its checkout"},
      {"a commit and an uncommitted file", "failed", false,
       [&](const fs::path& checkout, const fs::path& p) {
         commit(checkout, p);
         untracked(checkout, p);
       },
       "1 commit that reached no branch of app and uncommitted changes in its checkout"},
      {"a commit on a branch of the person", "failed", false,
       [&](const fs::path& checkout, const fs::path& p) {
         commit(checkout, p);
         // The fetch puts the run's commit on a branch of the person's repository. The record
         // still says `pushed` is false, so `gc` has to look at the repository to learn that the
         // work is held there.
         git(p, {"fetch", "-q", checkout.string(), "ovrin:refs/heads/reviewed"});
       },
       ""},
      {"ovrin's settings and ignored build output only", "failed", false,
       [](const fs::path& checkout, const fs::path&) {
         write_text(checkout / "build" / "out.o", "0101");
       },
       ""},
      {"published work", "failed", true, commit, ""},
      // The branch landed, but the gitlink on it names a commit that only the
      // repository nested in the checkout holds.
      {"published work with a repository nested in the checkout", "failed", true,
       [](const fs::path& checkout, const fs::path& p) {
         init_repo(checkout / "lib");
         commit_file(checkout / "lib", "ok.txt", "ok\n", "the nested work");
         // Adding a directory that is itself a repository stores just the id of its commit, so the
         // fetch below does not bring the nested commit along.
         git(checkout, {"add", "lib"});
         git(checkout, {"commit", "-q", "-m", "lib as a gitlink"});
         git(p, {"fetch", "-q", checkout.string(), "ovrin:refs/heads/with-gitlink"});
       },
       "1 commit in the nested repository `lib` that only its checkout holds"},
      {"`.git` a gitdir: file naming the person's repository", "failed", false,
       [](const fs::path& checkout, const fs::path& p) {
         // Git run in this checkout would now answer for the person's repository, not for the
         // run's work. The run must be kept with the reason stated, not judged by that answer.
         fs::remove_all(checkout / ".git");
         write_text(checkout / ".git", "gitdir: " + (p / ".git").string() + "\n");
         write_text(checkout / "notes.md", "half done\n");
       },
       "its work could not be read — its `.git` is a file"},
  };
  const std::string dead =
      fmt::format(R"(, "pid": {}, "pid_started": "Thu Jan  1 00:00:00 1970")", reaped_pid());
  std::string expected;
  int n = 0;
  for (const CheckoutCase& c : cases) {
    ++n;
    // Newest first, in the order of the table.
    const std::string id = run_id(0xc0 + n);
    // The ids run from `0xc1` to `0xc9` and the dates from day 29 down to day 21. The bool prints
    // as `true` or `false`, which is valid JSON as it stands.
    put_run(s, id, id, c.status, day(30 - n),
            fmt::format(R"(, "pushed": {}{})", c.pushed, c.status == "running" ? dead : ""), "app");
    const fs::path dir = s.home() / "runs" / id;
    fs::remove_all(dir / "checkout");
    make_run_checkout(person, dir / "app");
    c.act(dir / "app", person);
    if (!c.kept.empty()) expected += fmt::format("kept runs/{}: {}\n", id, c.kept);
  }
  // Taken after the loop, because some rows fetch into this repository themselves; from here on
  // nothing may change it.
  const std::string person_before = tree_state(person);

  // Nine runs: one reaped, three stripped and six kept. The second pass finds nothing new to do
  // but must name the same six again, so kept work is not mentioned once and then forgotten.
  for (int pass = 1; pass <= 2; ++pass) {
    const auto r = s.ovrin({"gc", "--keep", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected + (pass == 1 ? summary(1, 3, 6) : summary(0, 0, 6)) +
                         "no merged run branches to sweep\n")
        << pass;
  }
  n = 0;
  for (const CheckoutCase& c : cases) {
    const fs::path dir = s.home() / "runs" / run_id(0xc0 + ++n);
    const Names whole = {"app", "deny.sh", "log.txt", "run.json", "transcript.jsonl"};
    EXPECT_EQ(names_in(dir), c.kept.empty() ? kRecords : whole) << c.why;
  }
  // The run whose driver died mid-turn: its record says as many commits as
  // the clean-up found.
  const std::string reaped = read_text(s.home() / "runs" / run_id(0xc2) / "run.json");
  EXPECT_NE(reaped.find(R"("status": "failed")"), std::string::npos) << reaped;
  // The comma is part of the search so that a count such as 20 would not match.
  EXPECT_NE(reaped.find(R"("commits": 2,)"), std::string::npos) << reaped;
  EXPECT_EQ(tree_state(person), person_before);
}

} // namespace
} // namespace ovrin::testing
