#include "git/written_index.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "git/pinned_stores.hpp"

#include <cstring>
#include <string_view>
#include <sys/stat.h>

namespace ovrin::git {

namespace {

// The mode git gives a file of the working tree as lstat shows it; 0 for
// anything git would not record as a file.
std::uint32_t git_mode_of(mode_t mode) {
  if (S_ISLNK(mode)) return GIT_FILEMODE_LINK;
  if (!S_ISREG(mode)) return 0;
  return (mode & S_IXUSR) != 0 ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
}

bool in_git_dir(std::string_view path) {
  return path == ".git" || path.starts_with(".git/");
}

// Every file of `written` is known with its blob, and as it stands it has
// the mode the index gives it. Both lists are in the index's order.
bool every_file_known(const WrittenIndex& written, const std::vector<KnownFile>& known) {
  if (known.size() != written.files.size()) return false;
  for (std::size_t i = 0; i < known.size(); ++i) {
    const IndexedFile& file = written.files[i];
    if (known[i].seen.path != file.path || !git_oid_equal(&known[i].blob, &file.blob) ||
        git_mode_of(known[i].seen.mode) != file.mode)
      return false;
  }
  return true;
}

// The index file now, read through the held git directory; nothing when it
// cannot be read so.
std::optional<std::string> index_file_now(git_repository& repo) {
  const std::shared_ptr<const PinnedGitDir> dir = held_dir_of(repo);
  if (!dir) return std::nullopt;
  try {
    return files::read_file_at(dir->fd(), "index");
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Whether some file of `written` lies below the directory `path`.
bool holds_files(const WrittenIndex& written, const std::string& path) {
  const std::string below = path + "/";
  const auto at = std::lower_bound(
      written.files.begin(), written.files.end(), below,
      [](const IndexedFile& file, const std::string& wanted) { return file.path < wanted; });
  return at != written.files.end() && at->path.starts_with(below);
}

// Whether the ignore rules as the status reads them ignore `path` (a
// directory when it ends in '/'); false when they cannot tell.
bool ignored(git_repository& repo, const std::string& path) {
  int answer = 0;
  if (git_ignore_path_is_ignored(&answer, &repo, path.c_str()) != 0) {
    git_error_clear();
    return false;
  }
  return answer != 0;
}

// Whether every entry of the walk outside the git directory that `written`
// does not hold as a file is one a status would not list: an ignored entry
// or one inside an ignored directory, or a directory (a status lists files,
// and judges those inside on their own). A link is judged by the status
// alone: libgit2 asks the ignore rules whether the path is a directory by
// following it, the status by the link itself.
bool only_ignored_beside(git_repository& repo, const WrittenIndex& written,
                         const CheckoutWalk& walk) {
  auto tracked = written.files.begin();
  std::string ignored_dir; // "dir/" while its entries go by
  for (const EntryState& entry : walk.entries) {
    const std::string& path = entry.path;
    if (in_git_dir(path)) continue;
    if (!ignored_dir.empty() && path.starts_with(ignored_dir)) continue;
    while (tracked != written.files.end() && tracked->path < path)
      ++tracked;
    // A tracked file: `every_file_known` vouched for it.
    if (tracked != written.files.end() && tracked->path == path) continue;
    // A repository nested in the checkout, which a status lists whole.
    if (text::file_name_of(path) == ".git") return false;
    if (S_ISDIR(entry.mode)) {
      if (!holds_files(written, path) && ignored(repo, path + "/")) ignored_dir = path + "/";
      continue;
    }
    if (!S_ISREG(entry.mode) || !ignored(repo, path)) return false;
  }
  return true;
}

} // namespace

std::optional<WrittenIndex> remember_written_index(git_index& index, std::string bytes,
                                                   const git_oid& head) {
  if ((git_index_caps(&index) & GIT_INDEX_CAPABILITY_IGNORE_CASE) != 0) return std::nullopt;
  WrittenIndex written{std::move(bytes), head, {}};
  const std::size_t count = git_index_entrycount(&index);
  written.files.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const git_index_entry* entry = git_index_get_byindex(&index, i);
    if (GIT_INDEX_ENTRY_STAGE(entry) != 0 || !is_file_kind(entry->mode)) return std::nullopt;
    written.files.push_back({entry->path, entry->mode, entry->id});
  }
  return written;
}

std::optional<std::string> index_file_as_read(git_repository& repo, git_index& index) {
  std::optional<std::string> bytes = index_file_now(repo);
  const git_oid* checksum = git_index_checksum(&index);
  if (!bytes || checksum == nullptr || bytes->size() < GIT_OID_RAWSZ) return std::nullopt;
  if (std::memcmp(bytes->data() + bytes->size() - GIT_OID_RAWSZ, checksum->id, GIT_OID_RAWSZ) != 0)
    return std::nullopt;
  return bytes;
}

bool status_would_find_nothing(git_repository& repo, const WrittenIndex& written,
                               const std::optional<git_oid>& head,
                               const std::vector<KnownFile>& known, const CheckoutWalk& walk) {
  if (!walk.complete || !head || !git_oid_equal(&*head, &written.head)) return false;
  if (!every_file_known(written, known)) return false;
  const std::optional<std::string> now = index_file_now(repo);
  if (!now || *now != written.bytes) return false;
  return only_ignored_beside(repo, written, walk);
}

} // namespace ovrin::git
