#pragma once
// Trailers of a commit message ("Key: value" lines closing the message), as
// the per-run commit-msg hook writes them: how `transcript` finds the run
// that made a commit from its `Ovrin-Run:` line.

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

} // namespace ovrin::git
