#pragma once
// A run's `transcript.jsonl` read back as a readable account of what the
// model said and did, turn by turn: for each turn its header with the cost,
// the person's text ("› "), the model's prose, each tool call ("  ⏺ ") with
// the first line of each failed result ("    ✗ "; results that did not fail
// are left out), and the turn's final text ("⇒ "). A transcript that has a
// line which cannot be read (the cut last line of a run that was killed, a
// line that is not JSON) ends with the mid-line notice.
//
// Transcripts grow to hundreds of megabytes, mostly tool output that is
// never shown, so they are read in pieces and each turn is rendered as soon
// as nothing can change it any more: a tool result may still answer a call
// of the turn before, so a turn goes out once the next one has closed. What
// is held at any time is two turns' tool calls, a bounded part of their
// texts (the rest is read again from the file when shown) and one line; a
// line longer than the cap is passed over as unreadable instead of being
// gathered.
//
// Everything quoted from the transcript is made safe for a terminal first
// (`text::printable`): invalid UTF-8 shows as U+FFFD and control characters
// as escapes, the line feeds of prose and final texts excepted.

#include "workspace/model_usage.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace ovrin::run {

// The longest line read; a longer one counts as unreadable.
using workspace::transcript_line_cap;

inline constexpr std::string_view transcript_cut_notice =
    "(the transcript ends mid-line — the run was killed)\n";

// The rendering of a whole transcript held in memory; the empty text for an
// empty one.
std::string format_transcript(std::string_view transcript,
                              std::size_t line_cap = transcript_line_cap);

// The threads worth reading and scanning a transcript's lines on beside the
// rendering: none on a single processor, at most three.
std::size_t spare_scanning_threads();

// How `render_transcript` reads.
struct TranscriptReading {
  // The longest line read; a longer one counts as unreadable.
  std::size_t line_cap = transcript_line_cap;
  // The file is read ahead in reads of this size.
  std::size_t read_size = 64 * 1024;
  // The file is read and the lines of each read scanned ahead on this many
  // more threads; with none it is read ahead on a thread of its own and the
  // lines are scanned as they are taken.
  std::size_t scanning_threads = spare_scanning_threads();
  // The most of one turn's text from the person, or from the model, held in
  // memory. A turn can hold hours of prose; past this its text is read
  // again from the file when the turn is shown, a paragraph at a time, so
  // what is held does not grow with a turn.
  std::size_t held_text = std::size_t{1} << 20;
  // Called after each read is taken, on the calling thread; what it throws
  // ends the reading. The command asks there whether anyone still reads its
  // output, which a turn being read for long gives no write to find out.
  std::function<void()> after_piece;
};

// Reads the open transcript `fd`, a regular file, to its end and hands the
// rendering to `sink` in pieces of whole turns, about 64 KiB each (a long
// turn, or a long text, makes more of them), so the person sees a long
// transcript start at once. Throws the operating system's error when a read
// fails; what was rendered before it has been handed on.
void render_transcript(int fd, const std::function<void(std::string_view)>& sink,
                       const TranscriptReading& reading = {});

} // namespace ovrin::run
