#include "workspace/run_log.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"

#include <algorithm>

namespace ovrin::workspace {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogFile = "log.txt";

// The log's bytes; "" when it cannot be read.
std::string read_log_bytes(const fs::path& run_dir) {
  try {
    return files::read_file(run_dir / kLogFile);
  } catch (const Error&) {
    return {};
  }
}

bool is_continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// `offset` moved back to the first byte of the character it falls inside. A
// stray continuation byte is a character of its own (it decodes as U+FFFD),
// so the offset only moves when a lead byte before it really covers it.
std::size_t character_start(std::string_view bytes, std::size_t offset) {
  if (!is_continuation(static_cast<unsigned char>(bytes[offset]))) return offset;
  std::size_t lead = offset;
  for (int back = 0; back < 3 && lead > 0; ++back) {
    --lead;
    if (!is_continuation(static_cast<unsigned char>(bytes[lead]))) {
      const text::Decoded d = text::decode_at(bytes, lead);
      return lead + d.length > offset ? lead : offset;
    }
  }
  return offset;
}

// Where a character that is still being written at the end of the log
// begins, or the end itself. A follower can read while an entry is only
// partly on disk; holding back the first bytes of a multi-byte character
// (the returned length still counts them) lets the next read start at that
// character's lead byte and show it whole, instead of a U+FFFD now and the
// character again later.
std::size_t complete_end(std::string_view bytes) {
  const std::size_t size = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const std::size_t lead = size - back;
    const auto c = static_cast<unsigned char>(bytes[lead]);
    if (is_continuation(c)) continue;
    if (c < 0xC2 || c > 0xF4) return size;
    const text::Decoded d = text::decode_at(bytes, lead);
    return !d.valid && lead + d.length == size ? lead : size;
  }
  return size;
}

} // namespace

void append_run_log(const fs::path& run_dir, std::string_view message) {
  const std::string clean = text::decode_lossy(message);
  log::get("ovrin::run").info("{}", clean);
  std::string entry;
  entry.reserve(clean.size() + 12);
  entry += '[';
  entry += time::format_hms(time::now());
  entry += "] ";
  entry += clean;
  entry += '\n';
  try {
    // One write on an O_APPEND descriptor: entries from two writers can never
    // interleave inside a line, and a reader sees a line whole or not at all
    // far more often than with several writes.
    // The run's directory is the assistant's checkout's parent: the log may
    // have been swapped for a link to someone else's file.
    files::append_own_file(run_dir / kLogFile, entry);
  } catch (const Error&) {
    // The log is a side duty; losing one entry must not fail the run.
  }
}

std::string read_run_log(const fs::path& run_dir) {
  return text::decode_lossy(read_log_bytes(run_dir));
}

LogTail read_log_since(const fs::path& run_dir, std::size_t offset) {
  const std::string bytes = read_log_bytes(run_dir);
  LogTail tail;
  tail.length = bytes.size();
  if (offset >= bytes.size()) return tail;
  const std::size_t start = character_start(bytes, offset);
  const std::size_t end = std::max(start, complete_end(bytes));
  tail.text = text::decode_lossy(std::string_view(bytes).substr(start, end - start));
  return tail;
}

} // namespace ovrin::workspace
