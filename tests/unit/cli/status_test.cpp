// The status screen over a home written by hand, the clock pinned: the whole
// screen as a person reads it.

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/lock_file.hpp"
#include "base/process_identity.hpp"
#include "cli/status.hpp"
#include "support/git_fixture.hpp"
#include "support/pinned_clock.hpp"
#include "support/reaped_pid.hpp"
#include "support/run_record_builder.hpp"
#include "support/temp_dir.hpp"
#include "tasks/writing.hpp"
#include "workspace/daemon_state.hpp"
#include "workspace/loop_memory.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace ovrin::cli {
namespace {

namespace fs = std::filesystem;
using testing::RunRecordBuilder;
using testing::TempDir;
using testing::write_text;
using workspace::RunStatus;

// Registered git checkouts under one scratch directory, a home beside them.
struct Home {
  // The checkouts, the registry root and the home are all paths under this directory, so it has to
  // live as long as `ws` is in use.
  TempDir dir;
  workspace::Workspace ws;

  // A name becomes a checkout at `dir`/name with one commit, so its default branch has a tip, and
  // a registry entry with default settings. The home takes the name `h` in the same directory, so
  // no repository here may be called `h`.
  explicit Home(const std::vector<std::string>& names) {
    ws.home = dir / "h";
    ws.registry.root = dir.path().string();
    for (const std::string& name : names) {
      testing::init_repo(dir / name);
      testing::commit_file(dir / name, "a.txt", "a");
      ws.registry.repos[name] = {};
    }
    // Made even when no run follows, so that a home without runs has an empty history rather than
    // no directory.
    fs::create_directories(workspace::runs_dir(ws.home));
  }

  // The id names the run's directory, so two records with the same id would land in one place: ids
  // must differ within a test.
  void record(const workspace::RunRecord& record) const {
    const fs::path run = workspace::run_dir(ws.home, record.id);
    fs::create_directories(run);
    workspace::write_run_record(record, run);
  }

  // The times come from the id: `substr(2)` drops its first two characters and uses the rest as
  // seconds, so "0003" is created at 00:00:03 and tasks age in id order. Ids therefore need four
  // digits, the last two below 60. `change` runs just before the save, so it can override anything
  // set here.
  void task(const std::string& repo, const std::string& id, auto change) const {
    tasks::Task t = tasks::new_task(id, "task " + id, "");
    t.created = t.updated = "2026-12-01T00:00:" + id.substr(2) + "Z";
    change(t);
    tasks::save_task(ws.home, repo, t);
  }
};

// A record created `at`, as this test's clock reads it.
RunRecordBuilder run(const std::string& id, const std::string& repo, const std::string& mode,
                     const std::string& at) {
  // Start and end are the same moment, and the status is the builder's own unless the caller
  // chains another. A run meant to be in flight has to set `running` and a pid itself.
  RunRecordBuilder b;
  b.id(id).repo(repo).mode(mode).created_at(at).ended_at(at);
  return b;
}

TEST(StatusScreen, ShowsTheDaemonTheRunsTheQueuesAndWhatWaits) {
  testing::PinnedClock clock("2026-12-12T10:00:00Z");
  Home h({"api", "docs", "web"});
  write_text(workspace::operator_toml_path(h.ws.home),
             "[daemon]\ninterval_secs = 300\n[loop]\nenabled = true\n[repos.web]\nloop = true\n");
  // The lock names this test's own process as its owner, which is alive, so the screen reports a
  // running daemon under `getpid()`.
  write_text(workspace::daemon_lock_path(h.ws.home), render_lock_owner(this_lock_owner()));

  // Run a1 carries this process's pid together with its start time, since a pid alone can be
  // reused by a later process. Run a2 has the pid of a process already reaped, and shows as stale.
  const std::string own_start = process::start_time(::getpid()).value();
  // Where turns are recorded, the row shows the model of the last one: a1 went from haiku to
  // sonnet and shows sonnet. Run a2 has no turns and shows the record's own model, opus.
  workspace::Turn haiku, sonnet;
  haiku.model = "haiku";
  sonnet.model = "sonnet";
  // Live, of today.
  h.record(run("00000000000000a1", "web", "task", "2026-12-12T09:58:00Z")
               .status(RunStatus::running)
               .pid(static_cast<std::uint32_t>(::getpid()))
               .pid_started(own_start)
               .iteration(2)
               .turns({haiku, sonnet})
               .task("0003")
               .prompt("Fix the   flaky\nlogin test for good, please")
               .build());
  // Still "running" two days on, its driver long gone.
  h.record(run("00000000000000a2", "api", "fix", "2026-12-10T08:00:00Z")
               .status(RunStatus::running)
               .pid(static_cast<std::uint32_t>(testing::reaped_pid()))
               .model("opus")
               .prompt("hotfix")
               .build());
  // Today's runs, a prompt run started by hand among them.
  h.record(run("00000000000000a3", "web", "prompt", "2026-12-12T07:00:00Z").build());
  h.record(run("00000000000000a4", "web", "fix", "2026-12-12T05:00:00Z").build());
  // Three bug/small runs, two of which climbed the ladder.
  for (int n = 0; n < 3; ++n)
    h.record(run(fmt::format("00000000000000b{}", n), "api", "task",
                 fmt::format("2026-12-0{}T00:00:00Z", n + 1))
                 .task_kind("bug")
                 .task_effort("small")
                 .escalations(n == 0 ? 0 : 1)
                 .build());

  using tasks::TaskStatus;
  // Still open after three attempts counts as given up: 0001 is one of api's three stuck tasks,
  // with 0005 (blocked) and 0008 (held at intake).
  h.task("api", "0001", [](tasks::Task& t) { t.attempts = 3; });
  // 0004 is not done, so 0002 has to wait. With 0001 it makes the `+2 held` beside 0003, the one
  // task of api's that can start.
  h.task("api", "0002", [](tasks::Task& t) { t.after = {"0004"}; });
  h.task("api", "0003", [](tasks::Task& t) {
    t.title = "Make the importer skip rows whose date column is empty";
  });
  h.task("api", "0004", [](tasks::Task& t) { t.assignee = "human"; });
  h.task("api", "0005", [](tasks::Task& t) { t.status = TaskStatus::blocked; });
  h.task("api", "0006", [](tasks::Task& t) { t.status = TaskStatus::paused; });
  // Written by ovrin and assigned to a human: that pair makes the one proposal. 0004 has the same
  // assignee without that author and is not counted.
  h.task("api", "0007", [](tasks::Task& t) {
    t.author = "ovrin";
    t.assignee = "human";
  });
  // Padding and capitals in the assignee do not matter: this is still a human's task, and the
  // intake note makes it a stuck one rather than a third held one.
  h.task("api", "0008", [](tasks::Task& t) {
    t.assignee = " Human ";
    t.note = "intake: it needs the production database";
  });
  h.task("api", "0009", [](tasks::Task& t) { t.status = TaskStatus::done; });
  h.task("web", "0001", [](tasks::Task&) {});
  h.task("web", "0002", [](tasks::Task& t) { t.status = TaskStatus::paused; });
  h.task("web", "0003", [](tasks::Task& t) { t.status = TaskStatus::paused; });
  // A last run that ended misconfigured holds back web's only open task: the `next` column gives
  // the reason and the retry command, and the task is web's one stuck.
  workspace::TaskState memory = workspace::load_task_state(h.ws.home, "web");
  memory.tasks["0001"].last_status = RunStatus::misconfigured;
  workspace::save_task_state(memory);
  // A run branch of web's that its default branch does not have yet.
  testing::git(h.dir / "web", {"checkout", "-q", "-b", "ovrin"});
  // This commit is on `ovrin` alone and is what web's `waiting` column counts. Paused tasks do not
  // add to that column: api has one and shows `-`.
  testing::commit_file(h.dir / "web", "b.txt", "b");
  testing::git(h.dir / "web", {"checkout", "-q", "main"});

  // Today's three runs are a1, a3 and a4. Of api's nine tasks the blocked, paused and done ones
  // are not open, which leaves 6. Two of the three bug/small runs escalated, 67%, which is over
  // the 50% mark. The spaces and newline in a1's prompt shrink to single spaces.
  EXPECT_EQ(
      status_screen(h.ws, {}),
      fmt::format(
          "daemon     running (pid {}) — every 300s, loop on\n"
          "runs       3 today · 1 in flight · 1 stale — `ovrin gc` clears them\n"
          "\n"
          "in flight\n"
          "  00000000000000a1  web  task      turn 2   sonnet     2m  #0003 Fix the flaky login "
          "test f…\n"
          "  00000000000000a2  api  fix       turn 0   opus       2d  hotfix  (stale — its "
          "process is gone)\n"
          "\n"
          "repo  loop  open  waiting  last        next\n"
          "api   off      6        -  stale 2d    0003 Make the importer skip rows whose date "
          "colum… (+2 held)\n"
          "docs  off      0        -  -           -\n"
          "web   on       1        1  running 2m  0001 held — misconfigured — the gate fails on "
          "the environment, not the code (see `ovrin doctor`); fix it, then `ovrin task retry "
          "web 0001`\n"
          "\n"
          "tuning candidates\n"
          "  bug/small escalates in ≥50% of its runs — `ovrin metrics` for details, `[models] "
          "start` or the task's effort/model to tune\n"
          "\n"
          "review\n"
          "  api: 1 proposal await your review — ovrin task list api\n"
          "  api: 1 question awaits your answer — ovrin task show api <id>, then ovrin task "
          "resume api <id>\n"
          "  api: 3 stuck (blocked, intake-held, or given up) — `ovrin task list api --all`, then "
          "`ovrin task retry api <id>`\n"
          "  web: 2 questions await your answer — ovrin task show web <id>, then ovrin task "
          "resume web <id>\n"
          "  web: 1 stuck (blocked, intake-held, or given up) — `ovrin task list web --all`, then "
          "`ovrin task retry web <id>`\n",
          ::getpid()));

  // Only the named repositories, in the order named.
  const std::string named = status_screen(h.ws, {"web", "docs"});
  // Sorted by name, docs would come first; web right below the header shows that the caller's
  // order is kept.
  EXPECT_NE(named.find("\nrepo  loop  open  waiting  last        next\nweb "), std::string::npos)
      << named;
  // The newline ties the search to a table row, as rows in flight and review lines are indented.
  EXPECT_EQ(named.find("\napi "), std::string::npos) << named;
}

TEST(StatusScreen, WithoutAWorkableConfigurationTheDefaultsRuleAndTheScreenSaysWhy) {
  testing::PinnedClock clock("2026-12-12T10:00:00Z");
  Home empty({});
  EXPECT_EQ(status_screen(empty.ws, {}),
            "no operator.toml yet — `ovrin daemon --init`\n"
            "no repositories yet — add one with `ovrin add <name> --from <path-or-url>`\n");
  // Any file that parses ends the first hint, even one that only names an unregistered repository.
  // With nothing registered, the daemon and runs lines stay away.
  write_text(workspace::operator_toml_path(empty.ws.home), "[repos.x]\nloop = true\n");
  EXPECT_EQ(status_screen(empty.ws, {}),
            "no repositories yet — add one with `ovrin add <name> --from <path-or-url>`\n");

  Home h({"web"});
  // `yes please` is not a TOML value, so the whole file fails to parse and the loop shows as off.
  write_text(workspace::operator_toml_path(h.ws.home), "[loop]\nenabled = yes please\n");
  h.task("web", "0001", [](tasks::Task& t) { t.assignee = "human"; });
  // The task is open but a human's, so it counts under `open` and leaves nothing for `next`. With
  // no runs, `last` is only as wide as its header.
  EXPECT_EQ(status_screen(h.ws, {}),
            "⚠ operator.toml does not parse — a running daemon keeps its last good copy; "
            "`ovrin daemon --once` says why\n"
            "daemon     not running — start `ovrin daemon` under your service manager (e.g. a "
            "systemd user unit), or `ovrin loop` by hand\n"
            "runs       0 today · 0 in flight\n"
            "\n"
            "repo  loop  open  waiting  last  next\n"
            "web   off      1        -  -     nothing assigned to the ovrin\n");

  try {
    // One unknown name fails the whole call, even after a registered one.
    status_screen(h.ws, {"web", "nosuch"});
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "no such repository `nosuch`");
  }
}

// A run history longer than the records read on one thread at a time, so
// that they are read on a few: the runs in flight are shown whole and
// newest first, each repository's newest run is its last, and a record that
// does not read, or only claims to be in flight, counts nowhere.
TEST(StatusScreen, ALongHistoryShowsAsAShortOneWould) {
  testing::PinnedClock clock("2026-12-12T10:00:00Z");
  Home h({"api", "web"});
  write_text(workspace::operator_toml_path(h.ws.home), "[loop]\nenabled = true\n");
  const std::string own_start = process::start_time(::getpid()).value();
  workspace::Turn opus;
  opus.model = "opus";
  // Even numbers go to api, odd ones to web, and the id is the number in hex. Run 300 is 12c, on
  // November 6, 36 days back; run 1195 is 4ab, at 09:05, 55 minutes back.
  for (int i = 0; i < 1200; ++i) {
    const std::string repo = i % 2 == 0 ? "api" : "web";
    // November's runs a minute apart, the last ten of this morning.
    const std::string at = i >= 1190
                               ? fmt::format("2026-12-12T09:{:02}:00Z", i - 1190)
                               : fmt::format("2026-11-{:02}T00:{:02}:00Z", 1 + i / 60, i % 60);
    RunRecordBuilder b = run(fmt::format("{:016x}", i), repo, "task", at);
    if (i == 300)
      b.status(RunStatus::running)
          .pid(static_cast<std::uint32_t>(testing::reaped_pid()))
          .prompt("the oldest still says it runs");
    if (i == 1195)
      b.status(RunStatus::running)
          .pid(static_cast<std::uint32_t>(::getpid()))
          .pid_started(own_start)
          .iteration(4)
          .turns({opus})
          .prompt("the one that runs");
    h.record(b.build());
  }
  // A copy of a running record cut short, and one whose turns are no list:
  // neither reads, so neither is in flight, nor today's, nor anyone's last.
  const std::string running =
      files::read_file(workspace::run_dir(h.ws.home, fmt::format("{:016x}", 1195)) / "run.json");
  write_text(workspace::run_dir(h.ws.home, "00000000ffffff01") / "run.json",
             running.substr(0, running.size() / 2));
  // The pid and start time stay those of this live process, so if this copy were read there would
  // be 11 runs today and 2 in flight. Should one of the searched texts be missing, `find` gives
  // `npos` and `replace` throws, so a changed record layout cannot pass unnoticed.
  std::string forged = running;
  forged.replace(forged.find("\"turns\": ["), 11, "\"turns\": 7, \"x\": [");
  forged.replace(forged.find("\"repo\": \"web\""), 13, "\"repo\": \"api\"");
  forged.replace(forged.find("2026-12-12T09:05:00Z"), 20, "2026-12-12T09:59:00Z");
  write_text(workspace::run_dir(h.ws.home, "00000000ffffff02") / "run.json", forged);

  // The last runs are 1198 for api (09:08) and 1199 for web (09:09), both passed, though web's
  // 1195 is still running. The stale run of November is listed in flight but is not among today's
  // 10.
  EXPECT_EQ(status_screen(h.ws, {}),
            "daemon     not running — start `ovrin daemon` under your service manager (e.g. a "
            "systemd user unit), or `ovrin loop` by hand\n"
            "runs       10 today · 1 in flight · 1 stale — `ovrin gc` clears them\n"
            "\n"
            "in flight\n"
            "  00000000000004ab  web  task      turn 4   opus      55m  the one that runs\n"
            "  000000000000012c  api  task      turn 0   haiku     36d  the oldest still says it "
            "runs  (stale — its process is gone)\n"
            "\n"
            "repo  loop  open  waiting  last        next\n"
            "api   off      0        -  passed 52m  -\n"
            "web   off      0        -  passed 51m  -\n");
}

// Both the day and the mode decide: four of the six modes count. The screen's own `runs` line is
// wider, as it includes a prompt run.
TEST(CountRunsToday, CountsTheRunnersOwnRunsOfTheUtcDay) {
  testing::PinnedClock clock("2026-12-12T00:30:00Z");
  Home h({});
  EXPECT_EQ(count_runs_today(h.ws.home), 0u);
  // Numbers the ids c0 to c5, so that no record overwrites another.
  int n = 0;
  for (const char* mode : {"task", "triage", "fix", "incident", "prompt", "plan"})
    h.record(
        run(fmt::format("00000000000000c{}", n++), "web", mode, "2026-12-12T00:10:00Z").build());
  // Only 31 minutes before the pinned clock, but on the previous UTC day: the count starts at
  // midnight, not 24 hours back.
  h.record(run("00000000000000d0", "web", "task", "2026-12-11T23:59:59Z").build());
  EXPECT_EQ(count_runs_today(h.ws.home), 4u);
}

} // namespace
} // namespace ovrin::cli
