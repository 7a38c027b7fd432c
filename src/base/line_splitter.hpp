#pragma once
// Cuts bytes that arrive in pieces of any size (a file read a piece at a
// time) into lines, for readers of files whose lines are not ours to bound:
// a transcript holds whatever the assistant printed. At most `cap` bytes of
// a line whose end has not arrived are held; a longer line is dropped as it
// arrives and handed on as too long, so memory never grows with a line.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ovrin::text {

class LineSplitter {
public:
  explicit LineSplitter(std::size_t cap) : cap_(cap) {}

  // Calls `take(line)` for every line that `bytes` completes, in order:
  // the line without its '\n', or nullopt for one longer than the cap. A
  // line that lies whole inside `bytes` is handed on where it lies.
  template <class Take> void feed(std::string_view bytes, Take&& take) {
    while (!bytes.empty()) {
      const std::size_t end = bytes.find('\n');
      if (end == std::string_view::npos) {
        hold(bytes);
        return;
      }
      const std::string_view piece = bytes.substr(0, end);
      bytes.remove_prefix(end + 1);
      if (held_.empty() && !dropping_) {
        take(piece.size() <= cap_ ? std::optional<std::string_view>(piece) : std::nullopt);
        continue;
      }
      hold(piece);
      take(dropping_ ? std::nullopt : std::optional<std::string_view>(held_));
      held_.clear();
      dropping_ = false;
    }
  }

  // True while the start of a line is held (or being dropped) until its end
  // comes.
  bool holding() const { return dropping_ || !held_.empty(); }

  // Once every piece has come: hands on the rest after the last '\n' the way
  // `feed` hands on a line, when there is any.
  template <class Take> void finish(Take&& take) {
    if (dropping_) {
      take(std::optional<std::string_view>());
    } else if (!held_.empty()) {
      take(std::optional<std::string_view>(held_));
    }
    held_.clear();
    dropping_ = false;
  }

private:
  void hold(std::string_view part) {
    if (dropping_) return;
    if (part.size() > cap_ - held_.size()) {
      held_.clear();
      dropping_ = true;
      return;
    }
    held_ += part;
  }

  std::size_t cap_;
  std::string held_;      // the start of a line whose end has not arrived
  bool dropping_ = false; // inside a line longer than the cap
};

} // namespace ovrin::text
