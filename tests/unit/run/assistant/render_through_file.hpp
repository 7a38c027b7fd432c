#pragma once
// The transcript rendered as `ovrin transcript` reads it: from a file
// descriptor, in pieces, not from a string in memory. The pieces are small,
// so that a transcript of a few hundred kilobytes has lines, long texts and
// deep values cut at many places.

#include "run/assistant/transcript.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace ovrin::run {

inline std::string render_through_file(const std::string& transcript, std::size_t line_cap,
                                       std::size_t read_size = 64 * 1024,
                                       std::size_t scanning_threads = spare_scanning_threads(),
                                       std::size_t held_text = TranscriptReading().held_text) {
  testing::TempDir dir;
  const auto path = dir / "transcript.jsonl";
  testing::write_text(path, transcript);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string rendered;
  TranscriptReading reading;
  reading.line_cap = line_cap;
  reading.read_size = read_size;
  reading.scanning_threads = scanning_threads;
  reading.held_text = held_text;
  render_transcript(
      fd, [&](std::string_view piece) { rendered += piece; }, reading);
  ::close(fd);
  return rendered;
}

} // namespace ovrin::run
