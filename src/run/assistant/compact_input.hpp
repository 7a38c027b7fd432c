#pragma once
// A tool call's input written as the strict reader's document would write
// it, for the one-line summary `ovrin transcript` shows of each call: read
// from the bytes the event scan found, without building a document, and
// only as far as the summary shows.

#include "run/assistant/event_scan.hpp"

#include <cstddef>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::run {

class CompactInput {
public:
  // `text::append_printable_one_line` of the compact JSON of `value` with its
  // members sorted by name, as the strict reader's document would be
  // written, when `value` is an object whose values are strings, true,
  // false, null or whole numbers: from `value`'s own text when it is
  // written so already, else folded as it is written and only as far as
  // the line shows. False otherwise, with `out` as it was.
  bool append_one_line(event_scan::Value value, std::string& out, std::size_t max_chars);

  // The same from the members the scan listed of `value` (`index` says
  // where they lie in `members`): the text is not read again.
  bool append_one_line(event_scan::Value value, const event_scan::InputIndex& index,
                       std::span<const event_scan::InputMember> members, std::string& out,
                       std::size_t max_chars);

private:
  // Appends the members gathered in `members_` in order of name.
  void append_gathered(event_scan::Value value, bool spaced, bool rewritten, std::string& out,
                       std::size_t max_chars);

  // The members of the object: its names as read (unescaped into
  // `flat_names_` when they hold an escape), its names and values as
  // written.
  struct FlatMember {
    std::string_view key, name, value;
  };
  std::vector<FlatMember> members_;
  std::deque<std::string> flat_names_;
  // What is written of the input and not yet folded into its line.
  std::string pending_;
};

} // namespace ovrin::run
