#pragma once
// A run that published a branch, recorded in a home as the run engine records
// it: what `ovrin merge` takes as a run's word for the commit it published.
// For tests whose branch a run means to have published, but which make it
// with git rather than with a whole run.

#include "base/files.hpp"
#include "base/time.hpp"
#include "support/run_record_builder.hpp"
#include "workspace/run_record.hpp"
#include "workspace/workspace.hpp"

#include <atomic>
#include <filesystem>
#include <fmt/format.h>
#include <string>

namespace ovrin::testing {

// Writes, under `home` (the ovrin home), the record of a finished run of
// `repo` that published `branch` at `tip` (40 hexadecimal digits), created
// now; returns its id. `tip` absent writes the record an older ovrin left:
// published, with no commit recorded. The run passed unless `status` says
// otherwise.
inline std::string
record_published_run(const std::filesystem::path& home, const std::string& repo,
                     const std::string& branch, const std::optional<std::string>& tip,
                     workspace::RunStatus status = workspace::RunStatus::passed) {
  static std::atomic<unsigned> made{0};
  const std::string id = fmt::format("e2e{:013x}", ++made);
  RunRecordBuilder record;
  record.id(id).repo(repo).branch(branch).created_at(time::now_rfc3339()).pushed(true).commits(1);
  record.status(status);
  if (tip) record.published_tip(*tip);
  const std::filesystem::path dir = workspace::run_dir(home, id);
  files::make_directories(dir);
  workspace::write_run_record(record.build(), dir);
  return id;
}

} // namespace ovrin::testing
