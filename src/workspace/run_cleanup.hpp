#pragma once
// Clean-up of run directories. A finished run's directory holds, besides its
// record, the run's whole work checkout (build output and all), the deny
// script and perhaps the cancel flag; all of that goes, and only the three
// permanent files stay: `run.json`, `log.txt` and `transcript.jsonl`. The
// daemon strips at every tick keeping the newest 5 runs; `gc` strips with the
// number it is given, after a stale-run sweep. Whether a checkout still holds
// work found nowhere else is for the caller to judge: this layer cannot ask
// git.

#include "workspace/stale_runs.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::workspace {

// A finished run the clean-up is about to strip, as its keeper sees it.
struct StripCandidate {
  std::string_view id;       // the run directory's name, a run id
  std::filesystem::path dir; // the run's directory
  std::string_view repo;     // the record's `repo`: text from a file, may be anything
  bool pushed = false;       // the record says the run's work was published
  // The directory is known to hold nothing but its permanent files (and has
  // not changed since it was seen so): no checkout can be in it unless
  // `repo` is one of their names.
  bool only_permanent_files = false;
};

// Whether `name` is one of the files a stripped run directory keeps:
// `run.json`, `log.txt` and `transcript.jsonl`.
bool is_permanent_run_file(std::string_view name);

// Why a run's directory must stay whole (a few words that follow
// "kept runs/<id>: "), or nothing when it may be stripped. Given by a layer
// that can look into the run's work checkout. Must not throw.
using KeepJudge = std::function<std::optional<std::string>(const StripCandidate&)>;

// A finished run left whole because its keeper said so.
struct KeptRun {
  std::string id;
  std::string reason;
};

struct StripResult {
  std::size_t stripped = 0; // directories that lost something
  std::vector<KeptRun> kept;
};

struct TidyResult {
  std::vector<std::string> reaped; // as `stale_run_sweep` gives them
  StripResult strip;
};

// `stale_run_sweep`, then the clean-up, from one reading of each record (the
// few the sweep finishes are read again): both are run at every daemon tick
// over every record there is. A run that finishes by itself between that
// reading and the clean-up is stripped by the next one. Never fails.
//
// The clean-up strips every run under `runs_dir` but the newest `keep`
// (`list_run_entries` order) down to its three permanent files, and says how
// many directories lost something. Left whole: a run whose record says
// "running" (once the sweep is done); a run whose driver (`pid`) is another
// live process with the recorded start, whatever its record says (it may
// still be landing the work); a record that is not its directory's own
// (`RunEntry::id_matches`); a run directory that is a symbolic link;
// everything whose record does not load; and a run for which `judge` gives a
// reason, which is then listed in `kept` (newest first). A run the sweep
// finishes takes its commit count from `count` (see `stale_run_sweep`). Removal works on the
// entries found in the directory, never follows a symbolic link (a link is
// removed as a link, its target untouched) and ignores what it cannot
// remove. A directory an earlier pass saw holding only the permanent files,
// and unchanged since, is not listed again (see workspace/stripped_runs.hpp,
// whose book in `runs_dir` each pass renews). The calling process's own runs
// are judged by their status alone, so a caller must not clean up while it
// drives runs of its own on other threads.
TidyResult tidy_runs(const std::filesystem::path& runs_dir, std::size_t keep,
                     const KeepJudge& judge, const CountAbandonedCommits& count = {});

} // namespace ovrin::workspace
