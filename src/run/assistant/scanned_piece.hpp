#pragma once
// The lines of one piece of a transcript, scanned ahead of the rendering on
// another thread: where each lies and what the scan found of it, as the
// rendering would have read it in place.

#include "run/assistant/event_scan.hpp"

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace ovrin::run {

// Where a line read in place ends: its line feed, and whether the scan
// accepted what comes before it; `at` is null when the buffer ends first.
struct LineEnd {
  const char* at;
  bool read;
};

// Scans the line at `from` in a buffer that ends at `to` into `event` (its
// blocks added after those `event` lists already when `adding`), and finds
// its end even when the scan refuses it.
LineEnd read_through(event_scan::Scanner& scanner, const char* from, const char* to,
                     event_scan::Event& event, bool adding = false);

// One line read ahead: where it lies and, when the scan accepted it, what
// was found of it, its blocks kept in the piece's list.
struct ScannedLine {
  const char* start;
  const char* end; // its line feed
  bool read;
  event_scan::TopMembers members;
  std::size_t first_block;
  std::size_t block_count;
};

// What the reading ahead made of one piece: the whole lines after its first
// line feed, each as the rendering would have read it. The lists keep their
// room from piece to piece, so a piece costs no allocation once the first
// few have been read. Their size is bounded by the piece's, so a piece of
// many tiny lines does not make them grow without end: past that the lines
// are left to the rendering to read. The pieces of a ring lie side by side
// and are scanned on different processors at once, each writing its
// scanner's state at every token: each starts on a cache line (and the line
// after it) of its own, so no two processors write one line.
class alignas(128) ScannedPiece {
public:
  const char* first_feed = nullptr; // null when the piece holds no line feed
  const char* rest = nullptr;       // where the lines not read ahead start
  std::vector<ScannedLine> lines;

  void scan(std::string_view piece);

  std::span<const event_scan::Block> blocks_of(const ScannedLine& line) const {
    return std::span(gathered_.blocks).subspan(line.first_block, line.block_count);
  }
  // The members listed of the inputs of the piece's blocks.
  std::span<const event_scan::InputMember> input_members() const { return gathered_.input_members; }

private:
  std::size_t room_used() const;

  event_scan::Scanner scanner_;
  // The blocks and input members of every line read ahead, in order; the
  // top members are those of the line read last.
  event_scan::Event gathered_;
};

} // namespace ovrin::run
