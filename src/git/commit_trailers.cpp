/*
 * Reads trailers out of commit messages and finds which published range contains a commit. Both
 * public lookups open the repository and resolve the revision through `commit_named`; one then
 * passes the decoded message to `trailer_values`, the other tries the ranges in turn with
 * `range_holds`. A revision that names no commit ends either lookup with nullopt.
 */
#include "git/commit_trailers.hpp"

#include "base/text.hpp"
#include "git/libgit.hpp"
#include "git/repository.hpp"

namespace ovrin::git {

namespace {

bool starts_with_space(std::string_view line) {
  if (line.empty()) return false;
  const text::Decoded first = text::decode_at(line, 0);
  return first.valid && text::is_unicode_space(first.code_point);
}

// Steps by whole decoded characters, so Unicode spaces count as well as ASCII ones; an invalid
// sequence is passed over as not a space.
bool holds_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const text::Decoded d = text::decode_at(s, i);
    if (d.valid && text::is_unicode_space(d.code_point)) return true;
    i += d.length;
  }
  return false;
}

// The commit `revision` names; nullopt when there is no such commit.
std::optional<Commit> commit_named(git_repository& repo, const std::string& revision) {
  if (revision.find('\0') != std::string::npos) return std::nullopt;
  git_object* raw = nullptr;
  if (git_revparse_single(&raw, &repo, revision.c_str()) != 0) return std::nullopt;
  const Object named(raw);
  git_object* peeled_raw = nullptr;
  // Peeling follows a tag to its commit and fails for a tree or blob, which ends in nullopt.
  if (git_object_peel(&peeled_raw, named.get(), GIT_OBJECT_COMMIT) != 0) return std::nullopt;
  const Object peeled(peeled_raw);
  git_commit* commit_raw = nullptr;
  if (git_commit_lookup(&commit_raw, &repo, git_object_id(peeled.get())) != 0) return std::nullopt;
  return Commit(commit_raw);
}

// The message of the commit `revision` names, decoded lossily; nullopt when
// there is no such commit.
std::optional<std::string> commit_message(git_repository& repo, const std::string& revision) {
  const std::optional<Commit> commit = commit_named(repo, revision);
  if (!commit) return std::nullopt;
  const char* message = git_commit_message(commit->get());
  return text::decode_lossy(message ? message : "");
}

// Whether `wanted` is among the first `count` commits of a walk back from
// `tip`, newest first; false when `tip` is not in `repo`.
bool range_holds(git_repository& repo, const PublishedRange& range, const git_oid& wanted) {
  git_oid tip;
  if (git_oid_fromstrn(&tip, range.tip.data(), range.tip.size()) != 0) return false;
  // Checked before the walk, so the tip matches even when `commits` is 0.
  if (git_oid_equal(&tip, &wanted)) return true;
  git_revwalk* raw = nullptr;
  if (git_revwalk_new(&raw, &repo) != 0) return false;
  const Revwalk walk(raw);
  git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME);
  // The push fails when the repository lacks the tip, so such a range holds nothing.
  if (git_revwalk_push(walk.get(), &tip) != 0) return false;
  git_oid id;
  // The tip counts as the first commit: on a straight history, `commits` 3 covers the tip, its
  // parent and its grandparent. A walk that fails stops the loop just as the end of history does.
  for (std::uint32_t seen = 0; seen < range.commits && git_revwalk_next(&id, walk.get()) == 0;
       ++seen)
    if (git_oid_equal(&id, &wanted)) return true;
  return false;
}

} // namespace

std::vector<std::string> trailer_values(std::string_view message, std::string_view key) {
  // Trimming comes first, since otherwise blank lines at the end would be taken for the break
  // before the last paragraph.
  message = text::trim_end(message);
  const std::size_t paragraph = message.rfind("\n\n");
  if (paragraph == std::string_view::npos) return {};
  std::vector<std::string> values;
  for (std::string_view line : text::split_lines(message.substr(paragraph + 2))) {
    // Tested before the colon, so a continuation without one does not discard the block; its text
    // is not added to the value.
    if (starts_with_space(line)) continue;
    const std::size_t colon = line.find(':');
    // Drops values already collected too: "Fix\n\nKey: 7\nsee below" gives nothing for "Key",
    // while without its last line it gives "7".
    if (colon == std::string_view::npos) return {};
    const std::string_view name = line.substr(0, colon);
    if (holds_space(name)) return {};
    // Only the first colon splits the line, so "Key: a:b" gives "a:b"; a repeated key adds one
    // value per line.
    if (text::equals_ignore_ascii_case(name, key))
      values.emplace_back(text::trim(line.substr(colon + 1)));
  }
  return values;
}

std::optional<std::vector<std::string>> commit_trailer_values(fs::path path, std::string revision,
                                                              std::string key) {
  return run_git_operation([&]() -> std::optional<std::vector<std::string>> {
    const Repository repo = open_repository(path);
    const std::optional<std::string> message = commit_message(*repo, revision);
    // nullopt means no such commit; a commit without the trailer gives an empty vector.
    if (!message) return std::nullopt;
    return trailer_values(*message, key);
  });
}

std::optional<std::size_t> publishing_range(fs::path path, std::string revision,
                                            std::vector<PublishedRange> ranges) {
  return run_git_operation([&]() -> std::optional<std::size_t> {
    const Repository repo = open_repository(path);
    const std::optional<Commit> commit = commit_named(*repo, revision);
    if (!commit) return std::nullopt;
    const git_oid wanted = *git_commit_id(commit->get());
    // Ranges may overlap, and the earliest in the list wins, so the caller's order decides.
    for (std::size_t i = 0; i < ranges.size(); ++i)
      if (range_holds(*repo, ranges[i], wanted)) return i;
    return std::nullopt;
  });
}

} // namespace ovrin::git
