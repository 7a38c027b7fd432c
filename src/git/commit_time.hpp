#pragma once
// When a commit was written, as its author recorded it: the daemon's
// review-debt reminder tells how long a waiting branch's tip has waited.

#include "git/libgit.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ovrin::git {

// The author time of the commit `revision` names, as RFC 3339 in the
// author's own offset: "2024-05-06T07:08:09+02:00", whole seconds, a zero
// offset as "+00:00", never "Z". The raw `author` header is read, because
// libgit2's signature parser quietly turns an offset of a day or more into
// +00:00, which would move the instant. Nothing when the revision does not
// name a commit, the header is missing or does not parse, the offset is a
// whole day or more, or the local date falls outside the years 0000-9999.
// Of `repo`; or of the repository at `path`, which fails only when it cannot
// be opened.
std::optional<std::string> commit_time(git_repository& repo, const std::string& revision);
std::optional<std::string> commit_time(std::filesystem::path path, std::string revision);

// The author line's time ("{seconds} {±HHMM}" at its end) as that text;
// nothing under the same rules. Exposed for tests.
std::optional<std::string> author_time_text(std::string_view author_line);

} // namespace ovrin::git
