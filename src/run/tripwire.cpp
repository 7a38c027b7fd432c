#include "run/tripwire.hpp"

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "git/repository.hpp"
#include "workspace/run_hold.hpp"
#include "workspace/run_log.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

namespace ovrin::run {

namespace fs = std::filesystem;

namespace {

// Where the copies of changed files go, inside the run directory.
constexpr const char* kBeforeDir = "steering-before";

SteeringPlaces places_of(const RunContext& context) {
  SteeringPlaces places;
  places.start_dirs.push_back(context.checkout);
  if (context.spec.claude_bin.starts_with("/")) places.programs.push_back(context.spec.claude_bin);
  if (context.workspace) {
    places.ovrin_home = context.workspace->home;
    try {
      const fs::path person = workspace::repo_checkout(*context.workspace, context.repo);
      const git::Repository repo =
          git::run_git_operation([&] { return git::open_repository(person); });
      places.person_git_dirs.push_back(git::common_dir(*repo));
      places.start_dirs.push_back(person);
    } catch (const Error&) {
      // No repository to read: the levels outside one are still watched.
    }
  }
  return places;
}

// The file name a copy is kept under: its path with the separators
// spelled out, so copies of files of the same name stay apart.
std::string copy_name(const std::string& path) {
  std::string name;
  for (const char c : path) {
    if (c == '/')
      name += name.empty() ? "" : "__";
    else
      name += c;
  }
  return name.empty() ? std::string("file") : name;
}

// Why there is no copy of what was watched, in the person's words: it was
// not there, it is a program (which resolved somewhere), or it could not be
// read.
std::string why_no_copy(const Watched& before) {
  if (!before.present) return "it was not there before the run";
  if (before.name.starts_with("`"))
    return "before the run it was " + std::string(before.state.substr(0, before.state.find('\n')));
  return "no copy kept: before the run it " + before.state;
}

// Keeps the file as it was in the run directory; where it went, or why not.
std::string keep_copy(const RunContext& context, const Watched& before) {
  if (!before.bytes) return why_no_copy(before);
  const std::string shown = files::path_text(context.run_dir / kBeforeDir);
  // Opened without following a link: the run directory is within the
  // assistant's reach, and a link in place of the folder must not take the
  // copy elsewhere.
  const fd::UniqueFd run_dir(
      ::open(context.run_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (run_dir.get() < 0) return "no copy kept: the run directory cannot be opened";
  if (::mkdirat(run_dir.get(), kBeforeDir, 0700) != 0 && errno != EEXIST)
    return "no copy kept: " + shown + " cannot be made";
  const fd::UniqueFd dir(
      ::openat(run_dir.get(), kBeforeDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return "no copy kept: " + shown + " cannot be opened";
  const std::string name = copy_name(before.name);
  try {
    files::write_file_atomic_at(dir.get(), name, *before.bytes, 0600,
                                context.run_dir / kBeforeDir / name);
  } catch (const Error& e) {
    return "no copy kept: " + e.render();
  }
  return fmt::format("a copy of it as it was is in {}",
                     files::path_text(context.run_dir / kBeforeDir / name));
}

// Runs side by side share the person's settings. One whose assistant
// planted something springs its own tripwire only when its turn is over,
// and a run that took its snapshot in between took the planted settings for
// the person's: its own comparison finds nothing. The hold that run leaves
// is the alarm for this one too.
void check_for_another_runs_hold(RunContext& context) {
  if (!context.workspace || context.held_when_armed) return;
  const std::optional<std::string> hold = workspace::unattended_runs_hold(context.workspace->home);
  if (!hold) return;
  const std::string message = fmt::format(
      "another run held unattended runs during this one, so what steers ovrin may have changed "
      "before this run began — ovrin took no network step and published nothing — the hold "
      "says: {}",
      *hold);
  workspace::append_run_log(context.run_dir, "⚠ " + message);
  context.steering.reset();
  throw Error(message);
}

// Ends the run on `change`: the copy kept, the change logged, unattended
// runs held.
[[noreturn]] void spring(RunContext& context, const SteeringChange& change) {
  const std::string& what = change.now.name;
  const std::string copy = keep_copy(context, change.before);
  workspace::append_run_log(
      context.run_dir, fmt::format("⚠ {} changed during the run — {}; what changed:", what, copy));
  for (const std::string& line : change_lines(change))
    workspace::append_run_log(context.run_dir, "  " + line);
  const std::string message = fmt::format(
      "what steers ovrin changed during the run: {} — ovrin took no network step and published "
      "nothing; if you edited it yourself, that is the change (the run cannot tell who wrote it) "
      "— {}; see `ovrin log {}`",
      what, copy, context.record.id);
  if (context.workspace) workspace::hold_unattended_runs(context.workspace->home, message);
  // Every later check of this run would find the same change.
  context.steering.reset();
  throw Error(message);
}

} // namespace

std::shared_ptr<const SteeringBaseline>
take_steering_baseline(const workspace::Workspace& ws, const std::vector<std::string>& repos) {
  SteeringPlaces places;
  places.ovrin_home = ws.home;
  for (const std::string& name : repos) {
    try {
      const fs::path person = workspace::repo_checkout(ws, name);
      const git::Repository repo =
          git::run_git_operation([&] { return git::open_repository(person); });
      places.person_git_dirs.push_back(git::common_dir(*repo));
      places.start_dirs.push_back(person);
    } catch (const Error&) {
      // A repository that cannot be opened runs nothing in this pass.
    }
  }
  SteeringSnapshot snapshot = take_steering_snapshot(places);
  return std::make_shared<const SteeringBaseline>(
      SteeringBaseline{std::move(places), std::move(snapshot)});
}

void arm_tripwire(RunContext& context, std::shared_ptr<const SteeringBaseline> baseline) {
  context.held_when_armed =
      context.workspace && workspace::unattended_runs_hold(context.workspace->home).has_value();
  context.steering = take_steering_snapshot(places_of(context));
  context.steering_baseline = std::move(baseline);
}

void check_tripwire(RunContext& context) {
  if (!context.steering) return;
  check_for_another_runs_hold(context);
  std::optional<SteeringChange> change =
      first_change(*context.steering, take_steering_snapshot(places_of(context)));
  if (!change && context.steering_baseline)
    change = first_change(context.steering_baseline->snapshot,
                          take_steering_snapshot(context.steering_baseline->places));
  if (change) spring(context, *change);
}

} // namespace ovrin::run
