#pragma once
// The working state of one run. The run creates it once its first record is
// written and lends it, one step at a time, to the checkout preparation, the
// gate, each turn, the turn loop, publishing and the review request; nothing
// else passes between those steps. It belongs to the run's one thread: git
// work and gate children get copies of the paths and texts they need.

#include "git/checkout_pin.hpp"
#include "git/commit.hpp"
#include "run/guard/guard.hpp"
#include "run/ladder.hpp"
#include "run/run_spec.hpp"
#include "run/steering.hpp"
#include "tasks/task.hpp"
#include "workspace/run_record.hpp"
#include "workspace/workspace.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ovrin::run {

struct RunContext {
  RunSpec spec;
  std::string repo;               // the registered name
  workspace::RunRecord record;    // written as `run.json`
  std::filesystem::path run_dir;  // `<home>/runs/<id>/`
  std::filesystem::path checkout; // the work checkout, `<run_dir>/<repo>`
  // The output of the last gate run the loop kept; empty before the first.
  std::string gate_output;
  Ladder ladder;
  // The model's last non-empty final message, or the run's own closing
  // explanation.
  std::string final_text;
  // The commit (40 hex digits) the run branch started from; commits are
  // counted from it.
  std::optional<std::string> base;
  // The work checkout as the preparation made it, with ovrin's own files in
  // its git directory: every step of ovrin's own opens it through this,
  // refuses anything else in its place, and puts those files back first.
  std::optional<git::CheckoutPin> pin;
  // What ovrin itself knows of the checkout's files from its last look (or
  // from its own checkout before the first turn): the sweep trusts no stat
  // data of the assistant's index, only this.
  git::CheckoutMemory memory;
  // The run branch's tip (40 hex digits) as ovrin last settled it; empty
  // until the first turn's work is settled, when the base stands for it.
  std::string run_tip;
  // The person's object store, which the work checkout borrows (its
  // alternates name it): a confined gate is shown it read-only, so git works
  // in the checkout while the rest of the person's repository stays hidden.
  // Set by the preparation from the person's repository, never read back
  // from the checkout, where the assistant can write.
  std::filesystem::path borrowed_objects;
  // The run branch's tip in the person's repository when the work checkout
  // was made: what publishing expects to find there.
  std::optional<std::string> earlier_tip;
  // The copies of the siblings the preparation made (`<run_dir>/<name>`):
  // each is laid with an `origin` that cannot be pushed to before every turn.
  std::vector<std::filesystem::path> sibling_copies;
  // The guard's files as the preparation built them: every turn starts with
  // exactly these bytes laid anew (`lay_guard`).
  GuardFiles guard;
  // The task of a `task` run, as marked `doing` when the run started.
  std::optional<tasks::Task> task;
  std::shared_ptr<const workspace::Workspace> workspace;
  double spent_usd = 0.0;             // spent by the turns so far
  std::uint32_t iteration = 0;        // turns started so far
  std::uint32_t commits = 0;          // on the run branch since `base`, as last counted
  bool failed = false;                // a turn failed on a transient API or network error
  std::optional<bool> last_gate_pass; // none before the first gate run
  bool published = false;             // the run branch reached the person's repository
  // What steered the run's later steps from outside the checkout before its
  // first turn (run/tripwire.hpp); nothing until armed.
  std::optional<SteeringSnapshot> steering;
  // What steered ovrin when the loop pass this run belongs to began, and
  // where it was read (run/tripwire.hpp); nothing outside a pass.
  std::shared_ptr<const SteeringBaseline> steering_baseline;
  // Whether unattended runs were already held when the tripwire was armed:
  // only a hold that appears during the run is another run's alarm.
  bool held_when_armed = false;
  // Files the sweeps left out of the run's commits for their size, each
  // once, in the order they were found.
  std::vector<git::LeftOutFile> left_out_files;
  // Why the run's commits reached no repository ("{:#}" of the publish
  // failure); nothing when there were none or they were published.
  std::optional<std::string> publish_failure;
};

// Copies `iteration`, `spent_usd` and `commits` into the record and writes
// it as `run.json` in `run_dir`. A failure leaves the previous `run.json`
// whole and adds "checkpoint not saved: {error}" to the run log; it goes no
// further, the run carries on.
void save_run_progress(RunContext& context);

} // namespace ovrin::run
