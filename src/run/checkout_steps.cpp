#include "run/checkout_steps.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "git/checkout_pin.hpp"
#include "git/commit.hpp"
#include "git/committed_secrets.hpp"
#include "git/revisions.hpp"
#include "git/tree_paths.hpp"
#include "git/work_checkout.hpp"
#include "run/turn_loop.hpp"
#include "workspace/run_log.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <fmt/format.h>

namespace ovrin::run {

namespace {

constexpr std::array<std::string_view, 4> kLockfiles = {"Cargo.lock", "uv.lock",
                                                        "package-lock.json", "Makefile.py.lock"};

const git::CheckoutPin& pin_of(const RunContext& context) {
  if (!context.pin) throw Error("the run's work checkout was never prepared");
  return *context.pin;
}

// Shown in MiB, rounded up: a file just over the limit must not read as at it.
std::uint64_t mebibytes(std::uint64_t bytes) {
  return (bytes + (1u << 20) - 1) >> 20;
}

// Adds the files a look left out to the run's list, each once, with a line
// in the run log for each new one.
void note_left_out_files(RunContext& context, const std::vector<git::LeftOutFile>& found) {
  for (const git::LeftOutFile& file : found) {
    const bool known =
        std::any_of(context.left_out_files.begin(), context.left_out_files.end(),
                    [&](const git::LeftOutFile& seen) { return seen.path == file.path; });
    if (known) continue;
    context.left_out_files.push_back(file);
    workspace::append_run_log(
        context.run_dir,
        fmt::format("left out of the sweep: {} is {} MiB — over the {} MiB a commit may carry; "
                    "it stays in {}",
                    text::printable(file.path), mebibytes(file.size),
                    git::largest_swept_file_bytes >> 20, files::path_text(context.checkout)));
  }
}

} // namespace

std::string left_out_note(const RunContext& context) {
  constexpr std::size_t shown = 5;
  const std::vector<git::LeftOutFile>& files = context.left_out_files;
  if (files.empty()) return "";
  std::vector<std::string> named;
  for (std::size_t i = 0; i < files.size() && i < shown; ++i)
    named.push_back(
        fmt::format("{} ({} MiB)", text::printable(files[i].path), mebibytes(files[i].size)));
  std::string note =
      fmt::format(", left out of its commits for their size: {}", text::join(named, ", "));
  if (files.size() > shown) note += fmt::format(" and {} more", files.size() - shown);
  return note;
}

git::Repository restore_own_files_and_open_checkout(const RunContext& context) {
  const git::CheckoutPin& pin = pin_of(context);
  git::put_back_own_files(pin);
  return git::open_pinned_checkout(pin);
}

void restore_own_files_and_check_checkout(const RunContext& context) {
  const git::CheckoutPin& pin = pin_of(context);
  git::put_back_own_files(pin);
  git::check_pinned_checkout(pin);
}

bool only_lockfiles(const std::vector<std::string>& paths) {
  return std::all_of(paths.begin(), paths.end(), [](const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string::npos
                                      ? std::string_view(path)
                                      : std::string_view(path).substr(slash + 1);
    return std::find(kLockfiles.begin(), kLockfiles.end(), name) != kLockfiles.end();
  });
}

std::string sweep_message(std::uint32_t iteration, std::string_view run_id,
                          std::string_view task_id) {
  return fmt::format("ovrin: iteration {} (swept)\n\nRun {}.\n\n{}", iteration, run_id,
                     task_trailer(run_id, task_id));
}

std::optional<std::string> sweep_turn(RunContext& context, git_repository& repo,
                                      git::LookDepth depth, std::stop_token stop) {
  try {
    const auto message =
        [&](const std::vector<std::string>& changed) -> std::optional<std::string> {
      if (only_lockfiles(changed)) {
        workspace::append_run_log(context.run_dir, "nothing swept: the only change is a lockfile "
                                                   "the gate refreshed, not the model's work");
        return std::nullopt;
      }
      return sweep_message(context.iteration, context.record.id, context.record.task);
    };
    git::SweepOutcome outcome =
        git::sweep_checkout(repo, context.memory, depth, message, git::checkout_identity, stop);
    note_left_out_files(context, outcome.left_out);
    return outcome.commit;
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::cancelled) throw;
    throw Error(fmt::format("sweep: {}", describe_failure(std::current_exception())));
  } catch (...) {
    throw Error(fmt::format("sweep: {}", describe_failure(std::current_exception())));
  }
}

std::uint32_t settle_run_branch(RunContext& context, git_repository& repo) {
  // Nothing says where the run began, so nothing can be told its own.
  if (!context.base) return 0;
  const std::string& last_tip = context.run_tip.empty() ? *context.base : context.run_tip;
  const git::HeadReconciliation settled = git::run_git_operation([&] {
    return git::reconcile_run_branch(repo, context.record.branch, *context.base, last_tip);
  });
  if (settled.place == git::HeadPlace::left_run_branch) {
    context.commits = 0;
    throw Error(fmt::format("HEAD left the run branch — {}; nothing was published, and the work "
                            "stays in {}",
                            settled.why, files::path_text(context.checkout)));
  }
  if (settled.place == git::HeadPlace::fast_forwarded)
    workspace::append_run_log(
        context.run_dir,
        fmt::format("{} follows HEAD to {}", context.record.branch, settled.tip->substr(0, 12)));
  context.run_tip = *settled.tip;
  return git::run_git_operation([&] {
    return git::count_commits(repo, git::parse_object_id(*settled.tip),
                              git::parse_object_id(*context.base));
  });
}

void refuse_committed_secrets(const RunContext& context, git_repository& repo) {
  if (!context.base || context.run_tip.empty()) return;
  const std::optional<git::CommittedSecret> found = git::run_git_operation([&] {
    return git::find_committed_secret(repo, git::parse_object_id(context.run_tip),
                                      git::parse_object_id(*context.base));
  });
  if (found)
    throw Error(
        fmt::format("the run's commits hold the value of {} (in {}) — nothing was published",
                    found->variable, found->where));
}

void refuse_new_gitlinks(const RunContext& context, git_repository& repo) {
  if (!context.base || context.run_tip.empty()) return;
  const std::vector<std::string> nested = git::run_git_operation([&] {
    std::vector<std::string> found;
    for (const git::ChangedPath& changed : git::changed_paths_between(
             repo, git::parse_object_id(*context.base), git::parse_object_id(context.run_tip))) {
      const auto is_gitlink = [](const std::optional<git::TreeEntry>& entry) {
        return entry && entry->mode == GIT_FILEMODE_COMMIT;
      };
      if (is_gitlink(changed.to) && !is_gitlink(changed.from)) found.push_back(changed.path);
    }
    return found;
  });
  if (nested.empty()) return;
  throw Error(fmt::format(
      "the run's commits record `{}` as a repository of its own (a gitlink) — its files would "
      "reach your repository only as a pointer to commits that exist nowhere but in the work "
      "checkout; nothing was published, and the work stays in {}",
      text::printable(nested.front()), files::path_text(context.checkout)));
}

} // namespace ovrin::run
