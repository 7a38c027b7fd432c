#include "git/clean_checkout.hpp"

#include "base/files.hpp"
#include "git/repository.hpp"
#include "git/revisions.hpp"
#include "git/work_checkout.hpp"

#include <fmt/format.h>

namespace ovrin::git {

void create_clean_checkout(fs::path destination, std::vector<fs::path> object_dirs,
                           std::string branch, std::string commit) {
  run_git_operation([&] {
    const git_oid id = parse_object_id(commit);
    const fs::path git_dir = own_git_dir(*init_new_repository(destination));
    std::string alternates;
    for (const fs::path& dir : object_dirs)
      alternates += dir.string() + "\n";
    files::make_directories(git_dir / "objects" / "info");
    files::write_file(git_dir / "objects" / "info" / "alternates", alternates);

    // Opened anew once the alternates are there, so its object store starts
    // from them.
    const Repository repo = open_repository(destination);
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, repo.get(), &id) != 0) {
      git_error_clear();
      throw Error(
          fmt::format("{} does not see the commit {}", files::path_text(destination), commit));
    }
    const Commit visible(raw);
    const std::string ref = "refs/heads/" + branch;
    git_reference* created = nullptr;
    check(git_reference_create(&created, repo.get(), ref.c_str(), &id, 1, nullptr));
    const Reference branch_ref(created);
    check(git_repository_set_head(repo.get(), ref.c_str()));
    checkout_tree(*repo, id);
  });
}

} // namespace ovrin::git
