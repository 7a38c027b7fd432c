// The repository worker over stand-in steps: what each kind of item does to
// the runs counted, the run-cap permits and the log; and the cap shared by
// workers on several threads.

#include "base/error.hpp"
#include "loop/worker.hpp"
#include "support/log_capture.hpp"
#include "support/run_record_builder.hpp"
#include "support/temp_dir.hpp"
#include "tasks/writing.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace ovrin::loop {
namespace {

using testing::LogCapture;
using Record = std::optional<workspace::RunRecord>;

// What a stand-in step does when called.
enum class Step { record, nothing, error };

// The call is counted before the outcome is chosen, so a step that throws counts too. `calls` must
// outlive the returned function. The nested error renders as "reading x: gone", the text that the
// log expectation below looks for.
std::function<Record()> step(Step what, int* calls = nullptr) {
  return [what, calls]() -> Record {
    if (calls) ++*calls;
    if (what == Step::error) throw Error("reading x", Error("gone"));
    if (what == Step::nothing) return std::nullopt;
    return testing::RunRecordBuilder().build();
  };
}

// No `cap` leaves run_cap null, which means unlimited, while a cap of 0 makes a semaphore without
// permits, so no run can start. The config is copied, so a later change to the caller's object
// does not reach a PassShared already built.
PassShared shared_of(const workspace::Operator& config, const std::filesystem::path& home,
                     std::optional<std::uint64_t> cap, bool triage) {
  PassShared shared;
  auto ws = std::make_shared<workspace::Workspace>();
  ws->home = home;
  shared.workspace = ws;
  shared.config = std::make_shared<const workspace::Operator>(config);
  shared.gate_slots = std::make_shared<Semaphore>(1);
  if (cap) shared.run_cap = std::make_shared<Semaphore>(*cap);
  shared.triage_allowed = triage;
  return shared;
}

// A permit is taken before an item is worked and stays spent only if a run started. With a cap of
// 1, a task or triage run leaves 0 permits, and an error or an item that starts nothing leaves 1.
TEST(Worker, EachItemOutcome) {
  struct Case {
    const char* label;
    std::uint64_t cap;
    Step next;
    bool triage_allowed;
    Step triage;
    std::uint32_t open_proposals; // with [proposals].max_open = 2
    WorkerResult result;
    std::uint64_t permits_left;
    std::vector<std::string> log;
  };
  const std::string cap_line = "INFO " + std::string(run_cap_reached);
  const Case cases[] = {
      {"no permit left", 0, Step::record, true, Step::record, 0, {0, true}, 0, {cap_line}},
      {"a task run, then the cap",
       1,
       Step::record,
       false,
       Step::nothing,
       0,
       {1, true},
       0,
       {cap_line}},
      {"an error",
       1,
       Step::error,
       true,
       Step::record,
       0,
       {0, false},
       1,
       {"WARN loop r: reading x: gone"}},
      {"nothing, triage off", 1, Step::nothing, false, Step::record, 0, {0, false}, 1, {}},
      {"nothing, proposals cap reached",
       1,
       Step::nothing,
       true,
       Step::record,
       2,
       {0, false},
       1,
       {"INFO r: 2 proposals await review — at the [proposals] cap of 2, not triaging"}},
      {"nothing, triage refused", 1, Step::nothing, true, Step::nothing, 1, {0, false}, 1, {}},
      {"nothing, triage error", 1, Step::nothing, true, Step::error, 0, {0, false}, 1, {}},
      {"nothing, a triage run", 1, Step::nothing, true, Step::record, 1, {1, true}, 0, {cap_line}},
  };
  for (const Case& c : cases) {
    // A fresh directory for each case, so that proposals filed for one do not count towards the
    // cap of the next.
    testing::TempDir dir;
    for (std::uint32_t i = 0; i < c.open_proposals; ++i) {
      tasks::Task proposal = tasks::new_task("", "proposed", "");
      // Written by ovrin and assigned to a human is what makes a task count as a waiting proposal.
      // With max_open at 2, two of them stop triage and one still lets it through.
      proposal.author = "ovrin";
      proposal.assignee = "human";
      tasks::create_task(dir / "h", "r", proposal);
    }
    workspace::Operator config;
    // More items than permits. After a run the worker comes back for another permit and reports
    // the cap, while the single line logged for an error or a full proposal list shows that the
    // worker stops there instead of trying its remaining items.
    config.loop.max_tasks_per_pass = 5;
    config.proposals.max_open = 2;
    const PassShared shared = shared_of(config, dir / "h", c.cap, c.triage_allowed);
    const LogCapture log("ovrin::loop");
    EXPECT_EQ(work_repo_queue("r", shared, {step(c.next), step(c.triage)}), c.result) << c.label;
    EXPECT_EQ(shared.run_cap->available(), c.permits_left) << c.label;
    EXPECT_EQ(log.lines(), c.log) << c.label;
  }
}

// Three items give three runs: the first is the task, the second and third find the queue empty
// and triage instead. The queue is asked again before each triage, hence 3 questions and 2
// triages.
TEST(Worker, WorksItsItemCountAndTriagesOnEveryIdleItem) {
  workspace::Operator config;
  config.loop.max_tasks_per_pass = 3;
  // There is no task store at this path, so the proposal count must come out low enough to let
  // triage through. Without a cap, cap_exhausted stays false however many runs start.
  const PassShared shared = shared_of(config, "/nonexistent", std::nullopt, true);
  // One runnable task, then an empty queue: task, triage, triage.
  int asked = 0;
  const std::function<Record()> one_task = [&]() -> Record {
    return ++asked == 1 ? Record(testing::RunRecordBuilder().build()) : std::nullopt;
  };
  int triaged = 0;
  EXPECT_EQ(work_repo_queue("r", shared, {one_task, step(Step::record, &triaged)}),
            (WorkerResult{3, false}));
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(triaged, 2);

  // No items configured still works one; a failed run counts as started.
  config.loop.max_tasks_per_pass = 0;
  int ran = 0;
  // Needs a new PassShared, because the earlier one still holds the copy with three items.
  EXPECT_EQ(work_repo_queue("r", shared_of(config, "/nonexistent", std::nullopt, false),
                            {step(Step::record, &ran), step(Step::nothing)}),
            (WorkerResult{1, false}));
  EXPECT_EQ(ran, 1);
}

// Whether two workers collide on the permit depends on timing, so the race is repeated for 20
// rounds, each with a new semaphore.
TEST(Worker, ACapOfOneSharedByParallelWorkersStartsExactlyOneRun) {
  for (int round = 0; round < 20; ++round) {
    workspace::Operator config;
    config.loop.max_tasks_per_pass = 3;
    const PassShared shared = shared_of(config, "/nonexistent", 1, false);
    // Atomic because the step runs on whichever worker thread holds the permit.
    std::atomic<int> runs{0};
    const std::function<Record()> run = [&]() -> Record {
      ++runs;
      return testing::RunRecordBuilder().build();
    };
    // Sized before the threads start, so each one writes its own element and the vector never
    // reallocates under them.
    std::vector<WorkerResult> results(4);
    {
      // The inner block ends by joining the threads, so the results are complete when they are
      // read below.
      std::vector<std::jthread> workers;
      for (std::size_t i = 0; i < results.size(); ++i)
        workers.emplace_back([&, i] { results[i] = work_repo_queue("r", shared, {run, run}); });
    }
    EXPECT_EQ(runs.load(), 1);
    std::uint32_t started = 0;
    for (const WorkerResult& r : results) {
      started += r.runs_started;
      // True for the winner as well: it has items left, asks for a second permit and finds none.
      EXPECT_TRUE(r.cap_exhausted);
    }
    EXPECT_EQ(started, 1u);
    EXPECT_EQ(shared.run_cap->available(), 0u);
  }
}

// `empty` takes the only permit, starts nothing and has to put it back, or `busy` could not run.
// `busy` stops after its one item without asking for another permit, so it does not report the cap
// even though no permit is left.
TEST(Worker, AnItemThatStartsNothingGivesItsPermitToTheNextWorker) {
  workspace::Operator config;
  const PassShared shared = shared_of(config, "/nonexistent", 1, false);
  EXPECT_EQ(work_repo_queue("empty", shared, {step(Step::nothing), step(Step::record)}),
            (WorkerResult{0, false}));
  EXPECT_EQ(work_repo_queue("busy", shared, {step(Step::record), step(Step::record)}),
            (WorkerResult{1, false}));
  EXPECT_EQ(shared.run_cap->available(), 0u);
}

} // namespace
} // namespace ovrin::loop
