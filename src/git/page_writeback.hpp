#pragma once
// Making writes through shared mappings move a file's ctime, so that a look
// may trust a file's stat data even against a process that holds the file
// mapped.
//
// A process that maps a file shared changes it without a system call. The
// kernel hears of such a write only when it lands on a page its mapping holds
// read-only: the fault that makes the page writable sets the file's mtime
// and ctime, and every later write to that page goes unseen until the page
// is written back. A file system that writes pages back (ext4 here) makes
// every mapping of a page read-only again as it writes it; so once a file's
// dirty pages are written back, its next write through any mapping moves its
// ctime like any other write. tmpfs writes nothing back and leaves mapped
// pages writable for good: there a write through a mapping moves no time.
//
// One write passes even so: a page pinned for I/O before the write-back (a
// direct read into the mapping, held up by a fault handler or a slow file
// server) takes the data when the I/O completes, with no fault. Only a
// process that outlived its turn can set that up, and such a process can as
// well write after the last look: what a run publishes is what its last look
// read, and the final gate runs on exactly that.

#include "git/checkout_walk.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace ovrin::git {

namespace fs = std::filesystem;

// Whether the file system holding the open `fd` is one where writing a file's
// pages back is shown to make the next write through a mapping move its
// ctime. Only ext4 is; any other, or one `fstatfs` cannot name, is not.
bool writeback_protects_pages(int fd);

// Writes back the dirty pages of each of `files`, regular files of the
// checkout at `top` as its walk showed them, on a file system where
// `writeback_protects_pages` holds; a file is written back only when the
// path still opens the file the walk saw. Once this returns, no write
// through a mapping made writable before reaches any of them without
// moving its ctime. Many files are written back with the whole file system
// at once. Returns the paths it could not vouch for, in the order given.
std::vector<std::string> write_back_pages(const fs::path& top,
                                          const std::vector<const EntryState*>& files);
// The same for the checkout whose top directory is open as `top`.
std::vector<std::string> write_back_pages(int top, const std::vector<const EntryState*>& files);

} // namespace ovrin::git
