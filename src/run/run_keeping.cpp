#include "run/run_keeping.hpp"

#include "base/error.hpp"
#include "base/text.hpp"
#include "git/unlanded_work.hpp"
#include "workspace/workspace.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fmt/format.h>
#include <limits>
#include <system_error>
#include <vector>

namespace ovrin::run {

namespace fs = std::filesystem;

namespace {

std::string unreadable(std::string_view why) {
  return fmt::format("its work could not be read — {}", why);
}

std::string describe(const git::UnlandedWork& work, std::string_view repo) {
  std::vector<std::string> parts;
  if (work.commits > 0)
    parts.push_back(fmt::format("{} commit{} that reached no branch of {}", work.commits,
                                work.commits == 1 ? "" : "s", text::printable(repo)));
  if (work.nested_commits > 0) {
    std::vector<std::string> where;
    for (const std::string& path : work.nested_repositories)
      where.push_back(fmt::format("`{}`", text::printable(path)));
    parts.push_back(fmt::format("{} commit{} in the nested repositor{} {} that only its checkout "
                                "holds",
                                work.nested_commits, work.nested_commits == 1 ? "" : "s",
                                where.size() == 1 ? "y" : "ies", text::join(where, ", ")));
  }
  // Built in place: a string moved in from a temporary made GCC 12 at -O2
  // warn of a copy past its bounds that cannot happen.
  if (work.uncommitted) parts.emplace_back("uncommitted changes in its checkout");
  return text::join(parts, " and ");
}

// A published run's own commits are the person's now, but not those of a
// repository nested in its checkout: a gitlink on the branch names commits
// only the checkout holds.
std::optional<std::string> judge_published(const workspace::Workspace& ws,
                                           const workspace::StripCandidate& run) {
  if (run.only_permanent_files || !workspace::is_usable_repo_name(run.repo)) return std::nullopt;
  const fs::path checkout = run.dir / std::string(run.repo);
  std::error_code ec;
  if (fs::symlink_status(checkout, ec).type() != fs::file_type::directory) return std::nullopt;
  if (git::nested_repositories(checkout).empty()) return std::nullopt;
  try {
    const git::UnlandedWork work =
        git::unlanded_nested_work(checkout, workspace::repo_checkout(ws, run.repo));
    if (work == git::UnlandedWork{}) return std::nullopt;
    return describe(work, run.repo);
  } catch (const Error& e) {
    return unreadable(e.render());
  }
}

std::optional<std::string> judge(const workspace::Workspace& ws,
                                 const workspace::StripCandidate& run) {
  if (run.pushed) return judge_published(ws, run);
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

workspace::CountAbandonedCommits count_unlanded_commits(const workspace::Workspace& ws) {
  return [&ws](const workspace::RunRecord& record,
               const fs::path& run_dir) -> std::optional<std::uint32_t> {
    if (!workspace::is_usable_repo_name(record.repo)) return std::nullopt;
    const fs::path checkout = run_dir / record.repo;
    std::error_code ec;
    if (fs::symlink_status(checkout, ec).type() != fs::file_type::directory) return std::nullopt;
    try {
      const git::UnlandedWork work = git::unlanded_work(
          checkout, workspace::repo_checkout(ws, record.repo), {".claude/settings.local.json"});
      return static_cast<std::uint32_t>(
          std::min<std::size_t>(work.commits, std::numeric_limits<std::uint32_t>::max()));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
}

} // namespace ovrin::run
