#include "git/tree_writer.hpp"

#include "base/error.hpp"
#include "base/fd.hpp"
#include "git/checkout_filters.hpp"
#include "git/pinned_stores.hpp"
#include "git/revisions.hpp"
#include "git/tree_paths.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ovrin::git {

namespace {

constexpr int kNewFile = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr int kDirectory = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// How the commit's files are to be written, decided once for the checkout.
struct WriteRules {
  bool filter = false;  // through git's checkout filters
  bool symlinks = true; // links as links
  git_oid commit{};     // whose attributes the filters read
  int top = -1;         // the tree's top, made before anything in it
};

// One path of the commit as the index will hold it: its tree entry and, when
// ovrin wrote it, what was written.
struct Written {
  std::string path;
  git_filemode_t mode;
  git_oid id;
  std::optional<struct stat> st;
};

Error cannot_write(const std::string& path, int err) {
  return Error(fmt::format("writing `{}`", path), os_error(err));
}

bool symlinks_enabled(git_repository& repo) {
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, &repo) != 0) {
    git_error_clear();
    return true;
  }
  const Config config(raw);
  int value = 1;
  if (git_config_get_bool(&value, config.get(), "core.symlinks") != 0) {
    git_error_clear();
    return true;
  }
  return value != 0;
}

// The bytes a blob is written as: its own, or its checkout filters' output.
template <class Take>
void with_blob_bytes(git_repository& repo, const WriteRules& rules, const git_oid& id,
                     const std::string& path, Take&& take) {
  git_blob* raw = nullptr;
  check(git_blob_lookup(&raw, &repo, &id));
  const Blob blob(raw);
  if (!rules.filter) {
    take(std::string_view(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                          static_cast<std::size_t>(git_blob_rawsize(blob.get()))));
    return;
  }
  git_blob_filter_options options{};
  check(git_blob_filter_options_init(&options, GIT_BLOB_FILTER_OPTIONS_VERSION));
  // The attributes of the commit being written, beside the files already
  // written: a `.gitattributes` still to come counts for the files before it.
  options.flags |= GIT_BLOB_FILTER_ATTRIBUTES_FROM_COMMIT;
  options.attr_commit_id = rules.commit;
  Buf filtered;
  check(git_blob_filter(filtered.out(), blob.get(), path.c_str(), &options));
  take(std::string_view(filtered->ptr, filtered->size));
}

// Refuses what another process put in the tree being written: ovrin makes
// every name of it in a directory it has just made itself.
Error put_there_by_another(const std::string& path) {
  return Error(fmt::format("the work checkout changed while it was written — `{}` was put there "
                           "by another process",
                           path));
}

// Creates the file `name` in `dir` with `bytes`; something already there was
// put by another process, and is refused.
struct stat create_file(int dir, const char* name, std::string_view bytes, mode_t mode,
                        const std::string& path) {
  const fd::UniqueFd file(::openat(dir, name, kNewFile, mode));
  if (file.get() < 0 && errno == EEXIST) throw put_there_by_another(path);
  if (file.get() < 0) throw cannot_write(path, errno);
  if (const int err = fd::write_all(file.get(), bytes)) throw cannot_write(path, err);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) throw cannot_write(path, errno);
  return st;
}

struct stat create_link(int dir, const char* name, const std::string& target,
                        const std::string& path) {
  if (::symlinkat(target.c_str(), dir, name) != 0) {
    if (errno == EEXIST) throw put_there_by_another(path);
    throw cannot_write(path, errno);
  }
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) throw cannot_write(path, errno);
  return st;
}

// The directory `name` in `dir`, made by ovrin and opened without following
// a link: a name already taken, or another directory moved in under it
// before it was opened (the person's own, by a racing process), is refused,
// never written into.
fd::UniqueFd make_directory(int dir, const char* name, const std::string& path, int top) {
  const int opened = fd::make_own_directory(dir, name, top);
  if (opened < 0 && (errno == EEXIST || errno == ELOOP || errno == ENOTDIR))
    throw put_there_by_another(path);
  if (opened < 0) throw cannot_write(path, errno);
  return fd::UniqueFd(opened);
}

void check_still_there(int parent, const char* name, int dir, const std::string& path) {
  struct stat held {};
  struct stat named {};
  if (::fstat(dir, &held) != 0 || ::fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino)
    throw Error(fmt::format("the work checkout changed while it was written — `{}` is not the "
                            "directory ovrin made",
                            path));
}

// The deepest a checkout goes, well past any real project:
// each level holds a descriptor and a frame while its files are written, and
// a tree nested beyond reason must be refused, not crash the run.
constexpr int kDeepestTree = 1024;

void write_tree(git_repository& repo, const WriteRules& rules, const git_tree& tree, int dir,
                const std::string& prefix, std::vector<Written>& written, int depth = 0) {
  if (depth > kDeepestTree)
    throw Error(fmt::format("the commit's tree is nested deeper than {} directories — not "
                            "checking it out",
                            kDeepestTree));
  const std::size_t count = git_tree_entrycount(&tree);
  for (std::size_t i = 0; i < count; ++i) {
    const git_tree_entry* entry = git_tree_entry_byindex(&tree, i);
    const char* name = git_tree_entry_name(entry);
    const std::string path = prefix + name;
    const git_filemode_t mode = git_tree_entry_filemode(entry);
    const git_oid& id = *git_tree_entry_id(entry);
    switch (mode) {
    case GIT_FILEMODE_TREE: {
      const fd::UniqueFd sub = make_directory(dir, name, path, rules.top);
      git_tree* raw = nullptr;
      check(git_tree_lookup(&raw, &repo, &id));
      const Tree subtree(raw);
      write_tree(repo, rules, *subtree, sub.get(), path + "/", written, depth + 1);
      check_still_there(dir, name, sub.get(), path);
      break;
    }
    case GIT_FILEMODE_COMMIT:
      // A submodule: its directory, empty, as git leaves one not set up.
      make_directory(dir, name, path, rules.top);
      written.push_back({path, mode, id, std::nullopt});
      break;
    case GIT_FILEMODE_LINK: {
      std::optional<struct stat> st;
      const WriteRules raw_bytes{false, rules.symlinks, rules.commit, rules.top};
      with_blob_bytes(repo, raw_bytes, id, path, [&](std::string_view target) {
        st = rules.symlinks ? create_link(dir, name, std::string(target), path)
                            : create_file(dir, name, target, 0644, path);
      });
      written.push_back({path, mode, id, st});
      break;
    }
    default: {
      std::optional<struct stat> st;
      const mode_t file_mode = mode == GIT_FILEMODE_BLOB_EXECUTABLE ? 0755 : 0644;
      with_blob_bytes(repo, rules, id, path, [&](std::string_view bytes) {
        st = create_file(dir, name, bytes, file_mode, path);
      });
      written.push_back({path, mode, id, st});
      break;
    }
    }
  }
}

git_index_entry index_entry(const Written& file) {
  git_index_entry entry{};
  entry.path = file.path.c_str();
  entry.mode = file.mode;
  entry.id = file.id;
  if (file.st) {
    const struct stat& st = *file.st;
    entry.ctime = {static_cast<std::int32_t>(st.st_ctim.tv_sec),
                   static_cast<std::uint32_t>(st.st_ctim.tv_nsec)};
    entry.mtime = {static_cast<std::int32_t>(st.st_mtim.tv_sec),
                   static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
    entry.dev = static_cast<std::uint32_t>(st.st_dev);
    entry.ino = static_cast<std::uint32_t>(st.st_ino);
    entry.uid = st.st_uid;
    entry.gid = st.st_gid;
    entry.file_size = static_cast<std::uint32_t>(st.st_size);
  }
  return entry;
}

void write_index_of(git_repository& repo, const std::vector<Written>& written) {
  git_index* raw = nullptr;
  check(git_repository_index(&raw, &repo));
  const Index index(raw);
  check(git_index_clear(index.get()));
  for (const Written& file : written) {
    const git_index_entry entry = index_entry(file);
    check(git_index_add(index.get(), &entry));
  }
  write_index(*index);
}

} // namespace

void write_commit_files(git_repository& repo, const git_oid& commit, int top) {
  with_context([&] { return fmt::format("checking out {}", oid_hex(commit)); },
               [&] {
                 validate_commit_tree(repo, commit);
                 const Commit target = lookup_commit(repo, commit);
                 WriteRules rules;
                 rules.filter = checkout_may_filter(repo, *target);
                 rules.symlinks = symlinks_enabled(repo);
                 rules.commit = commit;
                 rules.top = top;
                 const Tree tree = commit_tree(repo, commit);
                 std::vector<Written> written;
                 write_tree(repo, rules, *tree, top, "", written);
                 write_index_of(repo, written);
               });
}

} // namespace ovrin::git
