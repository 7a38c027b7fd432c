#pragma once
// Which run made a commit, as `transcript` finds it: from the trailers of its
// message ("Key: value" lines closing the message), as the per-run commit-msg
// hook writes them (its `Ovrin-Run:` line), or, for a commit made without
// the hook, from what the runs' records say they published.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::git {

namespace fs = std::filesystem;

// The values of the trailer `key` in `message`, in the order of their lines,
// each trimmed. The trailer block is the last paragraph (after the last
// "\n\n") of the message with its trailing white space trimmed; a message of
// one paragraph has none. Keys compare with ASCII letters folded to one
// case. Lines starting with white space continue a trailer and are passed
// over; a line without ':' or a key holding white space means the paragraph
// is prose, not trailers, and gives no values at all.
std::vector<std::string> trailer_values(std::string_view message, std::string_view key);

// `trailer_values` of the message of the commit `revision` names in the
// repository found from `path` (an annotated tag counts as the commit it
// tags). nullopt when the revision does not resolve or names no commit. Only
// opening the repository fails, with libgit2's error.
std::optional<std::vector<std::string>> commit_trailer_values(fs::path path, std::string revision,
                                                              std::string key);

// A run's publish as its record says: the commit it set its branch to and
// how many commits of its own were on it.
struct PublishedRange {
  std::string tip; // 40 hexadecimal digits
  std::uint32_t commits = 0;
};

// Which of `ranges` holds the commit `revision` names in the repository
// found from `path` (an annotated tag counts as the commit it tags): the
// index of the first whose tip is that commit, or has it among its first
// `commits` commits walking back from the tip, newest first. A run's
// commits lie on its branch above where it started, so these are the ones it
// made. nullopt when none does, or the revision names no commit; a tip that
// is not in the repository holds nothing. Only opening the repository fails,
// with libgit2's error.
std::optional<std::size_t> publishing_range(fs::path path, std::string revision,
                                            std::vector<PublishedRange> ranges);

} // namespace ovrin::git
