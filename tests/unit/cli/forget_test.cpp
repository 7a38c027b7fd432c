// What `forget` says it will do, and when a run lock counts as a run in
// flight.

#include "base/lock_file.hpp"
#include "base/process.hpp"
#include "base/process_identity.hpp"
#include "cli/forget.hpp"
#include "support/reaped_pid.hpp"
#include "support/temp_dir.hpp"
#include "workspace/workspace.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ovrin::cli {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// Two separate checks live here. A table of plans runs through one parameterised test, where each
// row starts from a bare or full plan, changes a few fields and states the exact lines expected.
// The lock test writes one lock file over and over and asks which pid, if any, it holds. It needs
// a live process for the whole loop, so it starts its own `sleep` rather than borrowing a pid.
struct PlanCase {
  const char* label;
  ForgetPlan plan;
  std::vector<std::string> lines;
};

// Only the name and checkout are set. The other fields keep their initial values, which must mean
// nothing to report, as the first row shows with just the registry and checkout lines.
ForgetPlan bare_plan() {
  ForgetPlan plan;
  plan.name = "web";
  plan.checkout = "/src/web";
  return plan;
}

ForgetPlan full_plan() {
  ForgetPlan plan = bare_plan();
  plan.unmerged = 2;
  plan.runs = 7;
  plan.tasks = 3;
  plan.stanza = plan.memory = plan.hook = true;
  return plan;
}

// The plan is taken by value, so the change touches a copy. `change` is a plain function pointer,
// so the lambdas passed here cannot capture anything.
ForgetPlan plan_with(ForgetPlan plan, void (*change)(ForgetPlan&)) {
  change(plan);
  return plan;
}

// Expected lines run in a fixed order: what is removed, then what is kept, then the warning about
// unmerged branches.
const PlanCase plan_cases[] = {
    {"nothing but the entry",
     bare_plan(),
     {"registry     repos.toml — the entry", "kept         /src/web — untouched"}},
    {"everything, in order",
     full_plan(),
     {"registry     repos.toml — the entry", "config       operator.toml — [repos.web]",
      "memory       memory/web.json — attempts, pending branches",
      "hook         the pre-receive protecting the default branch",
      "kept         /src/web — untouched", "kept         7 run record(s) — history, not registry",
      "kept         tasks/web — 3 task file(s), the work list",
      "⚠ 2 run branch(es) are unmerged — that work is only in the checkout"}},
    {"a hook and task files only",
     plan_with(bare_plan(),
          [](ForgetPlan& p) {
            p.hook = true;
            p.tasks = 1;
          }),
     {"registry     repos.toml — the entry",
      "hook         the pre-receive protecting the default branch",
      "kept         /src/web — untouched",
      "kept         tasks/web — 1 task file(s), the work list"}},
    {"a hook another name still needs",
     plan_with(bare_plan(),
          [](ForgetPlan& p) {
            p.hook = true;
            // Naming another user of the checkout turns the hook from a removed line into a kept
            // one, even though `hook` is still true.
            p.hook_kept_for = "web-too";
          }),
     {"registry     repos.toml — the entry", "kept         /src/web — untouched",
      "kept         the pre-receive hook — `web-too` uses the same checkout"}},
    {"records and unmerged branches only",
     plan_with(bare_plan(),
          [](ForgetPlan& p) {
            p.runs = 1;
            p.unmerged = 1;
          }),
     {"registry     repos.toml — the entry", "kept         /src/web — untouched",
      "kept         1 run record(s) — history, not registry",
      "⚠ 1 run branch(es) are unmerged — that work is only in the checkout"}},
};

class ForgetPlanLines : public ::testing::TestWithParam<PlanCase> {};

TEST_P(ForgetPlanLines, ListOnlyWhatHolds) {
  // Whole lists are compared, so a line for something the plan lacks fails just as a missing or
  // misplaced one does.
  EXPECT_EQ(forget_plan_lines(GetParam().plan), GetParam().lines) << GetParam().label;
}

INSTANTIATE_TEST_SUITE_P(Cases, ForgetPlanLines, ::testing::ValuesIn(plan_cases));

// A `sleep` this test starts: a live process whose pid the test owns. It is
// killed and reaped when the test ends.
process::Child live_sleeper() {
  process::SpawnOptions options;
  options.argv = {"sleep", "300"};
  options.cwd = "/";
  return process::Child::spawn(options);
}

TEST(LiveLockPid, OnlyALiveOwnerCounts) {
  TempDir dir;
  const fs::path home = dir / "h";
  // The path comes from the workspace helper, so the file is written where the lookup is expected
  // to read.
  const fs::path lock = workspace::repo_lock_path(home, "web");
  EXPECT_EQ(live_lock_pid(home, "web"), std::nullopt) << "no lock file";

  process::Child sleeper = live_sleeper();
  const long long pid = sleeper.pid();
  const std::string started = process::start_time(pid).value();
  // Three rows share the sleeper's pid. Alone it counts, with the matching start time it counts
  // even with spaces around it, and with a 1970 start time it does not.
  const struct {
    std::string text;
    std::optional<long long> expected;
  } cases[] = {
      {fmt::format("{}\n", pid), pid},
      {fmt::format("  {}  \n{}\n", pid, started), pid},
      {fmt::format("{}\nThu Jan  1 00:00:00 1970\n", pid), std::nullopt}, // pid reused
      {fmt::format("{}\n", testing::reaped_pid()), std::nullopt},
      {"0\n", std::nullopt},
      {"4294967295\n", std::nullopt},
      {"-1\n", std::nullopt},
      {"not a pid\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    write_text(lock, c.text);
    EXPECT_EQ(live_lock_pid(home, "web"), c.expected) << c.text;
  }
  // A name that would climb out of its directory gives no pid rather than an error.
  EXPECT_EQ(live_lock_pid(home, "../web"), std::nullopt) << "a name no lock can have";
}

} // namespace
} // namespace ovrin::cli
