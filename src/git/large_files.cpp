/*
 * Lists the regular files over a size limit and keeps their index entries out of the way while a
 * sweep looks at the checkout. The list comes from a walk already taken, or from the disk when
 * there is none. The constructor saves a copy of each matching entry before removing it, and those
 * copies serve both `put_back` and the decision in `left_out`.
 */
#include "git/large_files.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <sys/stat.h>
#include <system_error>

namespace ovrin::git {

namespace {

// Every regular file under `top` over `limit`, read from the directories
// themselves: for a checkout whose walk could not be taken.
std::vector<LargeFile> files_over_on_disk(const fs::path& top, std::uint64_t limit) {
  std::vector<LargeFile> found;
  std::error_code ec;
  // Links are never followed: a link to a directory elsewhere is no file of
  // the checkout.
  fs::recursive_directory_iterator it(top, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::path relative = it->path().lexically_relative(top);
    // Only a `.git` at the top is passed over; recursion has to be disabled before the next
    // increment, which would otherwise descend into it.
    if (it.depth() == 0 && relative == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A file of exactly `limit` bytes is not listed: with a limit of 100, size 100 passes and 101
    // is found.
    if (static_cast<std::uint64_t>(st.st_size) > limit)
      found.push_back({relative.generic_string(), static_cast<std::uint64_t>(st.st_size)});
  }
  std::sort(found.begin(), found.end(),
            [](const LargeFile& a, const LargeFile& b) { return a.path < b.path; });
  return found;
}

// The size of the blob `id`, read from its header alone; nullopt when it
// cannot be read.
std::optional<std::uint64_t> blob_size(git_repository& repo, const git_oid& id) {
  git_odb* raw = nullptr;
  if (git_repository_odb(&raw, &repo) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  const Odb odb(raw);
  std::size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  if (git_odb_read_header(&size, &type, odb.get(), &id) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  return size;
}

} // namespace

std::vector<LargeFile> files_over(const fs::path& top, const CheckoutWalk* walk,
                                  std::uint64_t limit) {
  if (walk == nullptr) return files_over_on_disk(top, limit);
  std::vector<LargeFile> found;
  for (const EntryState& entry : walk->entries)
    if (S_ISREG(entry.mode) && static_cast<std::uint64_t>(entry.size) > limit &&
        !entry.path.starts_with(".git/"))
      found.push_back({entry.path, static_cast<std::uint64_t>(entry.size)});
  return found;
}

LargeFilesSetAside::LargeFilesSetAside(git_repository& repo, git_index& index,
                                       std::vector<LargeFile> large)
    : large_(std::move(large)) {
  for (const LargeFile& file : large_) {
    paths_.insert(file.path);
    const git_index_entry* entry = git_index_get_bypath(&index, file.path.c_str(), 0);
    if (entry == nullptr) continue;
    TakenOut taken{file.path, *entry, true};
    // The copied struct still points at the path string owned by the index, which the removal
    // below frees; `taken.path` keeps the text instead.
    taken.entry.path = nullptr;
    // A submodule entry's id names a commit, not a blob, so it keeps the initial `true`. An
    // unreadable blob gives nullopt, which differs from every size and also counts as changed.
    if (entry->mode != GIT_FILEMODE_COMMIT)
      taken.size_changed = blob_size(repo, entry->id) != file.size;
    taken_out_.push_back(std::move(taken));
    check(git_index_remove(&index, file.path.c_str(), 0));
  }
}

bool LargeFilesSetAside::holds(std::string_view path) const {
  return paths_.find(path) != paths_.end();
}

void LargeFilesSetAside::put_back(git_index& index) const {
  for (const TakenOut& taken : taken_out_) {
    // The saved entry has no path, so a copy is pointed at the stored string for the length of the
    // call.
    git_index_entry entry = taken.entry;
    entry.path = taken.path.c_str();
    check(git_index_add(&index, &entry));
  }
}

std::vector<LeftOutFile>
LargeFilesSetAside::left_out(const std::vector<std::string>& reported) const {
  std::vector<LeftOutFile> out;
  for (const LargeFile& file : large_) {
    const auto taken = std::find_if(taken_out_.begin(), taken_out_.end(),
                                    [&](const TakenOut& t) { return t.path == file.path; });
    // Status sees a taken-out path as untracked too, so being reported counts only for files that
    // had no index entry.
    const bool untracked_and_shown =
        taken == taken_out_.end() &&
        std::find(reported.begin(), reported.end(), file.path) != reported.end();
    const bool tracked_and_changed = taken != taken_out_.end() && taken->size_changed;
    // Paths are compared as raw bytes above and decoded only for the result.
    if (untracked_and_shown || tracked_and_changed)
      out.push_back({text::decode_lossy(file.path), file.size});
  }
  return out;
}

} // namespace ovrin::git
