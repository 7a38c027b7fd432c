#pragma once
// Run records written by hand as JSON, for the end-to-end tests that read
// them back through the binary: a record as it lies on disk, not as the
// current writer would put it.

#include <fmt/format.h>
#include <string>

namespace ovrin::testing {

// The `run.json` of a prompt run in `web` ("say hi" on sonnet, gate `true`);
// `extra` holds further members, each starting ", ".
inline std::string hand_written_record(const std::string& id, const std::string& status,
                                       const std::string& created_at,
                                       const std::string& extra = "") {
  return fmt::format(R"({{
  "id": "{}", "repo": "web", "mode": "prompt", "prompt": "say hi", "gate": "true",
  "branch": "ovrin", "model": "sonnet", "status": "{}", "created_at": "{}"{}
}})",
                     id, status, created_at, extra);
}

} // namespace ovrin::testing
