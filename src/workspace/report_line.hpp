#pragma once
// Report lines: one compact JSON object per finished run, appended to
// `reports/<repo>.jsonl`. An append-only history for people and their tools;
// nothing in ovrin reads it back. A known secret value in any text is
// written masked (base/secret_values.hpp).

#include "workspace/run_record.hpp"

#include <filesystem>

namespace ovrin::workspace {

// Appends the record's report line to `<reports_dir>/<repo>.jsonl`, creating
// the directory and the file as needed. Failures are the operating system's
// error as it came, without context (the caller words its own note), or
// "`{}` is not a usable repository name" before anything is created.
void append_run_report(const std::filesystem::path& reports_dir, const RunRecord& record);

} // namespace ovrin::workspace
