/*
 * Walks a piece from just past its first line feed, scanning line after line into one shared event
 * and noting for each where its blocks begin there. It stops at the piece's end, at an unfinished
 * line or once the room is used up, leaving `rest` at the first line not taken.
 */
#include "run/assistant/scanned_piece.hpp"

#include <cstring>

namespace ovrin::run {

namespace {

// A transcript's usual lines, one or a few hundred bytes with a block or
// two each, need up to a few times the room of their bytes.
constexpr std::size_t kRoomPerByte = 4;

} // namespace

LineEnd read_through(event_scan::Scanner& scanner, const char* from, const char* to,
                     event_scan::Event& event, bool adding) {
  const char* end =
      adding ? scanner.scan_line_adding(from, to, event) : scanner.scan_line(from, to, event);
  if (end != nullptr) return {end, true};
  // A null from the scan means either refused or unfinished; only this search tells which.
  end = static_cast<const char*>(std::memchr(from, '\n', static_cast<std::size_t>(to - from)));
  return {end, false};
}

void ScannedPiece::scan(std::string_view piece) {
  lines.clear();
  gathered_.blocks.clear();
  gathered_.input_members.clear();
  const char* const last = piece.data() + piece.size();
  first_feed = static_cast<const char*>(std::memchr(piece.data(), '\n', piece.size()));
  rest = first_feed == nullptr ? last : first_feed + 1;
  const std::size_t budget = kRoomPerByte * piece.size();
  // Tested before each line, so a 1000-byte piece may pass its 4000 bytes by one line's worth.
  while (rest != last && room_used() < budget) {
    const std::size_t first_block = gathered_.blocks.size();
    const LineEnd end = read_through(scanner_, rest, last, gathered_, true);
    if (end.at == nullptr) return;
    // Copies just the top members, which the next scan overwrites.
    lines.push_back(
        {rest, end.at, end.read, gathered_, first_block, gathered_.blocks.size() - first_block});
    rest = end.at + 1;
  }
}

std::size_t ScannedPiece::room_used() const {
  return lines.size() * sizeof(ScannedLine) + gathered_.blocks.size() * sizeof(event_scan::Block) +
         gathered_.input_members.size() * sizeof(event_scan::InputMember);
}

} // namespace ovrin::run
