#include "git/held_work_tree.hpp"

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/text.hpp"
#include "git/large_files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <optional>
#include <unistd.h>
#include <vector>

namespace ovrin::git {

namespace {

// The components of `path`; nullopt when one is empty, climbs out (".",
// ".."), or names a git directory, which git never records as content.
std::optional<std::vector<std::string>> components_of(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, slash - start);
    if (part.empty() || part == "." || part == ".." || text::to_lower_ascii(part) == ".git")
      return std::nullopt;
    parts.emplace_back(part);
    start = slash + 1;
  }
  return parts;
}

bool not_there(int err) {
  return err == ENOENT || err == ENOTDIR || err == ELOOP;
}

// The directory holding the last of `parts`, each directory above it
// opened from `top` without following a link, kept on `device` and passing
// `vouched`; an empty descriptor, with the kind the entry reads as, when one
// is missing, a link, not a directory, elsewhere or not vouched for.
std::pair<fd::UniqueFd, HeldEntry::Kind> open_parent(int top, const std::vector<std::string>& parts,
                                                     dev_t device, const DirectoryCheck& vouched) {
  fd::UniqueFd current(::dup(top));
  if (current.get() < 0) throw os_error(errno);
  std::string path;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next =
        ::openat(current.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && not_there(errno)) return {fd::UniqueFd(), HeldEntry::Kind::absent};
    if (next < 0) throw os_error(errno);
    current = fd::UniqueFd(next);
    struct stat st {};
    if (::fstat(current.get(), &st) != 0) throw os_error(errno);
    if (st.st_dev != device) return {fd::UniqueFd(), HeldEntry::Kind::absent};
    path.append(i == 0 ? "" : "/").append(parts[i]);
    if (vouched && !vouched(path, st)) return {fd::UniqueFd(), HeldEntry::Kind::unvouched};
  }
  return {std::move(current), HeldEntry::Kind::absent};
}

std::string link_target(int dir, const std::string& name, off_t size) {
  std::string target(static_cast<std::size_t>(std::max<off_t>(size, 0)) + 1, '\0');
  for (;;) {
    const ssize_t got = ::readlinkat(dir, name.c_str(), target.data(), target.size());
    if (got < 0) throw os_error(errno);
    if (static_cast<std::size_t>(got) < target.size()) {
      target.resize(static_cast<std::size_t>(got));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// Reads the open regular file whole, unless it holds more than `limit`
// bytes (it may have grown since its size was taken).
std::optional<std::string> read_at_most(int file, std::size_t expected, std::uint64_t limit) {
  std::string bytes(expected + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (filled > limit) return std::nullopt;
      bytes.resize(bytes.size() * 2);
    }
    const ssize_t got = ::read(file, bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw os_error(errno);
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > limit) return std::nullopt;
  bytes.resize(filled);
  return bytes;
}

// The entry `name` in `dir` as it is now; nullopt when it changed kind
// between the look and the open, so the caller looks again.
std::optional<HeldEntry> look_at(int dir, const std::string& name, std::uint64_t limit) {
  HeldEntry held;
  if (::fstatat(dir, name.c_str(), &held.st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (not_there(errno)) return held;
    throw os_error(errno);
  }
  if (S_ISLNK(held.st.st_mode)) {
    try {
      held.content = link_target(dir, name, held.st.st_size);
    } catch (const Error& e) {
      if (e.os_code() == EINVAL || e.os_code() == ENOENT) return std::nullopt;
      throw;
    }
    held.kind = HeldEntry::Kind::link;
    return held;
  }
  if (!S_ISREG(held.st.st_mode)) {
    held.kind = HeldEntry::Kind::other;
    return held;
  }
  if (static_cast<std::uint64_t>(held.st.st_size) > limit) {
    held.kind = HeldEntry::Kind::too_large;
    return held;
  }
  // Non-blocking, so a FIFO put in its place meanwhile holds nothing up;
  // the descriptor's own status says what was opened.
  const int raw =
      ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (raw < 0 && (errno == ELOOP || errno == ENOENT)) return std::nullopt;
  if (raw < 0) throw os_error(errno);
  const fd::UniqueFd file(raw);
  if (::fstat(file.get(), &held.st) != 0) throw os_error(errno);
  if (!S_ISREG(held.st.st_mode)) {
    held.kind = HeldEntry::Kind::other;
    return held;
  }
  std::optional<std::string> bytes =
      read_at_most(file.get(), static_cast<std::size_t>(held.st.st_size), limit);
  if (!bytes) {
    held.kind = HeldEntry::Kind::too_large;
    return held;
  }
  held.kind = HeldEntry::Kind::file;
  held.content = std::move(*bytes);
  return held;
}

// The blob `held` makes at `path`: a file through the repository's clean
// filters, a link's target as it is.
git_oid blob_of(git_repository& repo, const std::string& path, const HeldEntry& held) {
  git_oid id;
  if (held.kind == HeldEntry::Kind::file) {
    git_filter_list* raw = nullptr;
    check(git_filter_list_load(&raw, &repo, nullptr, path.c_str(), GIT_FILTER_TO_ODB,
                               GIT_FILTER_DEFAULT));
    const Owned<git_filter_list, git_filter_list_free> filters(raw);
    if (filters) {
      Buf clean;
      check(git_filter_list_apply_to_buffer(clean.out(), filters.get(), held.content.data(),
                                            held.content.size()));
      check(git_blob_create_from_buffer(&id, &repo, clean->ptr, clean->size));
      return id;
    }
  }
  check(git_blob_create_from_buffer(&id, &repo, held.content.data(), held.content.size()));
  return id;
}

std::uint32_t mode_of(const HeldEntry& held) {
  if (held.kind == HeldEntry::Kind::link) return GIT_FILEMODE_LINK;
  return (held.st.st_mode & S_IXUSR) != 0 ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
}

// The status data libgit2 keeps for an entry, from what was read.
void put_status(git_index_entry& entry, const struct stat& st) {
  entry.ctime.seconds = static_cast<std::int32_t>(st.st_ctim.tv_sec);
  entry.ctime.nanoseconds = static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
  entry.mtime.seconds = static_cast<std::int32_t>(st.st_mtim.tv_sec);
  entry.mtime.nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  entry.dev = static_cast<std::uint32_t>(st.st_dev);
  entry.ino = static_cast<std::uint32_t>(st.st_ino);
  entry.uid = st.st_uid;
  entry.gid = st.st_gid;
  entry.file_size = static_cast<std::uint32_t>(st.st_size);
}

bool is_conflicted(git_index& index, const std::string& path) {
  for (const int stage : {1, 2, 3})
    if (git_index_get_bypath(&index, path.c_str(), stage) != nullptr) return true;
  return false;
}

} // namespace

HeldEntry read_held_entry(int top, std::string_view path, std::uint64_t limit,
                          const DirectoryCheck& vouched) {
  const std::optional<std::vector<std::string>> parts = components_of(path);
  if (!parts) return {};
  struct stat top_st {};
  if (::fstat(top, &top_st) != 0) throw os_error(errno);
  const auto [parent, kind] = open_parent(top, *parts, top_st.st_dev, vouched);
  if (parent.get() < 0) {
    HeldEntry held;
    held.kind = kind;
    return held;
  }
  // An entry that keeps changing kind under the look is being played with:
  // a few looks, then the read fails rather than guess.
  for (int attempt = 0; attempt < 3; ++attempt)
    if (std::optional<HeldEntry> held = look_at(parent.get(), parts->back(), limit)) return *held;
  throw Error("the file kept changing while it was read");
}

HeldEntry HeldWorkTree::read(std::string_view path, std::uint64_t limit) {
  const auto found_by_walk = [this](std::string_view dir, const struct stat& st) {
    if (walk_ == nullptr) return true;
    const EntryState* seen = find_entry(*walk_, dir);
    if (seen == nullptr || !S_ISDIR(seen->mode) || seen->device != st.st_dev ||
        seen->inode != st.st_ino)
      return false;
    read_through_.emplace(dir);
    return true;
  };
  return read_held_entry(top_, path, limit, found_by_walk);
}

void HeldWorkTree::check_unmoved() const {
  for (const std::string& dir : read_through_) {
    const EntryState* seen = find_entry(*walk_, dir);
    const HeldEntry now = read_held_entry(top_, dir, 0);
    if (now.kind != HeldEntry::Kind::other || !S_ISDIR(now.st.st_mode) ||
        now.st.st_dev != seen->device || now.st.st_ino != seen->inode)
      throw Error(fmt::format("the work checkout changed while it was swept — `{}` is not the "
                              "directory it was",
                              text::decode_lossy(dir)));
  }
}

Staged stage_from_held_tree(git_repository& repo, git_index& index, HeldWorkTree& tree,
                            const std::string& path) {
  HeldEntry held;
  try {
    held = tree.read(path, largest_swept_file_bytes);
  } catch (const Error& e) {
    throw Error(
        fmt::format("Failed to perform IO for object creation for '{}'", text::decode_lossy(path)),
        e);
  }
  if (held.kind == HeldEntry::Kind::too_large || held.kind == HeldEntry::Kind::unvouched)
    return Staged::left_alone;

  std::optional<std::pair<std::uint32_t, git_oid>> before;
  if (const git_index_entry* entry = git_index_get_bypath(&index, path.c_str(), 0))
    before.emplace(entry->mode, entry->id);
  const bool conflicted = is_conflicted(index, path);
  if (held.kind == HeldEntry::Kind::absent || held.kind == HeldEntry::Kind::other) {
    if (!before && !conflicted) return Staged::unchanged;
    check(git_index_remove_bypath(&index, path.c_str()));
    return Staged::changed;
  }

  git_index_entry entry{};
  entry.id = blob_of(repo, path, held);
  entry.mode = mode_of(held);
  if (!conflicted && before && before->first == entry.mode &&
      git_oid_equal(&before->second, &entry.id))
    return Staged::unchanged;
  if (conflicted) check(git_index_conflict_remove(&index, path.c_str()));
  put_status(entry, held.st);
  entry.path = path.c_str();
  check(git_index_add(&index, &entry));
  return Staged::changed;
}

} // namespace ovrin::git
