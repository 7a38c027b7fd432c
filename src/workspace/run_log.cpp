#include "workspace/run_log.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/secret_values.hpp"
#include "base/text.hpp"
#include "base/time.hpp"

#include <algorithm>
#include <sys/stat.h>

namespace ovrin::workspace {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogFile = "log.txt";

// A character is at most this many bytes.
constexpr std::size_t kLongestCharacter = 4;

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

// Where a piece of the log that more bytes follow may end: on a whole
// character, and not between a '\r' and the '\n' after it, which a display
// keeps as one line break only when it sees both.
std::size_t piece_end(std::string_view bytes) {
  const std::size_t whole = text::whole_characters_length(bytes);
  return whole > 0 && bytes[whole - 1] == '\r' ? whole - 1 : whole;
}

} // namespace

void append_run_log(const fs::path& run_dir, std::string_view message) {
  std::string clean = text::decode_lossy(message);
  // Lines quote children's words (the gate's, ssh's, `gh`'s), which may
  // hold a token; the log is kept for good.
  secrets::mask_in_place(clean);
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

void read_run_log(const fs::path& run_dir, const std::function<void(std::string_view)>& take) {
  // The bytes a piece could not end with, carried to the next.
  std::string bytes;
  try {
    const fd::UniqueFd file = files::open_for_reading(run_dir / kLogFile);
    files::read_in_pieces(file.get(), [&](std::string_view piece) {
      bytes += piece;
      const std::size_t end = piece_end(bytes);
      if (end > 0) take(text::decode_lossy(std::string_view(bytes).substr(0, end)));
      bytes.erase(0, end);
    });
  } catch (const Error&) {
    // What was read is shown; a log that cannot be read shows nothing.
  }
  // A character that never ends is shown too, as the U+FFFD it reads as.
  if (!bytes.empty()) take(text::decode_lossy(bytes));
}

std::string read_run_log(const fs::path& run_dir) {
  std::string log;
  read_run_log(run_dir, [&](std::string_view piece) { log += piece; });
  return log;
}

LogTail read_log_since(const fs::path& run_dir, std::size_t offset, std::size_t most) {
  LogTail tail;
  try {
    const fd::UniqueFd file = files::open_for_reading(run_dir / kLogFile);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return tail;
    const auto size = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
    tail.length = size;
    if (offset >= size) return tail;
    // From a little before the offset, to see the start of a character it
    // falls inside; enough after it that a piece always shows something.
    const std::size_t from = offset - std::min(offset, kLongestCharacter - 1);
    most = std::max(most, kLongestCharacter + 1);
    const std::size_t to = size - offset > most ? offset + most : size;
    std::string bytes(to - from, '\0');
    bytes.resize(files::read_at(file.get(), bytes.data(), bytes.size(), from));
    if (bytes.size() <= offset - from) return tail;
    tail.more = from + bytes.size() < size;
    const std::size_t start = character_start(bytes, offset - from);
    // Stopped short of the end, the next piece starts where this one's text
    // ends, so a character it held back is read from its first byte.
    const std::size_t end =
        std::max(start, tail.more ? piece_end(bytes) : text::whole_characters_length(bytes));
    tail.length = tail.more ? from + end : from + bytes.size();
    tail.text = text::decode_lossy(std::string_view(bytes).substr(start, end - start));
  } catch (const Error&) {
    // A log that cannot be read has nothing to follow yet.
  }
  return tail;
}

} // namespace ovrin::workspace
