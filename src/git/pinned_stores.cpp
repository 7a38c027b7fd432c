/*
 * Ties a libgit2 repository to a git directory held by descriptor by giving it an object store, a
 * reference store and an index of this code's own. Binding installs them in that order; afterwards
 * libgit2 calls back here, objects are written below the held `objects` directory, and a reference
 * change takes a `.lock` file, reads the current value, compares it and then renames or unlinks.
 * Two maps keyed by the repository's address, both under one mutex, remember which directory is
 * held and which index was read at binding. Their entries go when the reference store is freed, so
 * the steps that work on the index can still find the directory while the repository lives.
 */
#include "git/pinned_stores.hpp"

#include "base/digest.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "git/libgit.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fnmatch.h>
#include <git2/sys/odb_backend.h>
#include <git2/sys/refdb_backend.h>
#include <git2/sys/refs.h>
#include <git2/sys/repository.h>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace ovrin::git {

namespace {

// More than any reference file holds; packed references may be many.
constexpr std::size_t kLongestRef = 4096;
// 1 GiB. A longer file is refused by read_file, so packed_refs fails as a whole instead of
// returning part of the list.
constexpr std::size_t kLongestPackedRefs = std::size_t{1} << 30;

// ---- objects -------------------------------------------------------------

// The one store the repository writes objects to: loose objects under the
// held `objects` directory, each fan-out directory opened without following
// a link.
struct ObjectWriter {
  // The callbacks cast between a pointer to this member and one to the whole struct, which holds
  // only while it stays at offset zero.
  git_odb_backend parent; // first: libgit2 hands this back as the backend
  // The two readers in pinned_object_store name this descriptor by its /proc path, so it has to
  // stay open as long as they are in use. Being a member of a backend of the same store gives it
  // that lifetime.
  fd::UniqueFd objects;
};

// git's loose object format: "{type} {size}\0" and the bytes, deflated.
std::string deflated_object(git_object_t type, const void* data, std::size_t len) {
  // The size in the header is that of the body alone: a blob of 5 bytes starts with "blob 5" and a
  // NUL, 7 bytes in front of the content.
  std::string header = fmt::format("{} {}", git_object_type2string(type), len);
  header.push_back('\0');
  z_stream z{};
  if (deflateInit(&z, Z_BEST_SPEED) != Z_OK) throw Error("zlib could not start");
  // Declared only once deflateInit has succeeded, so deflateEnd runs on each way out from here,
  // including the throws inside the loop below.
  const Owned<z_stream, deflateEnd> ending(&z);
  // An estimate that spares most resizing. The result does not depend on it, as the loop grows the
  // buffer whenever little room is left.
  std::string out(deflateBound(&z, header.size() + len) + 64, '\0');
  std::size_t produced = 0;
  // zlib counts in 32 bits: a larger object goes in pieces.
  constexpr std::size_t piece = std::size_t{1} << 30;
  // Feeds one buffer to the stream, and ends the stream when `last` is set. With 2.5 GiB and
  // `last`, the rounds take 1, 1 and 0.5 GiB, and only the third passes Z_FINISH, because `size`
  // has reached 0 by then.
  const auto pump = [&](const char* bytes, std::size_t size, bool last) {
    do {
      const std::size_t now = std::min(size, piece);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes));
      z.avail_in = static_cast<uInt>(now);
      bytes += now;
      size -= now;
      const int flush = last && size == 0 ? Z_FINISH : Z_NO_FLUSH;
      for (;;) {
        // Keeps at least 4096 bytes free before each call: with 200 bytes in `out` and nothing
        // produced, it grows to 200 * 2 + 4096 = 4496. The resize may move the buffer, so next_out
        // is set again from `produced` each time.
        if (out.size() - produced < 4096) out.resize(out.size() * 2 + 4096);
        const std::size_t room = std::min(out.size() - produced, piece);
        z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        z.avail_out = static_cast<uInt>(room);
        const int rc = deflate(&z, flush);
        // avail_out is what deflate left unused, so the difference is what this call wrote.
        produced += room - z.avail_out;
        if (rc == Z_STREAM_END) return;
        // Z_BUF_ERROR means no progress was possible in this call, which is not fatal in zlib; the
        // loop goes round again with fresh output room.
        if (rc != Z_OK && rc != Z_BUF_ERROR) throw Error("zlib could not deflate an object");
        // Without Z_FINISH the piece is done once its input is consumed. Output zlib still keeps
        // back comes out in a later call, at the latest under Z_FINISH, which leaves through
        // Z_STREAM_END instead.
        if (flush == Z_NO_FLUSH && z.avail_in == 0) break;
      }
    } while (size != 0);
  };
  // The header and the body are one deflate stream, so the header may end it only for an empty
  // object. In that case the second call is skipped and `data` is not touched, and may be null.
  pump(header.data(), header.size(), len == 0);
  if (len != 0) pump(static_cast<const char*>(data), len, true);
  out.resize(produced);
  return out;
}

// The write callback of ObjectWriter. The id is taken as given and only decides the name: an id
// starting "ab12" goes to `objects/ab/` under a name of the remaining 38 digits, starting "12".
int write_object(git_odb_backend* backend, const git_oid* id, const void* data, std::size_t len,
                 git_object_t type) {
  return guard_callback(GIT_ERROR_ODB, "writing an object failed", [&] {
    const auto& writer = *reinterpret_cast<ObjectWriter*>(backend);
    char hex[GIT_OID_HEXSZ + 1];
    git_oid_tostr(hex, sizeof hex, id);
    const std::string fan_out(hex, 2);
    int dir = ::openat(writer.objects.get(), fan_out.c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The fan-out directory is made on first use and then opened again with the same flags. EEXIST
    // is accepted because another writer may have made it in between; if what now stands there is
    // a link or a file, the second open fails and is reported below.
    if (dir < 0 && errno == ENOENT) {
      if (::mkdirat(writer.objects.get(), fan_out.c_str(), 0777) != 0 && errno != EEXIST)
        throw Error(fmt::format("creating `.git/objects/{}`", fan_out), os_error(errno));
      dir = ::openat(writer.objects.get(), fan_out.c_str(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (dir < 0) throw Error(fmt::format("`.git/objects/{}` is not a directory", fan_out));
    const fd::UniqueFd held(dir);
    // The object goes in through the descriptor of its fan-out directory, so renaming or replacing
    // `objects/ab` after the open cannot redirect it. Mode 0444 matches git, whose loose objects
    // are not changed once written. The last argument is the path in words.
    files::write_file_atomic_at(held.get(), hex + 2, deflated_object(type, data, len), 0444,
                                fs::path(".git/objects") / fan_out / (hex + 2));
    return 0;
  });
}

// Set as the backend's `free`, so libgit2 calls it when the store goes; deleting the struct also
// closes the held `objects` descriptor.
void free_object_writer(git_odb_backend* backend) {
  delete reinterpret_cast<ObjectWriter*>(backend);
}

// A read-only view of an object directory: no writes, and no "freshening"
// either, which would change the modification time of a file reached
// through its name.
void add_reader(git_odb& odb, git_odb_backend* backend, int priority) {
  // Clearing the callbacks has to come before the backend is added, as from then on the store may
  // call them.
  backend->freshen = nullptr;
  backend->write = nullptr;
  backend->writestream = nullptr;
  backend->writepack = nullptr;
  // A backend the store did not accept still belongs to this function, so it is freed here before
  // the failure is thrown.
  if (const int rc = git_odb_add_backend(&odb, backend, priority); rc < 0) {
    backend->free(backend);
    check(rc);
  }
}

// Builds the object store from a writer at priority 3, the pack reader at 2 and the loose reader
// at 1. The writer has no read callback, so reads fall to the two readers, which look in the same
// held directory; an object written through write_object is found again by the loose reader.
Odb pinned_object_store(const PinnedGitDir& dir, std::string_view alternates) {
  git_odb* raw = nullptr;
  check(git_odb_new(&raw));
  Odb odb(raw);
  // Owned here until git_odb_add_backend has accepted it, then released, because the store frees
  // its backends itself. Releasing earlier would leak it on a failure, and not releasing would
  // free it twice.
  auto writer = std::make_unique<ObjectWriter>();
  check(git_odb_init_backend(&writer->parent, GIT_ODB_BACKEND_VERSION));
  writer->objects = dir.open_directory("objects", false);
  writer->parent.write = write_object;
  writer->parent.free = free_object_writer;
  // Reaches the open directory itself, not whatever is called `objects` at the time, for the
  // libgit2 backends that accept only a path.
  const std::string objects = fmt::format("/proc/self/fd/{}", writer->objects.get());
  check(git_odb_add_backend(odb.get(), &writer->parent, 3));
  writer.release();

  git_odb_backend* packs = nullptr;
  check(git_odb_backend_pack(&packs, objects.c_str()));
  add_reader(*odb, packs, 2);
  git_odb_backend* loose = nullptr;
  check(git_odb_backend_loose(&loose, objects.c_str(), -1, 0, 0, 0));
  add_reader(*odb, loose, 1);
  for (std::string_view line : text::split_lines(alternates)) {
    line = text::trim(line);
    // Only absolute paths are taken: "/srv/store/objects" is added, while a blank line, "# note"
    // or "../other/objects" is passed over.
    if (line.empty() || line.front() == '#' || line.front() != '/') continue;
    check(git_odb_add_disk_alternate(odb.get(), std::string(line).c_str()));
  }
  return odb;
}

// ---- references ----------------------------------------------------------

struct RefValue {
  // Exactly one form applies: when the id is set the reference is direct and `target` is unused,
  // otherwise `target` is the name it points to. as_reference and matches decide by the id alone.
  std::optional<git_oid> id; // direct
  std::string target;        // symbolic
};

// Reads the text of a loose reference. "ref: refs/heads/main" with its newline gives the symbolic
// target "refs/heads/main"; otherwise the trimmed text must be exactly one full hexadecimal id.
// Empty, shortened or longer text throws, and `name` serves only for that message.
std::optional<RefValue> parse_ref(std::string_view text, std::string_view name) {
  text = text::trim(text);
  if (text.starts_with("ref: ")) return RefValue{std::nullopt, std::string(text.substr(5))};
  git_oid id;
  if (text.size() == GIT_OID_HEXSZ && git_oid_fromstrn(&id, text.data(), text.size()) == 0)
    return RefValue{id, {}};
  throw Error(fmt::format("`.git/{}` is not a reference", name));
}

// The packed references, by name; peeled lines and comments left aside.
std::map<std::string, git_oid> packed_refs(const PinnedGitDir& dir) {
  std::map<std::string, git_oid> refs;
  const std::optional<std::string> text = dir.read_file("packed-refs", kLongestPackedRefs);
  if (!text) return refs;
  for (std::string_view line : text::split_lines(*text)) {
    if (line.empty() || line.front() == '#' || line.front() == '^') continue;
    git_oid id;
    // A line needs 40 digits, a space and at least one character of name, hence 42 bytes at the
    // least. Lines of another shape are skipped without an error.
    if (line.size() < GIT_OID_HEXSZ + 2 || line[GIT_OID_HEXSZ] != ' ' ||
        git_oid_fromstrn(&id, line.data(), GIT_OID_HEXSZ) != 0)
      continue;
    // emplace keeps the first entry if a name appears twice.
    refs.emplace(std::string(text::trim(line.substr(GIT_OID_HEXSZ + 1))), id);
  }
  return refs;
}

// Looks for the loose file first and for a packed entry after it, so a loose value hides a packed
// one of the same name. A loose file that is present but malformed throws; it does not fall back
// to the packed value.
std::optional<RefValue> read_ref(const PinnedGitDir& dir, const std::string& name) {
  std::optional<std::string> loose;
  try {
    loose = dir.read_file(name, kLongestRef);
  } catch (const Error& e) {
    // A directory under the name (`refs/heads/a` of `refs/heads/a/b`) is
    // no reference.
    if (e.os_code() != EISDIR) throw;
  }
  if (loose) return parse_ref(*loose, name);
  // Names outside `refs/`, such as HEAD, are not looked up among the packed references.
  if (!name.starts_with("refs/")) return std::nullopt;
  // The packed file is read and parsed anew on each such lookup, so a change made by another
  // process is seen at once, at a cost that grows with the file.
  const std::map<std::string, git_oid> packed = packed_refs(dir);
  if (const auto found = packed.find(name); found != packed.end())
    return RefValue{found->second, {}};
  return std::nullopt;
}

// The new reference passes to the caller, in practice libgit2, which frees it. No peeled id is
// given for a direct one, as packed_refs drops the "^" lines that hold them.
git_reference* as_reference(const std::string& name, const RefValue& value) {
  return value.id ? git_reference__alloc(name.c_str(), &*value.id, nullptr)
                  : git_reference__alloc_symbolic(name.c_str(), value.target.c_str());
}

struct RefStore {
  git_refdb_backend parent; // first: libgit2 hands this back as the backend
  // The owning reference that keeps the directory's descriptors open as long as libgit2 keeps this
  // backend; the map below holds only a weak one.
  std::shared_ptr<const PinnedGitDir> dir;
  const git_repository* repo = nullptr;
};

// The held directory of each bound repository, for the steps that reach its
// files other than through libgit2 (the index): an entry lives as long as
// the repository's references do, which is as long as the repository.
std::mutex held_dirs_mutex;
// Call it, and indexes_read_at_bind too, with held_dirs_mutex locked, and keep the lock while
// using an iterator into the map. The repository pointer is a key for comparison and is not
// followed.
std::map<const git_repository*, std::weak_ptr<const PinnedGitDir>>& held_dirs() {
  static std::map<const git_repository*, std::weak_ptr<const PinnedGitDir>> dirs;
  return dirs;
}

// The index each bound repository read from its file when it was bound,
// until a look takes it (`take_index_read_at_bind`); kept and dropped with
// the repository's entry above.
std::map<const git_repository*, const git_index*>& indexes_read_at_bind() {
  static std::map<const git_repository*, const git_index*> indexes;
  return indexes;
}

// The returned reference is good as long as the backend is, since the RefStore shares ownership of
// the directory.
const PinnedGitDir& dir_of(git_refdb_backend* backend) {
  return *reinterpret_cast<RefStore*>(backend)->dir;
}

// libgit2's own error code, with words for its last error.
int refuse(int code, const std::string& why) {
  // The text is what libgit2 reports as its last error, while the code is what its callers branch
  // on, so GIT_ENOTFOUND or GIT_ELOCKED must reach them unchanged.
  git_error_set_str(GIT_ERROR_REFERENCE, why.c_str());
  return code;
}

int ref_exists(int* exists, git_refdb_backend* backend, const char* name) {
  return guard_callback(GIT_ERROR_REFERENCE, "reading a reference failed", [&] {
    *exists = read_ref(dir_of(backend), name).has_value() ? 1 : 0;
    return 0;
  });
}

int ref_lookup(git_reference** out, git_refdb_backend* backend, const char* name) {
  return guard_callback(GIT_ERROR_REFERENCE, "reading a reference failed", [&] {
    const std::optional<RefValue> value = read_ref(dir_of(backend), name);
    // A missing reference is an ordinary answer with its own code, which libgit2 tells apart from
    // a failure to read.
    if (!value) return refuse(GIT_ENOTFOUND, fmt::format("reference '{}' not found", name));
    *out = as_reference(name, *value);
    return 0;
  });
}

// Every loose reference under `prefix` (a directory below the held one),
// links and anything but regular files left aside.
void loose_names(const PinnedGitDir& dir, const std::string& prefix,
                 std::vector<std::string>& names) {
  fd::UniqueFd held;
  try {
    held = dir.open_directory(prefix, false);
  } catch (const Error&) {
    // A prefix that cannot be opened as a directory, for instance because it is missing or is a
    // link, adds no names and does not fail the listing.
    return;
  }
  // fdopendir takes over the descriptor, so it is released from `held` first; closedir then closes
  // it together with the listing.
  DIR* listing = ::fdopendir(held.release());
  if (listing == nullptr) return;
  const Owned<DIR, ::closedir> closing(listing);
  std::vector<std::string> subdirectories;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    // A name ending in ".lock" is a lock held during an update, such as those RefLock makes, and
    // not a reference.
    if (name == "." || name == ".." || name.ends_with(".lock")) continue;
    struct stat st {};
    // An entry that vanished since readdir is skipped. AT_SYMLINK_NOFOLLOW reports a link as a
    // link, so it matches neither test below.
    if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) subdirectories.emplace_back(name);
    if (S_ISREG(st.st_mode)) names.push_back(prefix + "/" + std::string(name));
  }
  // Each subdirectory is opened again from the git directory by its full prefix, so open_directory
  // checks every component once more.
  for (const std::string& name : subdirectories)
    loose_names(dir, prefix + "/" + name, names);
}

struct RefIterator {
  git_reference_iterator parent; // first: libgit2 hands this back
  // Filled completely before the iterator is handed out and not changed afterwards, so a walk
  // shows one snapshot even when references change meanwhile.
  std::vector<std::pair<std::string, RefValue>> refs;
  std::size_t next = 0;
};

int iterator_next(git_reference** out, git_reference_iterator* iter) {
  auto& self = *reinterpret_cast<RefIterator*>(iter);
  if (self.next == self.refs.size()) return GIT_ITEROVER;
  const auto& [name, value] = self.refs[self.next++];
  *out = as_reference(name, value);
  return 0;
}

int iterator_next_name(const char** out, git_reference_iterator* iter) {
  auto& self = *reinterpret_cast<RefIterator*>(iter);
  // The pointer handed out belongs to the string kept in `refs` and stays good until
  // iterator_free.
  if (self.next == self.refs.size()) return GIT_ITEROVER;
  *out = self.refs[self.next++].first.c_str();
  return 0;
}

void iterator_free(git_reference_iterator* iter) {
  delete reinterpret_cast<RefIterator*>(iter);
}

int ref_iterator(git_reference_iterator** out, git_refdb_backend* backend, const char* glob) {
  return guard_callback(GIT_ERROR_REFERENCE, "listing references failed", [&] {
    const PinnedGitDir& dir = dir_of(backend);
    // Packed entries go in first and loose ones overwrite them, the same precedence as read_ref.
    // The map leaves one entry per name, in sorted order.
    std::map<std::string, RefValue> found;
    for (const auto& [name, id] : packed_refs(dir))
      found[name] = RefValue{id, {}};
    std::vector<std::string> names;
    loose_names(dir, "refs", names);
    for (const std::string& name : names) {
      try {
        if (const std::optional<RefValue> value = read_ref(dir, name)) found[name] = *value;
      } catch (const Error&) {
        // Not a reference: git would pass it by too.
      }
    }
    auto iter = std::make_unique<RefIterator>();
    iter->parent.next = iterator_next;
    iter->parent.next_name = iterator_next_name;
    iter->parent.free = iterator_free;
    for (auto& [name, value] : found)
      if (glob == nullptr || ::fnmatch(glob, name.c_str(), 0) == 0)
        iter->refs.emplace_back(name, std::move(value));
    *out = &iter.release()->parent;
    return 0;
  });
}

// Splits at the last slash: "refs/heads/a/b" gives "refs/heads/a" and "b", while "HEAD" has no
// directory part.
std::pair<std::string, std::string> split_ref_name(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  if (slash == std::string::npos) return {"", name};
  return {name.substr(0, slash), name.substr(slash + 1)};
}

// Holds git's lock on a reference (`<name>.lock`, created exclusively in the
// held parent directory) until it is committed by a rename or dropped.
class RefLock {
public:
  // Makes missing parent directories, then creates the lock file. O_EXCL makes the creation the
  // test itself, so of two writers only one succeeds. A failed creation does not throw but leaves
  // taken() false, which callers must check before commit or remove_reference; a parent that
  // cannot be opened does throw.
  RefLock(const PinnedGitDir& dir, const std::string& name) {
    const auto [parent, base] = split_ref_name(name);
    parent_ = dir.open_directory(parent, true);
    base_ = base;
    lock_ = base + ".lock";
    const int fd = ::openat(parent_.get(), lock_.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      taken_ = false;
      err_ = errno;
      return;
    }
    file_ = fd::UniqueFd(fd);
  }
  ~RefLock() {
    // Drops the lock when nothing was committed, when commit threw part of the way, and after
    // remove_reference.
    if (taken_) ::unlinkat(parent_.get(), lock_.c_str(), 0);
  }
  RefLock(const RefLock&) = delete;
  RefLock& operator=(const RefLock&) = delete;

  bool taken() const { return taken_; }
  int error() const { return err_; }

  // Writes the new value into the lock file and renames it over the reference, so a reader sees
  // either the old text or the whole new one. The file is closed first so that an error reported
  // only at close still stops the rename. It can be called once, as the lock is gone afterwards.
  void commit(std::string_view text) {
    if (const int err = fd::write_all(file_.get(), text)) throw os_error(err);
    if (const int err = file_.close_now()) throw os_error(err);
    if (::renameat(parent_.get(), lock_.c_str(), parent_.get(), base_.c_str()) != 0)
      throw os_error(errno);
    // The lock name is free again after the rename and another writer may already have taken it;
    // with this still set, the destructor would remove that writer's lock.
    taken_ = false;
  }
  // Unlinks the loose file while the lock stays held until destruction. A file already absent
  // counts as removed.
  void remove_reference() {
    if (::unlinkat(parent_.get(), base_.c_str(), 0) != 0 && errno != ENOENT) throw os_error(errno);
  }

private:
  fd::UniqueFd parent_;
  fd::UniqueFd file_;
  std::string base_, lock_;
  bool taken_ = true;
  int err_ = 0;
};

// Whether the reference as it stands is what the caller expected it to be.
bool matches(const std::optional<RefValue>& now, const git_oid* old, const char* old_target) {
  if (old != nullptr && !(now && now->id && git_oid_equal(&*now->id, old))) return false;
  if (old_target != nullptr && !(now && !now->id && now->target == old_target)) return false;
  return true;
}

// What a loose reference file holds for `ref`.
std::string reference_text(const git_reference& ref) {
  if (git_reference_type(&ref) == GIT_REFERENCE_SYMBOLIC)
    return fmt::format("ref: {}\n", git_reference_symbolic_target(&ref));
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, git_reference_target(&ref));
  return fmt::format("{}\n", hex);
}

// Takes the lock, reads the present value, checks it and commits. `force` lifts only the refusal
// of an existing name; an expected old value is still compared. The signature and log message are
// ignored, as no reflog is kept.
int ref_write(git_refdb_backend* backend, const git_reference* ref, int force, const git_signature*,
              const char*, const git_oid* old, const char* old_target) {
  return guard_callback(GIT_ERROR_REFERENCE, "writing a reference failed", [&] {
    const PinnedGitDir& dir = dir_of(backend);
    const std::string name = git_reference_name(ref);
    RefLock lock(dir, name);
    if (!lock.taken())
      return refuse(GIT_ELOCKED, fmt::format("'{}' is locked by another writer", name));
    // Read after the lock is taken: a value read earlier could be replaced by another writer
    // before this one commits, and that update would be lost.
    const std::optional<RefValue> now = read_ref(dir, name);
    if (!force && now)
      return refuse(GIT_EEXISTS,
                    fmt::format("a reference with that name already exists: '{}'", name));
    if (!matches(now, old, old_target))
      return refuse(GIT_EMODIFIED,
                    fmt::format("old reference value does not match for '{}'", name));
    lock.commit(reference_text(*ref));
    return 0;
  });
}

int ref_delete(git_refdb_backend* backend, const char* name, const git_oid* old,
               const char* old_target) {
  return guard_callback(GIT_ERROR_REFERENCE, "deleting a reference failed", [&] {
    const PinnedGitDir& dir = dir_of(backend);
    RefLock lock(dir, name);
    if (!lock.taken())
      return refuse(GIT_ELOCKED, fmt::format("'{}' is locked by another writer", name));
    const std::optional<RefValue> now = read_ref(dir, name);
    if (!matches(now, old, old_target))
      return refuse(GIT_EMODIFIED,
                    fmt::format("old reference value does not match for '{}'", name));
    // Removing only the loose file would let read_ref fall back to the packed entry, so the
    // reference would seem to return with an older value. It is refused before anything is
    // unlinked.
    if (packed_refs(dir).contains(name))
      return refuse(GIT_ERROR, fmt::format("'{}' is packed; ovrin does not rewrite packed "
                                           "references of a work checkout",
                                           name));
    lock.remove_reference();
    return 0;
  });
}

int ref_rename(git_reference**, git_refdb_backend*, const char* old_name, const char*, int,
               const git_signature*, const char*) {
  return refuse(GIT_ERROR, fmt::format("ovrin does not rename '{}' in a work checkout", old_name));
}

int nothing_to_do(git_refdb_backend*) {
  return 0;
}
// Fills three slots: for has_log the 0 says there is no log, while for ensure_log and
// reflog_delete it reports success with nothing done.
int no_log(git_refdb_backend*, const char*) {
  return 0;
}
int no_reflog(git_reflog**, git_refdb_backend*, const char* name) {
  return refuse(GIT_ENOTFOUND, fmt::format("the work checkout keeps no reflog of '{}'", name));
}
// Accepts the log and drops it, so operations that record one still succeed.
int reflog_written(git_refdb_backend*, git_reflog*) {
  return 0;
}
int reflog_renamed(git_refdb_backend*, const char*, const char*) {
  return 0;
}
// A transaction's lock: git's `.lock` file, held until the transaction
// writes, deletes or drops the reference.
int lock_ref(void** payload, git_refdb_backend* backend, const char* name) {
  // On success the RefLock passes to libgit2 as the payload, and unlock_ref takes it back; until
  // then its lock file keeps other writers out.
  return guard_callback(GIT_ERROR_REFERENCE, "locking a reference failed", [&] {
    auto lock = std::make_unique<RefLock>(dir_of(backend), name);
    if (!lock->taken())
      return refuse(GIT_ELOCKED, fmt::format("'{}' is locked by another writer", name));
    *payload = lock.release();
    return 0;
  });
}

// libgit2's word for what the transaction does with the locked reference.
constexpr int kTransactionWrites = 1;
constexpr int kTransactionDeletes = 2;

int unlock_ref(git_refdb_backend* backend, void* payload, int success, int,
               const git_reference* ref, const git_signature*, const char*) {
  // Takes ownership before anything can fail, so the lock is destroyed on each return. With a
  // `success` that is neither constant, nothing below applies and the destructor just removes the
  // lock file.
  const std::unique_ptr<RefLock> lock(static_cast<RefLock*>(payload));
  return guard_callback(GIT_ERROR_REFERENCE, "writing a reference failed", [&] {
    if (success == kTransactionWrites) lock->commit(reference_text(*ref));
    if (success == kTransactionDeletes) {
      const std::string name = git_reference_name(ref);
      if (packed_refs(dir_of(backend)).contains(name))
        return refuse(GIT_ERROR, fmt::format("'{}' is packed; ovrin does not rewrite packed "
                                             "references of a work checkout",
                                             name));
      lock->remove_reference();
    }
    return 0;
  });
}

void free_ref_store(git_refdb_backend* backend) {
  auto* store = reinterpret_cast<RefStore*>(backend);
  {
    const std::lock_guard lock(held_dirs_mutex);
    const auto found = held_dirs().find(store->repo);
    // A repository bound again may already have an entry for its new directory; comparing keeps a
    // late release of the old store from erasing it.
    if (found != held_dirs().end() && found->second.lock() == store->dir) {
      held_dirs().erase(found);
      indexes_read_at_bind().erase(store->repo);
    }
  }
  delete store;
}

// Puts a RefStore in charge of the repository's references and records the held directory for
// held_dir_of.
void bind_references(git_repository& repo, const std::shared_ptr<const PinnedGitDir>& dir) {
  auto store = std::make_unique<RefStore>();
  check(git_refdb_init_backend(&store->parent, GIT_REFDB_BACKEND_VERSION));
  store->dir = dir;
  store->repo = &repo;
  git_refdb_backend& b = store->parent;
  b.exists = ref_exists;
  b.lookup = ref_lookup;
  b.iterator = ref_iterator;
  b.write = ref_write;
  b.rename = ref_rename;
  b.del = ref_delete;
  b.compress = nothing_to_do;
  b.has_log = no_log;
  b.ensure_log = no_log;
  b.free = free_ref_store;
  b.reflog_read = no_reflog;
  b.reflog_write = reflog_written;
  b.reflog_rename = reflog_renamed;
  b.reflog_delete = no_log;
  b.lock = lock_ref;
  b.unlock = unlock_ref;
  git_refdb* raw = nullptr;
  check(git_refdb_new(&raw, &repo));
  const Owned<git_refdb, git_refdb_free> refdb(raw);
  check(git_refdb_set_backend(refdb.get(), &store->parent));
  // From set_backend on the refdb frees the store, so the unique_ptr lets go here. The local refdb
  // handle is dropped on return, while the repository keeps its own reference.
  store.release();
  check(git_repository_set_refdb(&repo, refdb.get()));
  // Locked only after set_refdb: replacing an earlier store can run free_ref_store, which takes
  // the same mutex and would deadlock, and which erases the old entry before the new one is
  // written here.
  const std::lock_guard lock(held_dirs_mutex);
  held_dirs()[&repo] = dir;
}

// The index file in the held directory, opened as libgit2's index of `repo`.
void bind_index(git_repository& repo, const PinnedGitDir& dir) {
  git_index* raw = nullptr;
  check(git_index_open(&raw, dir.held_path("index").c_str()));
  const Index index(raw);
  check(git_repository_set_index(&repo, index.get()));
  const std::lock_guard lock(held_dirs_mutex);
  // Kept only to be compared by address in take_index_read_at_bind; the repository holds the
  // reference that keeps the index alive.
  indexes_read_at_bind()[&repo] = index.get();
}

// An index of no file, which fails every read and write: given to a
// repository whose index file libgit2 cannot read, until it is removed, so
// that libgit2 never opens the file by its name instead.
void bind_no_index(git_repository& repo) {
  git_index* raw = nullptr;
  check(git_index_new(&raw));
  const Index index(raw);
  check(git_repository_set_index(&repo, index.get()));
}

// ---- the index ----------------------------------------------------------

constexpr std::string_view kHeldPrefix = "/proc/self/fd/";

// The held directory's descriptor when `path` is "/proc/self/fd/N/index".
std::optional<int> held_index_dir(std::string_view path) {
  if (!path.starts_with(kHeldPrefix) || !path.ends_with("/index")) return std::nullopt;
  // The 6 is the length of "/index". For "/proc/self/fd/12/index", 22 characters, this takes 22 -
  // 14 - 6 = 2 characters from position 14, "12". In "/proc/self/fd/index" prefix and suffix share
  // a slash and the count wraps round, so substr yields "index", which the digit test rejects.
  const std::string_view digits =
      path.substr(kHeldPrefix.size(), path.size() - kHeldPrefix.size() - 6);
  // Nine digits at most keep the number within the range of int, so stoi cannot overflow.
  if (digits.empty() || digits.size() > 9 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoi(std::string(digits));
}

// Most significant byte first, as the index format wants: 0x01020304 is written as 01 02 03 04 on
// any machine.
void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void put_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}

// The flags git keeps on disk beyond the first sixteen: intent to add and
// skip-worktree, which need version 3 of the format.
constexpr unsigned kExtendedOnDisk = GIT_INDEX_ENTRY_EXTENDED_FLAGS;

// git's index file, version 2 (3 when an entry has extended flags), holding
// the entries alone: the cache of trees and the other extensions are left
// out, which git reads as "not known".
std::string index_file_bytes(git_index& index) {
  const std::size_t count = git_index_entrycount(&index);
  bool extended = false;
  for (std::size_t i = 0; i < count; ++i)
    extended = extended || (git_index_get_byindex(&index, i)->flags_extended & kExtendedOnDisk);
  std::string out = "DIRC";
  put_u32(out, extended ? 3 : 2);
  put_u32(out, static_cast<std::uint32_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const git_index_entry& e = *git_index_get_byindex(&index, i);
    const std::size_t start = out.size();
    // Ten fields of 32 bits in the order of the format; wider values such as the seconds keep
    // their low 32 bits.
    for (const std::uint32_t field :
         {static_cast<std::uint32_t>(e.ctime.seconds), e.ctime.nanoseconds,
          static_cast<std::uint32_t>(e.mtime.seconds), e.mtime.nanoseconds, e.dev, e.ino, e.mode,
          e.uid, e.gid, e.file_size})
      put_u32(out, field);
    out.append(reinterpret_cast<const char*>(e.id.id), GIT_OID_RAWSZ);
    const std::size_t length = std::strlen(e.path);
    const auto on_disk = static_cast<std::uint16_t>(e.flags_extended & kExtendedOnDisk);
    // Only the assume-valid bit and the merge stage are carried over from memory. The extended bit
    // and the name length are worked out anew, so they agree with what is written next.
    unsigned flags = e.flags & (GIT_INDEX_ENTRY_VALID | GIT_INDEX_ENTRY_STAGEMASK);
    if (on_disk != 0) flags |= GIT_INDEX_ENTRY_EXTENDED;
    // The length field has 12 bits: a path of 5000 bytes is recorded as 4095, and a reader then
    // finds its end by the NUL.
    flags |= static_cast<unsigned>(std::min<std::size_t>(length, GIT_INDEX_ENTRY_NAMEMASK));
    put_u16(out, static_cast<std::uint16_t>(flags));
    if (on_disk != 0) put_u16(out, on_disk);
    out.append(e.path, length);
    // One NUL at least, then up to a multiple of eight bytes.
    do {
      out.push_back('\0');
    } while ((out.size() - start) % 8 != 0);
  }
  // The checksum covers everything before it, header included, so it must be computed last and
  // added as 20 raw bytes.
  const std::array<unsigned char, 20> sum = digest::sha1(out);
  out.append(reinterpret_cast<const char*>(sum.data()), sum.size());
  return out;
}

} // namespace

// Writes the index by descriptor when its path names a held directory, and returns the exact bytes
// of the file. For other indexes libgit2 does the writing and the result is nullopt. The
// descriptor number comes from the path alone, so the held directory must still be open.
std::optional<std::string> write_index(git_index& index) {
  const char* path = git_index_path(&index);
  const std::optional<int> held = path != nullptr ? held_index_dir(path) : std::nullopt;
  if (!held) {
    check(git_index_write(&index));
    return std::nullopt;
  }
  std::string bytes = index_file_bytes(index);
  files::write_file_atomic_at(*held, "index", bytes, 0644, ".git/index");
  return bytes;
}

// Throws if the object or reference store cannot be set up, but an index that cannot be read is no
// failure here. References come before the index because releasing an earlier reference store also
// clears the recorded index.
void bind_to_pinned_dir(git_repository& repo, const std::shared_ptr<const PinnedGitDir>& dir,
                        std::string_view alternates) {
  const Odb odb = pinned_object_store(*dir, alternates);
  check(git_repository_set_odb(&repo, odb.get()));
  bind_references(repo, dir);
  try {
    bind_index(repo, *dir);
  } catch (const Error&) {
    // A split or sparse index, a broken file: the sweep replaces it.
    bind_no_index(repo);
  }
}

// True at most once for each bind_index, and only for the very index object read then. The record
// is dropped even when another index is asked about, so a second call returns false until the
// index is bound again.
bool take_index_read_at_bind(const git_repository& repo, const git_index& index) {
  const std::lock_guard lock(held_dirs_mutex);
  const auto found = indexes_read_at_bind().find(&repo);
  if (found == indexes_read_at_bind().end()) return false;
  const bool same = found->second == &index;
  indexes_read_at_bind().erase(found);
  return same;
}

// Null for a repository that was not bound, or whose reference store is gone. The result shares
// ownership, so the descriptors stay open while the caller keeps it.
std::shared_ptr<const PinnedGitDir> held_dir_of(const git_repository& repo) {
  const std::lock_guard lock(held_dirs_mutex);
  const auto found = held_dirs().find(&repo);
  return found == held_dirs().end() ? nullptr : found->second.lock();
}

// Removes the index file, by path for an unbound repository and through the descriptor for a bound
// one; a file already missing is accepted in both cases.
void remove_index_file(git_repository& repo) {
  const std::shared_ptr<const PinnedGitDir> dir = held_dir_of(repo);
  if (!dir) {
    const fs::path file = fs::path(git_repository_path(&repo)) / "index";
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
      throw Error("removing the index git cannot read", os_error(errno));
    return;
  }
  if (::unlinkat(dir->fd(), "index", 0) != 0 && errno != ENOENT)
    throw Error("removing the index git cannot read", os_error(errno));
  // Replaces the index the repository had, possibly the one of no file from bind_no_index, with
  // one opened on the held path. With the file gone it starts empty, and write_index can write it
  // there.
  bind_index(repo, *dir);
}

} // namespace ovrin::git
