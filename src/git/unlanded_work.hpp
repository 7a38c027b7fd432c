#pragma once
// What a finished run's work checkout holds that never reached the person's
// repository: commits on no branch of theirs, and changes never committed.
// The clean-up asks before it deletes a checkout, so that work is never
// destroyed without a word.
//
// Everything in the checkout is the assistant's, so it is read as hostile:
// the checkout must be the directory ovrin made (no symbolic link in its
// place, a `.git` directory of its own that names no other repository), its
// configuration, index flags and ignore files decide nothing, and nothing is
// ever written, neither there nor in the person's repository.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace ovrin::git {

namespace fs = std::filesystem;

struct UnlandedWork {
  // Commits reachable from the checkout's local branches, its HEAD or its
  // stash entries that no branch of the person's repository reaches.
  std::size_t commits = 0;
  // The work tree or the index differs from HEAD, or holds an untracked file
  // that the person's repository does not ignore.
  bool uncommitted = false;
  // Commits of repositories nested in the checkout (a directory below its
  // top holding a `.git` directory of its own) that no branch of the
  // person's repository reaches, and where those repositories are (relative
  // paths, sorted): a gitlink on a branch points at them, but their objects
  // live only there.
  std::size_t nested_commits = 0;
  std::vector<std::string> nested_repositories{};

  bool operator==(const UnlandedWork&) const = default;
};

// What the work checkout at `checkout` holds beyond the person's repository
// at `person`; nothing at all when `checkout` does not exist. `own_files` are
// paths in the checkout that ovrin itself writes (the assistant's settings):
// they are never work. Commits are counted first; when there are some the
// work tree is then compared through the index's cached file times (the
// checkout is kept either way, only the wording depends on it), otherwise
// every file is compared with HEAD by its content, trusting nothing the index
// says. Every directory of the working tree is then looked through for
// nested repositories, whose commits are counted the same way (a `.git` that
// is a file or a link keeps its objects elsewhere, and one the person's
// repository ignores is build output; both are passed over). Throws when the checkout
// cannot be read as the one ovrin made (the reasons of `open_checkout_as_made`, and "its stash's
// log cannot be read") or when libgit2 fails to read it or the person's repository. One git
// operation.
UnlandedWork unlanded_work(fs::path checkout, fs::path person, std::vector<std::string> own_files);

// The directories below the top of the checkout at `checkout` that hold a
// `.git` directory of their own (relative, sorted). No symbolic link is
// followed and no git directory looked into. Never fails: what cannot be
// read is passed over.
std::vector<fs::path> nested_repositories(const fs::path& checkout);

// Only the nested repositories' part of `unlanded_work`, for a run whose own
// commits were published: the checkout's own branches are not looked at.
// Throws when a nested repository or the person's repository cannot be
// read. One git operation.
UnlandedWork unlanded_nested_work(fs::path checkout, fs::path person);

} // namespace ovrin::git
