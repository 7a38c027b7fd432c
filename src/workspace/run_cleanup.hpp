#pragma once
// Clean-up of run directories. A finished run's directory holds, besides its
// record, the run's whole work checkout (build output and all), the deny
// script and perhaps the cancel flag; all of that goes, and only the three
// permanent files stay: `run.json`, `log.txt` and `transcript.jsonl`. The
// daemon strips at every tick keeping the newest 5 runs; `gc` strips with the
// number it is given, after a stale-run sweep.

#include <cstddef>
#include <filesystem>

namespace ovrin::workspace {

// Strips every run under `runs_dir` but the newest `keep` (`list_run_entries`
// order) down to its three permanent files, and returns how many directories
// lost something. Left whole: a run whose record says "running"; a run whose
// driver (`pid`) is another live process with the recorded start, whatever
// its record says (it may still be landing the work); a record that is not
// its directory's own (`RunEntry::id_matches`); a run directory that is a
// symbolic link; and everything whose record does not load. Removal works on
// the entries found in the directory, never follows a symbolic link (a link
// is removed as a link, its target untouched) and ignores what it cannot
// remove. The calling process's own runs are judged by their status alone, so
// a caller must not strip while it drives runs of its own on other threads.
// Never fails.
std::size_t strip_finished_runs(const std::filesystem::path& runs_dir, std::size_t keep);

} // namespace ovrin::workspace
