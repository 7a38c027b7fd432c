#pragma once
// The run log: `log.txt` in a run's directory, one "[HH:MM:SS] message" line
// per event of the run, time in UTC. The run engine appends to it; `log`
// prints it and `watch` follows it. It only ever grows.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace ovrin::workspace {

// Emits `message` as an info event of `ovrin::run`, then appends
// "[HH:MM:SS] message\n" (UTC) to the run's log in one write. Invalid UTF-8 in
// the message is replaced, so one stray byte of quoted child output never
// spoils the log for its readers, and a known secret value in it is masked
// (base/secret_values.hpp). Never fails: a log that cannot be opened or
// written loses the entry, and a missing run directory is not created.
void append_run_log(const std::filesystem::path& run_dir, std::string_view message);

// The whole log, decoded lossily, handed to `take` a piece at a time: a run
// that printed much leaves a long log, and showing it costs no more memory
// than a short one. Nothing when it cannot be read.
void read_run_log(const std::filesystem::path& run_dir,
                  const std::function<void(std::string_view)>& take);
// The same joined into one text; "" when it cannot be read.
std::string read_run_log(const std::filesystem::path& run_dir);

// What a follower gets: the log after the offset it asked for, and the
// offset to ask for next: the log's current length in bytes, or, when `more`
// says the read stopped short of it, the end of `text`.
struct LogTail {
  std::string text;
  std::size_t length = 0;
  bool more = false;
};

// How much of the log one read of a follower takes at most, in bytes.
inline constexpr std::size_t log_piece_bytes = 64 * 1024;

// The log from byte `offset` on (moved back to the start of a character it
// falls inside), at most `most` bytes of it (at least 5, so each piece shows
// something), decoded lossily. An offset at
// or past the end gives "" and the current length, which may be smaller
// than the offset. A multi-byte character cut by the end of what was read
// (still being written, or at the `most` bytes) is left for the next read,
// and so is a '\r' at the `most` bytes, which may begin a line break.
// Only what is returned is read, so a follower of a long log reads each
// byte about once.
LogTail read_log_since(const std::filesystem::path& run_dir, std::size_t offset,
                       std::size_t most = log_piece_bytes);

} // namespace ovrin::workspace
