#include "git/work_checkout.hpp"

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "git/checkout_filters.hpp"
#include "git/local_config.hpp"
#include "git/new_checkout.hpp"
#include "git/refs.hpp"
#include "git/repository.hpp"
#include "git/revisions.hpp"
#include "git/tree_paths.hpp"
#include "git/tree_writer.hpp"

#include <fmt/format.h>
#include <utility>
#include <vector>

namespace ovrin::git {

namespace {

// What a fresh git directory holds beside ovrin's own files, as git makes it.
constexpr std::string_view kDefaultExclude =
    "# File patterns to ignore; see `git help ignore` for more information.\n"
    "# Lines that start with '#' are comments.\n";
constexpr std::string_view kDescription =
    "Unnamed repository; edit this file 'description' to name the repository.\n";
// The directories a work checkout's git directory starts with.
constexpr std::string_view kGitDirectories[] = {"objects/info", "objects/pack", "refs/heads",
                                                "refs/tags",    "info",         "hooks"};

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

// The checkout's configuration text: git's defaults for a new repository,
// then `settings` in order, each quoted as git writes it.
std::string
config_text(const std::vector<std::pair<std::string_view, std::string_view>>& settings) {
  std::string text = "[core]\n\tbare = false\n\trepositoryformatversion = 0\n"
                     "\tfilemode = true\n\tlogallrefupdates = true\n";
  for (const auto& [key, value] : settings)
    text = config_text_with(text, ".git/config", key, value);
  return text;
}

// One reflog line as git writes it.
std::string reflog_line(const git_oid& old_id, const git_oid& new_id,
                        const CheckoutIdentity& identity, std::string_view message) {
  git_signature* raw = nullptr;
  check(git_signature_now(&raw, std::string(identity.name).c_str(),
                          std::string(identity.email).c_str()));
  const Signature now(raw);
  const int offset = now->when.offset;
  const int minutes = offset < 0 ? -offset : offset;
  std::string line = fmt::format("{} {} {} <{}> {} {}{:02}{:02}", oid_hex(old_id), oid_hex(new_id),
                                 identity.name, identity.email, now->when.time,
                                 offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  // git leaves the tab out when there is no message.
  if (!message.empty()) line += fmt::format("\t{}", message);
  return line + "\n";
}

// The git directory's own files, each created new in the held directory:
// what git makes for a new repository, the alternates that borrow the
// source's objects, the exclude lines, HEAD on `branch_ref` and the
// configuration (identity, then `origin` when `source` is UTF-8).
void write_skeleton(const PinnedGitDir& dir, MadeCheckout& made, git_repository& source_repo,
                    const std::string& source, const std::string& branch_ref,
                    const CheckoutIdentity& identity, std::string_view more_excludes) {
  for (const std::string_view relative : kGitDirectories)
    dir.open_directory(relative, true);
  // Borrowing, not copying: every object of the source stays readable
  // through this one line, and the checkout's own store starts empty.
  made.alternates = (common_dir(source_repo) / "objects").string() + "\n";
  dir.create_file("objects/info/alternates", made.alternates);
  made.exclude = std::string(kDefaultExclude) + std::string(more_excludes);
  dir.create_file("info/exclude", made.exclude);
  dir.create_file("description", kDescription);

  std::vector<std::pair<std::string_view, std::string_view>> settings = {
      {"user.name", identity.name}, {"user.email", identity.email}};
  const bool utf8 = text::is_valid_utf8(source);
  if (utf8) {
    settings.emplace_back(origin_url_key, source);
    settings.emplace_back(origin_fetch_key, origin_fetch_refspec);
    settings.emplace_back(origin_push_url_key, unpushable_origin);
  }
  validate_ref_name(branch_ref);
  dir.create_file("HEAD", fmt::format("ref: {}\n", branch_ref));
  dir.create_file("config", config_text(settings));
  if (!utf8) throw Error("non-utf8 checkout path");
}

// A reference made from nothing through the held git directory (never over
// one that is there), and its reflog's first line.
void create_reference(git_repository& repo, const PinnedGitDir& dir, const std::string& name,
                      const git_oid& id, const std::string& log_line) {
  git_reference* raw = nullptr;
  check(git_reference_create(&raw, &repo, name.c_str(), &id, 0, nullptr));
  const Reference made(raw);
  dir.create_file("logs/" + name, log_line);
}

// A remote-tracking branch for each of the source's branches, then the run
// branch at `base`, which HEAD already names.
void create_references(git_repository& repo, const PinnedGitDir& dir, git_repository& source_repo,
                       const std::string& branch_ref, const std::string& base,
                       const git_oid& base_id, const CheckoutIdentity& identity) {
  const git_oid none{};
  for (const RefEntry& entry : list_refs_sorted(source_repo, {"refs/heads/"}))
    create_reference(repo, dir, "refs/remotes/origin/" + short_ref_name(entry.name), entry.id,
                     reflog_line(none, entry.id, identity, ""));
  const std::string created =
      reflog_line(none, base_id, identity, fmt::format("branch: Created from {}", base));
  create_reference(repo, dir, branch_ref, base_id, created);
  // HEAD names the branch, so its log records the branch's making too.
  dir.create_file("logs/HEAD", created);
}

} // namespace

MadeCheckout make_work_checkout(git_repository& source_repo, const std::string& source,
                                const fs::path& destination, const std::string& branch,
                                const std::string& base, const CheckoutIdentity& identity,
                                std::string_view more_excludes) {
  MadeCheckout made;
  made.base = resolve_base(source_repo, base, source);
  const NewCheckout held = NewCheckout::make(destination);
  const PinnedGitDir& dir = held.dir();
  made.top = dir.top_identity();
  made.git_dir = dir.git_identity();
  const std::string branch_ref = "refs/heads/" + branch;
  write_skeleton(dir, made, source_repo, source, branch_ref, identity, more_excludes);

  const Repository repo = held.open(destination, made.alternates);
  git_commit* raw_commit = nullptr;
  if (git_commit_lookup(&raw_commit, repo.get(), &made.base) != 0) {
    git_error_clear();
    throw Error(fmt::format("{} does not see {}'s objects", destination.string(), source));
  }
  const Commit visible(raw_commit);
  create_references(*repo, dir, source_repo, branch_ref, base, made.base, identity);
  write_commit_files(*repo, made.base, dir.top_fd());
  held.check_in_place();
  return made;
}

git_oid create_work_checkout(git_repository& source_repo, const std::string& source,
                             const fs::path& destination, const std::string& branch,
                             const std::string& base, const CheckoutIdentity& identity) {
  return make_work_checkout(source_repo, source, destination, branch, base, identity).base;
}

MadeCheckout make_run_checkout(git_repository& source_repo, const std::string& source,
                               const fs::path& destination, const std::string& branch,
                               const std::string& base, std::string_view more_excludes) {
  return run_git_operation([&] {
    return make_work_checkout(source_repo, source, destination, branch, base, checkout_identity,
                              more_excludes);
  });
}

git_oid create_run_checkout(git_repository& source_repo, const std::string& source,
                            const fs::path& destination, const std::string& branch,
                            const std::string& base) {
  return make_run_checkout(source_repo, source, destination, branch, base, {}).base;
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
