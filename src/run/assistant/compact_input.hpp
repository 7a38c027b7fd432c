#pragma once
// A tool call's input written as the strict reader's document would write
// it, for the one-line summary `ovrin transcript` shows of each call: read
// from the bytes the event scan found, without building a document, and
// only as far as the summary shows.

#include "run/assistant/event_scan.hpp"

#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::run {

class CompactInput {
public:
  // The compact JSON of `value` with its members sorted by name, as the
  // strict reader's document would be written, when `value` is an object
  // whose values are strings, true, false, null or whole numbers:
  // `value`'s own text when it is written so already, else written into
  // `room`, which then ends once `shown` printable ASCII characters are
  // written: a one-line summary of fewer than `shown` characters reads that
  // head as it would the whole. Nothing otherwise, and `room` unspecified.
  std::optional<std::string_view> write(event_scan::Value value, std::string& room,
                                        std::size_t shown);

  // The same from the members the scan listed of `value` (`index` says
  // where they lie in `members`): the text is not read again.
  std::optional<std::string_view> write(event_scan::Value value,
                                        const event_scan::InputIndex& index,
                                        std::span<const event_scan::InputMember> members,
                                        std::string& room, std::size_t shown);

private:
  // Writes the members gathered in `members_` in order of name.
  std::optional<std::string_view> write_gathered(event_scan::Value value, bool spaced,
                                                 bool rewritten, std::string& room,
                                                 std::size_t shown);

  // The members of the object: its names as read (unescaped into
  // `flat_names_` when they hold an escape), its names and values as
  // written.
  struct FlatMember {
    std::string_view key, name, value;
  };
  std::vector<FlatMember> members_;
  std::deque<std::string> flat_names_;
};

} // namespace ovrin::run
