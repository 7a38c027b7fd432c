#pragma once
// File helpers shared by every reader and writer. Records that other commands
// read back are replaced whole: written to a temporary sibling whose name is
// unique to the writing process and thread, then renamed over the target, so a
// reader sees the old file or the new one and two writers never mix their
// bytes in one temporary file.

#include "base/fd.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace ovrin::files {

namespace fs = std::filesystem;

// What a reader takes. Files of the home and of a repository must be regular
// files: a FIFO planted under a record's name would otherwise stop every
// command that reads it, for ever. A file a person names on the command line
// may be anything they can read (`--body-file <(…)` is a pipe).
enum class FileKinds { regular_only, any };

// The whole file. Throws Error carrying the errno (ENOENT, EISDIR, ...), or
// "not a regular file" for anything else `kinds` refuses; the refusal never
// waits on the file.
std::string read_file(const fs::path& path, FileKinds kinds = FileKinds::regular_only);

// `path` opened for reading, refused as `read_file` refuses it, for a reader
// that goes through a file piece by piece rather than whole.
fd::UniqueFd open_for_reading(const fs::path& path, FileKinds kinds = FileKinds::regular_only);

// The whole file into `buffer`, replacing what it held but keeping its
// memory, under the same rules and errors as `read_file`: for readers of many
// files in a row.
void read_file_into(const fs::path& path, std::string& buffer,
                    FileKinds kinds = FileKinds::regular_only);

// `read_file_into` of `path` taken relative to the directory open at `dir`:
// for readers of many files in one directory, which spare the kernel walking
// the directory's own path for each.
void read_file_into_at(int dir, const char* path, std::string& buffer,
                       FileKinds kinds = FileKinds::regular_only);

// The first `max_bytes` of the file (all of a shorter one), under the same
// rules and errors as `read_file`.
std::string read_file_prefix(const fs::path& path, std::size_t max_bytes,
                             FileKinds kinds = FileKinds::regular_only);

// The whole file, which must be valid UTF-8.
std::string read_text_file(const fs::path& path, FileKinds kinds = FileKinds::regular_only);

// Everything readable from an open descriptor until end of file.
std::string read_all(int fd);

// Reads from byte `offset` of an open file into `data` until `size` bytes
// are in or the file ends; returns how many came.
std::size_t read_at(int fd, char* data, std::size_t size, std::size_t offset);

// Reads an open descriptor to its end, handing what it reads to `take` a
// piece of at most 64 KiB at a time, for a reader whose memory must not grow
// with the file. Throws the operating system's error when a read fails.
void read_in_pieces(int fd, const std::function<void(std::string_view)>& take);

// Throws "stream did not contain valid UTF-8" (EILSEQ) unless `data` is.
void require_utf8(std::string_view data);

// A path as text for messages and records: lossily decoded, since a name
// that is not UTF-8 can only be shown, not kept.
std::string path_text(const fs::path& path);

// How a failed rename is worded: "replacing {target}" for most files, or
// "renaming {temporary} to {target}" where a record's readers expect that.
enum class RenameWording { replacing, renaming };

// Replaces `path` with `contents`: a temporary sibling named `<name>.tmp.<id>`,
// then one rename. Neither name is written through a symbolic link: whatever
// stands under the temporary name is removed and the file created afresh,
// and the rename replaces a link at `path` rather than following it. A
// regular file replaced keeps its permission bits; a new one gets what the
// creation mask gives.
// Failures: "writing {}" (the temporary file) or the rename wording above,
// over the operating system's error; the temporary file is removed on
// failure and the target is left as it was.
void write_file_atomic(const fs::path& path, std::string_view contents,
                       RenameWording wording = RenameWording::replacing);

// `write_file_atomic` of the entry `name` in the open directory `dir`, the
// file given permission bits `mode` whatever the creation mask: for a writer
// that has opened the directory itself without following a link, so no
// directory swapped in meanwhile can take the file elsewhere. `shown` names
// the file in messages: "writing {shown}" or "replacing {shown}" over the
// operating system's error.
void write_file_atomic_at(int dir, const std::string& name, std::string_view contents, mode_t mode,
                          const fs::path& shown);

// `write_file_atomic_at` for a file written a piece at a time, too large to
// be held whole: the pieces go to the temporary sibling as they come, and
// `commit` renames it over `name`. Dropped without `commit`, or after a
// failure, the temporary file is removed and `name` is left as it was.
// Failures as `write_file_atomic_at`'s, from the constructor (creating the
// temporary file), `write` and `commit`.
class AtomicFileAt {
public:
  AtomicFileAt(int dir, std::string name, mode_t mode, fs::path shown);
  AtomicFileAt(const AtomicFileAt&) = delete;
  AtomicFileAt& operator=(const AtomicFileAt&) = delete;
  ~AtomicFileAt();

  void write(std::string_view piece);
  void commit();

private:
  [[noreturn]] void fail(int err);

  int dir_;
  std::string name_;
  fs::path tmp_;
  fs::path shown_;
  fd::UniqueFd file_;
  bool pending_ = true; // the temporary file is still there
};

// The whole regular file `name` in the open directory `dir`, and its status
// in `st` when given. A symbolic link under that name is refused, never
// followed (ELOOP), as is anything but a regular file ("not a regular
// file"); errors as `read_file`'s.
std::string read_file_at(int dir, const std::string& name, struct stat* st = nullptr);

// The temporary sibling name `write_file_atomic` would use next.
fs::path temporary_sibling(const fs::path& path);

// Creates `path` exclusively (it must not exist, mode 0666 before the umask)
// and writes `contents` into it. EEXIST is reported as an Error with that
// errno. When the write fails the file this call created is removed again, so
// no empty or partial file is left behind.
void create_exclusive(const fs::path& path, std::string_view contents);

// Makes sure the file `name` exists in `dir`, as a flag other processes look
// for: created empty when missing, left as it is when already there. Neither
// `dir` nor the flag may be a symbolic link (each refused with "{path} is a
// symbolic link — refusing to write through it"), and the flag must be a
// regular file: a flag never writes through to another file.
void create_flag(const fs::path& dir, const std::string& name);

// Creates `path` exclusively with `contents`, so that the name only ever
// holds the whole text: the text goes to a temporary sibling first, which is
// then linked to `path` (failing with EEXIST when the name exists) and
// unlinked. A process killed half-way leaves at most its temporary sibling,
// never a partial file under `path`. Failures carry the operating system's
// errno without context; the temporary file is removed on every failure.
void create_exclusive_whole(const fs::path& path, std::string_view contents);

// Writes `contents` in place (created or truncated, mode 0666 before umask).
void write_file(const fs::path& path, std::string_view contents);

// Appends `contents` to `path`, creating it when missing.
void append_file(const fs::path& path, std::string_view contents);

// `path` opened for appending as a file of this program's own, in a
// directory someone else may write to (a run's directory, beside the
// assistant's checkout): never through a symbolic link, into a FIFO or
// device, or into a file that is also linked elsewhere (a hard link to
// another's file). Such an entry is removed and a new file made in its
// place. Throws the operating system's error.
fd::UniqueFd open_own_file_for_append(const fs::path& path);

// Appends `contents` to `path` opened as `open_own_file_for_append` opens it.
void append_own_file(const fs::path& path, std::string_view contents);

// mkdir -p with mode 0777 before the umask. An existing directory is fine. A
// failure is the bare operating-system error.
void make_directories(const fs::path& path);

// `path` made as `make_directories` makes it, except that `path` itself,
// when this call creates it, gets mode 0700 whatever the umask: only its
// owner may enter. An existing directory is left as it is (its mode is its
// owner's choice). Returns whether it created `path`. A failure is the bare
// operating-system error.
bool make_owner_only_directories(const fs::path& path);

// A new directory that only this user can enter (mode 0700), named
// `<parent>/<prefix>XXXXXX` with six unpredictable characters and created
// exclusively, so nobody else can have planted it or anything inside it, even
// in a shared temporary directory. Failures: the operating system's error
// under "creating {}".
fs::path make_private_directory(const fs::path& parent, std::string_view prefix);

bool is_dir(const fs::path& path);
bool is_file(const fs::path& path);
bool is_symlink(const fs::path& path); // the path itself, not followed
bool path_exists(const fs::path& path);

} // namespace ovrin::files
