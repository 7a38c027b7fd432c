#include "cli/transcript.hpp"

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "git/commit_trailers.hpp"
#include "git/libgit.hpp"
#include "run/assistant/transcript.hpp"
#include "workspace/published_runs.hpp"
#include "workspace/run_id.hpp"
#include "workspace/run_record.hpp"
#include "workspace/workspace.hpp"

#include <cstddef>
#include <filesystem>
#include <fmt/format.h>
#include <system_error>
#include <vector>

namespace ovrin::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view run_trailer = "Ovrin-Run";

// Reads of a transcript between two looks for whether anyone still reads
// the output: sixteen of 64 KiB.
constexpr std::size_t kPiecesBetweenReaderChecks = 16;

fs::path working_directory() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) throw os_error(ec.value());
  return cwd;
}

// The run whose record says it published the commit `what` names, for a
// commit made without the run's commit hook (`git commit --no-verify`), which
// carries no trailer.
std::optional<std::string> run_that_published(const workspace::Workspace& ws, const fs::path& cwd,
                                              const std::string& what) {
  const std::vector<workspace::RunPublish> publishes =
      workspace::run_publishes(workspace::runs_dir(ws.home));
  std::vector<git::PublishedRange> ranges;
  ranges.reserve(publishes.size());
  for (const workspace::RunPublish& publish : publishes)
    ranges.push_back({publish.tip, publish.commits});
  std::optional<std::size_t> found;
  try {
    found = git::publishing_range(cwd, what, std::move(ranges));
  } catch (const Error&) {
    // The trailer lookup opened the same repository a moment ago; a failure
    // now finds no run, and the command says the commit names none.
    return std::nullopt;
  }
  if (!found) return std::nullopt;
  return publishes[*found].run_id;
}

// The run that made the commit `what` names in the repository of the
// current directory, from the last `Ovrin-Run` trailer that says anything
// (the commit hook appends the run's own after whatever the assistant wrote
// into the message), else from the records of the runs that published.
std::string run_of_commit(const workspace::Workspace& ws, const std::string& what) {
  const fs::path cwd = working_directory();
  const std::string neither = fmt::format("`{}` is neither a run nor a commit here", what);
  const std::string not_a_commit =
      fmt::format("`{}` is not a commit in {}", what, files::path_text(cwd));
  std::optional<std::vector<std::string>> values;
  try {
    values = git::commit_trailer_values(cwd, what, std::string(run_trailer));
  } catch (Error& e) {
    // A lookup that died says nothing about the repository or the commit.
    if (git::is_git_task_panic(e)) throw Error(neither, std::move(e));
    throw Error(neither, Error(not_a_commit, std::move(e)));
  }
  if (!values) throw Error(neither, Error(not_a_commit));
  for (auto value = values->rbegin(); value != values->rend(); ++value) {
    if (text::is_blank(*value)) continue;
    // The value joins a path below: only a run id may.
    if (workspace::is_run_id(*value)) return *value;
    break;
  }
  if (std::optional<std::string> run = run_that_published(ws, cwd, what)) return *run;
  throw Error(fmt::format("commit `{}` has no Ovrin-Run trailer — it was not made by a run", what));
}

std::string run_meant(const workspace::Workspace& ws, const std::optional<std::string>& what) {
  if (!what) return workspace::resolve_run_id(ws, std::nullopt);
  // A run id without a run directory may still be an abbreviated commit id.
  if (workspace::is_run_id(*what) && files::is_dir(workspace::run_dir(ws.home, *what)))
    return *what;
  return run_of_commit(ws, *what);
}

} // namespace

void transcript_command(const workspace::Workspace& ws, const std::optional<std::string>& what) {
  const std::string id = run_meant(ws, what);
  const fs::path path = workspace::run_dir(ws.home, id) / "transcript.jsonl";
  fd::UniqueFd file;
  try {
    file = files::open_for_reading(path);
  } catch (const Error&) {
    throw Error(fmt::format("run {} has no transcript (gone, or from before transcripts)", id));
  }
  out::print(fmt::format("run {}\n\n", id));
  with_context([&] { return fmt::format("reading {}", files::path_text(path)); },
               [&] {
                 run::TranscriptReading reading;
                 // Asked once a megabyte or so rather than at every read: a
                 // poll is a system call, and a reader that has gone still
                 // sees the command end within a millisecond.
                 reading.after_piece = [pieces = std::size_t{0}]() mutable {
                   if (++pieces % kPiecesBetweenReaderChecks == 0) out::end_if_reader_gone();
                 };
                 run::render_transcript(
                     file.get(), [](std::string_view piece) { out::print(piece); }, reading);
               });
  out::flush();
}

} // namespace ovrin::cli
