/*
 * Checks `hold_reason`, which says why a task may not start now, or gives an empty string when it
 * may. Each table case pairs a task list with what the loop remembers of the task and two limits
 * from the config, and expects the exact text. The clock is pinned for the whole test because the
 * retry delay is measured against it. The shared run branch is made only after the table, since it
 * would hold every case.
 */
#include "base/time.hpp"
#include "loop/pick_and_start.hpp"
#include "support/git_fixture.hpp"
#include "support/registered_branches.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace ovrin::loop {
namespace {

using testing::git;
using Fixture = testing::RegisteredBranches;

// A loop-memory entry with only the fields a case is about set; the rest
// stay empty.
template <class F> workspace::TaskMemory remembered(F set) {
  workspace::TaskMemory entry;
  set(entry);
  return entry;
}

// Everything but the id keeps its default, which leaves the task free to start, as the first case
// shows.
tasks::Task task(std::string id) {
  tasks::Task t;
  t.id = std::move(id);
  return t;
}

TEST(Selection, HoldReasonsInTheirOrder) {
  Fixture f;
  time::set_now_for_testing(time::parse_rfc3339("2026-12-12T10:00:00Z"));
  struct Case {
    const char* label;
    std::vector<tasks::Task> list; // the task asked about is the first
    workspace::TaskMemory entry;
    std::uint32_t max_attempts;
    // Seconds that must pass after the last run. Even 0 holds a task whose last run lies ahead of
    // the clock, as 10:00:05 does against 10:00:00.
    std::uint64_t retry_after;
    std::string expected;
  };
  // Takes the task by value, so `plain` stays unchanged from case to case.
  auto with = [](tasks::Task t, auto change) {
    change(t);
    return t;
  };
  const tasks::Task plain = task("0001");
  const Case cases[] = {
      {"free", {plain}, {}, 3, 3600, ""},
      {"waits on a dependency",
       {with(plain, [](auto& t) { t.after = {"0002"}; }), task("0002")},
       {},
       3,
       3600,
       "waiting on 0002"},
      {"a child's branch",
       {plain, with(task("0002"),
                    [](auto& t) {
                      // The child is done, but its branch is not merged yet, and that alone holds
                      // the parent.
                      t.parent = "0001";
                      t.status = workspace::TaskStatus::done;
                      t.branch = "unmerged";
                    })},
       {},
       3,
       3600,
       "child 0002's branch unmerged is waiting to be merged"},
      {"misconfigured",
       {plain},
       remembered([](auto& m) { m.last_status = workspace::RunStatus::misconfigured; }),
       3,
       3600,
       "misconfigured — the gate fails on the environment, not the code (see `ovrin doctor`); "
       "fix it, then `ovrin task retry r 0001`"},
      {"attempts used up",
       {with(plain, [](auto& t) { t.attempts = 3; })},
       {},
       3,
       3600,
       "3 attempts already — leaving it for a human"},
      {"max attempts 0 acts as 1",
       {with(plain, [](auto& t) { t.attempts = 1; })},
       {},
       0,
       3600,
       "1 attempts already — leaving it for a human"},
      {"remembered branch",
       {plain},
       remembered([](auto& m) {
         // A remembered branch holds the task only if an attempt was counted; the next case has
         // the same branch with 0 attempts and is free.
         m.attempts = 1;
         m.branch = "unmerged";
       }),
       3,
       0,
       "branch unmerged is waiting to be merged"},
      {"remembered branch without attempts",
       {plain},
       remembered([](auto& m) {
         m.attempts = 0;
         m.branch = "unmerged";
       }),
       3,
       0,
       ""},
      {"retried too recently",
       {plain},
       remembered([](auto& m) {
         m.attempts = 1;
         // 1800 s before the pinned time, inside the 3600 s delay. The next case is 7200 s back
         // and so past it.
         m.last_at = "2026-12-12T09:30:00+00:00";
       }),
       3,
       3600,
       "retried too recently (last run 2026-12-12T09:30:00+00:00)"},
      {"retry delay over",
       {plain},
       remembered([](auto& m) {
         m.attempts = 1;
         m.last_at = "2026-12-12T08:00:00+00:00";
       }),
       3,
       3600,
       ""},
      {"no delay, last run in the future",
       {plain},
       remembered([](auto& m) { m.last_at = "2026-12-12T10:00:05+00:00"; }),
       3,
       0,
       "retried too recently (last run 2026-12-12T10:00:05+00:00)"},
      {"unparsable last run",
       {plain},
       remembered([](auto& m) { m.last_at = "yesterday"; }),
       3,
       3600,
       ""},
      {"a last run centuries ago is long over",
       {plain},
       remembered([](auto& m) {
         m.attempts = 1;
         // About 346 years back, more than the 292 or so that signed 64-bit nanoseconds can span,
         // so an age kept in them would overflow and could look recent.
         m.last_at = "1680-01-01T00:00:00Z";
       }),
       3,
       3600,
       ""},
      {"a last run centuries ahead holds",
       {plain},
       remembered([](auto& m) {
         m.attempts = 1;
         m.last_at = "2260-12-31T23:59:59Z";
       }),
       3,
       3600,
       "retried too recently (last run 2260-12-31T23:59:59Z)"},
      {"dependency before attempts",
       {with(plain,
             [](auto& t) {
               // Both reasons apply here, as 9 attempts exceed the limit of 3; the dependency is
               // the one reported.
               t.after = {"0002"};
               t.attempts = 9;
             }),
        task("0002")},
       {},
       3,
       3600,
       "waiting on 0002"},
  };
  for (const auto& c : cases) {
    workspace::Operator config;
    config.loop.max_attempts = c.max_attempts;
    config.loop.retry_after_secs = c.retry_after;
    const tasks::TaskList list{c.list, {}};
    EXPECT_EQ(hold_reason(f.ws, "r", list.tasks.front(), list, c.entry, config), c.expected)
        << c.label;
  }
  // The shared run branch holds every task while it waits to be merged.
  git(f.dir / "r", {"branch", "ovrin", "unmerged"});
  // The same task with nothing remembered was free in the first case, so the new branch is what
  // holds it.
  const tasks::TaskList list{{plain}, {}};
  EXPECT_EQ(hold_reason(f.ws, "r", plain, list, {}, workspace::Operator{}),
            "branch ovrin is waiting to be merged — every run rebuilds it, so starting one now "
            "would discard that work");
  // The pinned time is global, so it is cleared here to keep it from reaching later tests in the
  // same process.
  time::set_now_for_testing(std::nullopt);
}

} // namespace
} // namespace ovrin::loop
