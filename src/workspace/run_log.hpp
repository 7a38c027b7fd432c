#pragma once
// The run log: `log.txt` in a run's directory, one "[HH:MM:SS] message" line
// per event of the run, time in UTC. The run engine appends to it; `log`
// prints it and `watch` follows it. It only ever grows.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace ovrin::workspace {

// Emits `message` as an info event of `ovrin::run`, then appends
// "[HH:MM:SS] message\n" (UTC) to the run's log in one write. Invalid UTF-8 in
// the message is replaced, so one stray byte of quoted child output never
// spoils the log for its readers. Never fails: a log that cannot be opened or
// written loses the entry, and a missing run directory is not created.
void append_run_log(const std::filesystem::path& run_dir, std::string_view message);

// The whole log, decoded lossily; "" when it cannot be read.
std::string read_run_log(const std::filesystem::path& run_dir);

// What a follower gets: the log after the offset it asked for, and the log's
// current length in bytes, to pass as the next offset.
struct LogTail {
  std::string text;
  std::size_t length = 0;
};

// The log from byte `offset` on (moved back to the start of a character it
// falls inside), decoded lossily. An offset at or past the end gives "" and
// the current length, which may be smaller than the offset. A multi-byte
// character still being written at the very end is left for the next read.
LogTail read_log_since(const std::filesystem::path& run_dir, std::size_t offset);

} // namespace ovrin::workspace
