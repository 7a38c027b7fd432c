#pragma once
// A new checkout's directories, made by ovrin and held by descriptor from
// the instant each is made. A checkout made by path (`git init`, then its
// files written at `<top>/<path>`) can be redirected half-way: a same-user
// process that watches the runs directory and exchanges the new directory,
// its `.git` or a directory being filled for a link to the person's
// repository would have ovrin write the person's configuration, references,
// index and files. Held, the directories ovrin made are where its writes go,
// whatever their names come to name; each file below them is created new,
// never through a link and never over what is there.

#include "git/libgit.hpp"
#include "git/pinned_git_dir.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace ovrin::git {

namespace fs = std::filesystem;

class NewCheckout {
public:
  // Makes the directory `destination`, which must not exist, in its parent
  // (made first when missing, then opened without following a link at its
  // last component and held), opens it without following a link, checks
  // that it lies in the held parent, and makes and opens its `.git` the same
  // way. Fails with "creating {path}" over the operating system's error, or
  // "the work checkout changed while ovrin made it — {what}".
  static NewCheckout make(const fs::path& destination);

  // The checkout's top and git directories, held.
  const PinnedGitDir& dir() const { return *dir_; }

  // The repository at `destination`, once its git directory holds what
  // libgit2 needs to open it (HEAD, config, objects, refs): refused unless
  // libgit2 opened exactly the held directories, then reading the
  // machine's, the person's and the system's settings but not the
  // checkout's own file, and bound to the held git directory
  // (`bind_to_pinned_dir`, borrowing from the stores in `alternates`), so
  // that every later write of it goes there.
  Repository open(const fs::path& destination, const std::string& alternates) const;

  // Throws "the work checkout changed while ovrin made it — the checkout is
  // another directory than the one ovrin made" (or "its `.git` is …") unless
  // the held directories still stand at their names.
  void check_in_place() const;

private:
  NewCheckout() = default;
  fd::UniqueFd parent_;
  std::string name_;
  std::shared_ptr<const PinnedGitDir> dir_;
};

} // namespace ovrin::git
