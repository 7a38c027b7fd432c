#include "run/run_keeping.hpp"

#include "base/error.hpp"
#include "base/text.hpp"
#include "git/unlanded_work.hpp"
#include "workspace/workspace.hpp"

#include <exception>
#include <filesystem>
#include <fmt/format.h>
#include <system_error>

namespace ovrin::run {

namespace fs = std::filesystem;

namespace {

std::string unreadable(std::string_view why) {
  return fmt::format("its work could not be read — {}", why);
}

std::string describe(const git::UnlandedWork& work, std::string_view repo) {
  const std::string uncommitted = "uncommitted changes in its checkout";
  if (work.commits == 0) return uncommitted;
  std::string commits = fmt::format("{} commit{} that reached no branch of {}", work.commits,
                                    work.commits == 1 ? "" : "s", text::printable(repo));
  return work.uncommitted ? commits + " and " + uncommitted : commits;
}

std::optional<std::string> judge(const workspace::Workspace& ws,
                                 const workspace::StripCandidate& run) {
  if (run.pushed) return std::nullopt;
  // The checkout is `<run directory>/<repo>`; a record naming anything else
  // was not written by a run, and its directory cannot be told apart.
  if (!workspace::is_usable_repo_name(run.repo))
    return unreadable("its record names no usable repository");
  // A directory known to hold only the permanent files has no checkout,
  // unless the repository bears one of their names.
  if (run.only_permanent_files && !workspace::is_permanent_run_file(run.repo)) return std::nullopt;
  const fs::path checkout = run.dir / std::string(run.repo);
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(checkout, ec);
  if (status.type() == fs::file_type::not_found) return std::nullopt;
  try {
    const fs::path person = workspace::repo_checkout(ws, run.repo);
    // The path the run's exclude lines keep out of every sweep: a local
    // settings file the run never commits is not work it would lose.
    const git::UnlandedWork work =
        git::unlanded_work(checkout, person, {".claude/settings.local.json"});
    if (work == git::UnlandedWork{}) return std::nullopt;
    return describe(work, run.repo);
  } catch (const Error& e) {
    return unreadable(e.render());
  }
}

} // namespace

std::optional<std::string> reason_to_keep(const workspace::Workspace& ws,
                                          const workspace::StripCandidate& run) {
  try {
    return judge(ws, run);
  } catch (const std::exception& e) {
    // Doubt keeps the run: keeping costs disk, stripping could cost work.
    return unreadable(e.what());
  }
}

workspace::KeepJudge keep_unlanded_work(const workspace::Workspace& ws) {
  return [&ws](const workspace::StripCandidate& run) { return reason_to_keep(ws, run); };
}

} // namespace ovrin::run
