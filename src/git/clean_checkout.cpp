/*
 * Lays out a minimal git directory by hand, then has libgit2 open it to create the branch and
 * write out the commit's files. The alternates file must stand before the commit is looked up,
 * since the new object store holds no objects of its own.
 */
#include "git/clean_checkout.hpp"

#include "base/files.hpp"
#include "git/new_checkout.hpp"
#include "git/refs.hpp"
#include "git/repository.hpp"
#include "git/revisions.hpp"
#include "git/tree_writer.hpp"

#include <fmt/format.h>

namespace ovrin::git {

void create_clean_checkout(fs::path destination, std::vector<fs::path> object_dirs,
                           std::string branch, std::string commit) {
  run_git_operation([&] {
    const git_oid id = parse_object_id(commit);
    // Made by descriptor like the run's own checkout: it lies in the run's
    // directory, where the same racing process could redirect it.
    const NewCheckout made = NewCheckout::make(destination);
    const PinnedGitDir& dir = made.dir();
    for (const std::string_view relative : {"objects/info", "objects/pack", "refs/heads"})
      dir.open_directory(relative, true);
    // One directory per line: `/a/objects` and `/b/objects` give "/a/objects\n/b/objects\n".
    std::string alternates;
    for (const fs::path& objects : object_dirs)
      alternates += objects.string() + "\n";
    dir.create_file("objects/info/alternates", alternates);
    const std::string ref = "refs/heads/" + branch;
    // HEAD is written as plain text, so the name is checked first.
    validate_ref_name(ref);
    dir.create_file("HEAD", fmt::format("ref: {}\n", ref));
    dir.create_file("config", "[core]\n\tbare = false\n\trepositoryformatversion = 0\n"
                              "\tfilemode = true\n\tlogallrefupdates = true\n");

    const Repository repo = made.open(destination, alternates);
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, repo.get(), &id) != 0) {
      // Any lookup failure ends here, reported with this message instead of libgit2's.
      git_error_clear();
      throw Error(
          fmt::format("{} does not see the commit {}", files::path_text(destination), commit));
    }
    const Commit visible(raw);
    git_reference* created = nullptr;
    // The 0 means no force: an existing reference of that name is an error, not overwritten.
    check(git_reference_create(&created, repo.get(), ref.c_str(), &id, 0, nullptr));
    const Reference branch_ref(created);
    // Takes the held descriptor, not `destination`, whose name could lead elsewhere by now.
    write_commit_files(*repo, id, dir.top_fd());
    made.check_in_place();
  });
}

} // namespace ovrin::git
