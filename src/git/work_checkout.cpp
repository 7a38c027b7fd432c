#include "git/work_checkout.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "git/checkout_filters.hpp"
#include "git/local_config.hpp"
#include "git/refs.hpp"
#include "git/repository.hpp"
#include "git/revisions.hpp"
#include "git/tree_paths.hpp"

#include <fmt/format.h>
#include <vector>

namespace ovrin::git {

namespace {

// One reference edit of the checkout's single transaction.
struct RefEdit {
  std::string name;
  git_oid id{};
  std::string symbolic_target; // set for a symbolic edit
  std::string message;
};

git_oid resolve_base(git_repository& source_repo, const std::string& base,
                     const std::string& source) {
  git_object* raw = nullptr;
  if (git_revparse_single(&raw, &source_repo, base.c_str()) != 0) {
    git_error_clear();
    throw Error(fmt::format("`{}` does not resolve in {}", base, source));
  }
  Object object(raw);
  git_object* peeled = nullptr;
  check(git_object_peel(&peeled, object.get(), GIT_OBJECT_COMMIT));
  Object commit(peeled);
  return *git_object_id(commit.get());
}

void apply_in_one_transaction(git_repository& repo, const std::vector<RefEdit>& edits) {
  git_transaction* raw = nullptr;
  check(git_transaction_new(&raw, &repo));
  Transaction tx(raw);
  for (const RefEdit& edit : edits)
    check(git_transaction_lock_ref(tx.get(), edit.name.c_str()));
  // No signature: libgit2 signs the reflog entries with the repository's
  // configured identity, which is the checkout identity by now.
  for (const RefEdit& edit : edits) {
    if (edit.symbolic_target.empty())
      check(git_transaction_set_target(tx.get(), edit.name.c_str(), &edit.id, nullptr,
                                       edit.message.c_str()));
    else
      check(git_transaction_set_symbolic_target(tx.get(), edit.name.c_str(),
                                                edit.symbolic_target.c_str(), nullptr,
                                                edit.message.c_str()));
  }
  check(git_transaction_commit(tx.get()));
}

} // namespace

git_oid create_work_checkout(git_repository& source_repo, const std::string& source,
                             const fs::path& destination, const std::string& branch,
                             const std::string& base, const CheckoutIdentity& identity) {
  const git_oid base_id = resolve_base(source_repo, base, source);

  const fs::path git_dir = own_git_dir(*init_new_repository(destination));
  // Borrowing, not copying: every object of the source stays readable
  // through this one line, and the checkout's own store starts empty.
  files::make_directories(git_dir / "objects" / "info");
  files::write_file(git_dir / "objects" / "info" / "alternates",
                    (common_dir(source_repo) / "objects").string() + "\n");

  // Opened anew once the alternates are there, so its object store starts
  // from them. The settings below are written into the configuration file
  // beside libgit2, which reads a changed file again before it answers from
  // it (the identity on the reflog entries among them): no reopening after
  // each.
  Repository repo = open_repository(destination);
  git_commit* raw_commit = nullptr;
  if (git_commit_lookup(&raw_commit, repo.get(), &base_id) != 0) {
    git_error_clear();
    throw Error(fmt::format("{} does not see {}'s objects", destination.string(), source));
  }
  Commit visible(raw_commit);

  write_local_config(*repo, "user.name", identity.name);
  write_local_config(*repo, "user.email", identity.email);

  if (!text::is_valid_utf8(source)) throw Error("non-utf8 checkout path");
  set_origin_remote(*repo, source);
  write_local_config(*repo, origin_push_url_key, unpushable_origin);

  std::vector<RefEdit> edits;
  for (const RefEntry& entry : list_refs_sorted(source_repo, {"refs/heads/"}))
    edits.push_back({"refs/remotes/origin/" + short_ref_name(entry.name), entry.id, "", ""});
  const std::string branch_ref = "refs/heads/" + branch;
  edits.push_back({branch_ref, base_id, "", fmt::format("branch: Created from {}", base)});
  edits.push_back({"HEAD", {}, branch_ref, ""});
  apply_in_one_transaction(*repo, edits);

  checkout_tree(*repo, base_id);
  return base_id;
}

git_oid create_run_checkout(git_repository& source_repo, const std::string& source,
                            const fs::path& destination, const std::string& branch,
                            const std::string& base) {
  return run_git_operation([&] {
    return create_work_checkout(source_repo, source, destination, branch, base, checkout_identity);
  });
}

git_oid create_run_checkout(std::string source, fs::path destination, std::string branch,
                            std::string base) {
  return run_git_operation([&] {
    Repository source_repo = open_repository(fs::path(source));
    return create_run_checkout(*source_repo, source, destination, branch, base);
  });
}

void create_sibling_checkout(std::string source, fs::path destination) {
  run_git_operation([&] {
    Repository sibling = open_repository(fs::path(source));
    const std::string branch = head_branch_name(*sibling).value_or("main");
    create_work_checkout(*sibling, source, destination, branch, "HEAD", checkout_identity);
  });
}

void checkout_tree(git_repository& repo, const git_oid& commit) {
  // Before anything else, so a bare repository gets no index file.
  if (git_repository_is_bare(&repo)) throw Error("a bare work checkout");
  // libgit2 refuses some unsafe names itself; the one validation every
  // checkout of the git layer shares refuses them all, before any write.
  with_context([&] { return fmt::format("checking out {}", oid_hex(commit)); },
               [&] { validate_commit_tree(repo, commit); });
  Commit target = lookup_commit(repo, commit);
  // An empty baseline: every file of the commit is new to the working tree,
  // so each is written, and one that is already there is a conflict that
  // ALLOW_CONFLICTS steps over instead of refusing the whole checkout.
  git_index* raw_index = nullptr;
  check(git_index_new(&raw_index));
  Index empty(raw_index);
  git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
  options.checkout_strategy = GIT_CHECKOUT_SAFE | GIT_CHECKOUT_ALLOW_CONFLICTS;
  options.baseline_index = empty.get();
  // Each filter asks for every file's attributes, at a realpath a file; a
  // commit no filter can touch is written as its blobs are.
  options.disable_filters = checkout_may_filter(repo, *target) ? 0 : 1;
  const int rc = git_checkout_tree(&repo, reinterpret_cast<git_object*>(target.get()), &options);
  if (rc < 0) throw Error(fmt::format("checking out {}", oid_hex(commit)), last_git_error(rc));
}

} // namespace ovrin::git
