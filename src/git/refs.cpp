#include "git/refs.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "git/repository.hpp"
#include "git/revisions.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <thread>

namespace ovrin::git {

namespace {

bool prefix_matches(std::string_view name, std::string_view prefix) {
  if (name.substr(0, prefix.size()) != prefix) return false;
  return name.size() == prefix.size() || prefix.back() == '/' || name[prefix.size()] == '/';
}

// The reference's value as a compare-and-swap sees it: its id when it exists
// and is direct; a symbolic or missing reference counts as absent.
std::optional<git_oid> direct_value(git_repository& repo, const std::string& name) {
  git_reference* raw = nullptr;
  if (git_reference_lookup(&raw, &repo, name.c_str()) != 0) return std::nullopt;
  Reference ref(raw);
  if (git_reference_type(ref.get()) != GIT_REFERENCE_DIRECT) return std::nullopt;
  return *git_reference_target(ref.get());
}

bool same_value(const std::optional<git_oid>& a, const std::optional<git_oid>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || git_oid_equal(&*a, &*b);
}

// The first line of a small file in a git directory; nullopt when it cannot
// be read.
std::optional<std::string> first_line_of(const fs::path& path) {
  try {
    const std::string text = files::read_file_prefix(path, 4096);
    return std::string(text::trim(std::string_view(text).substr(0, text.find('\n'))));
  } catch (const Error&) {
    return std::nullopt;
  }
}

// The file git reads for a reference that belongs to one worktree: its own
// `refs/worktree/`, `refs/bisect/` and `refs/rewritten/`, and another
// worktree's through `main-worktree/…` or `worktrees/<id>/…`. libgit2 looks
// these up as shared references, so they are read here, as git reads them.
// nullopt for any other name, and for a name that could leave the git
// directory.
std::optional<fs::path> per_worktree_file(git_repository& repo, const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find("..") != std::string::npos ||
      name.find("//") != std::string::npos || name.find('\0') != std::string::npos)
    return std::nullopt;
  for (const std::string_view own : {"refs/worktree/", "refs/bisect/", "refs/rewritten/"})
    if (name.starts_with(own)) return own_git_dir(repo) / name;
  const fs::path common = common_dir(repo);
  constexpr std::string_view main_worktree = "main-worktree/";
  if (name.starts_with(main_worktree)) return common / name.substr(main_worktree.size());
  if (name.starts_with("worktrees/")) return common / name;
  return std::nullopt;
}

// What a per-worktree link names: its target when it is symbolic ("ref:",
// then the name, blanks around it as git allows), nullopt otherwise.
std::optional<std::string> per_worktree_link(const fs::path& file) {
  const std::optional<std::string> line = first_line_of(file);
  if (!line || !line->starts_with("ref:")) return std::nullopt;
  return std::string(text::trim(std::string_view(*line).substr(4)));
}

// Whether a rebase's list of branches it will move when it finishes
// (`--update-refs`) names `ref`: git holds each of them as checked out.
bool update_refs_name(const fs::path& file, const std::string& ref) {
  std::string text;
  try {
    text = files::read_file(file);
  } catch (const Error&) {
    return false;
  }
  const std::vector<std::string_view> lines = text::split_lines(text);
  return std::any_of(lines.begin(), lines.end(),
                     [&](std::string_view line) { return text::trim(line) == ref; });
}

// Whether an unfinished rebase or bisect of this worktree started on `ref`:
// HEAD is detached meanwhile, but git finishes by moving `ref`, so it is as
// good as checked out there.
bool operation_holds(git_repository& repo, const std::string& ref) {
  const fs::path dir = own_git_dir(repo);
  for (const char* head_name : {"rebase-merge/head-name", "rebase-apply/head-name"})
    if (first_line_of(dir / head_name) == ref) return true;
  if (update_refs_name(dir / "rebase-merge" / "update-refs", ref)) return true;
  const std::optional<std::string> bisected = first_line_of(dir / "BISECT_START");
  return bisected && "refs/heads/" + *bisected == ref;
}

// Whether the worktree of `repo` has `ref` checked out, or held by an
// unfinished rebase or bisect.
bool holds_branch(git_repository& repo, const std::string& ref) {
  return head_reaches(repo, ref) || operation_holds(repo, ref);
}

// Every linked worktree of `main` that holds `ref`, in libgit2's order; the
// list ends at the first worktree that cannot be looked at.
void linked_worktrees_holding(git_repository& main, const std::string& ref,
                              std::vector<fs::path>& holders) {
  StrArray names;
  if (git_worktree_list(names.out(), &main) != 0) return;
  for (size_t i = 0; i < names->count; ++i) {
    git_worktree* raw_worktree = nullptr;
    if (git_worktree_lookup(&raw_worktree, &main, names->strings[i]) != 0) return;
    Worktree worktree(raw_worktree);
    const char* dir = git_worktree_path(worktree.get());
    if (dir == nullptr) return;
    git_repository* raw_repo = nullptr;
    if (git_repository_open_from_worktree(&raw_repo, worktree.get()) != 0) {
      git_error_clear();
      continue;
    }
    Repository linked(raw_repo);
    if (holds_branch(*linked, ref)) holders.push_back(fs::absolute(fs::path(dir)));
  }
}

// Runs one locked write of a reference, waiting a little while another
// writer holds the lock, as git itself does: two runs finishing together
// then see each other's result (a lost compare-and-swap) instead of a lock
// failure. A lock left behind by a dead writer still fails, after the wait.
template <class Write> int with_lock_wait(Write&& write) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  for (auto pause = 1ms;; pause = std::min(pause * 2, 50ms)) {
    const int rc = write();
    if (rc != GIT_ELOCKED || std::chrono::steady_clock::now() >= deadline) return rc;
    git_error_clear();
    std::this_thread::sleep_for(pause);
  }
}

// Creates `name` at `id` only when no reference of that name exists.
// libgit2's create with force off looks before it takes the lock, so two
// creators could both succeed, the later silently overwriting; here the
// look happens while the lock is held.
int create_if_absent(git_repository& repo, const std::string& name, const git_oid& id,
                     const std::string& message) {
  git_transaction* raw = nullptr;
  if (const int rc = git_transaction_new(&raw, &repo); rc != 0) return rc;
  Transaction tx(raw);
  if (const int rc = git_transaction_lock_ref(tx.get(), name.c_str()); rc != 0) return rc;
  git_reference* existing = nullptr;
  const int found = git_reference_lookup(&existing, &repo, name.c_str());
  if (found == 0) {
    Reference ref(existing);
    git_error_set_str(GIT_ERROR_REFERENCE,
                      "failed to write reference: a reference with that name already exists");
    return GIT_EEXISTS;
  }
  if (found != GIT_ENOTFOUND) return found;
  git_error_clear();
  if (const int rc =
          git_transaction_set_target(tx.get(), name.c_str(), &id, nullptr, message.c_str());
      rc != 0)
    return rc;
  return git_transaction_commit(tx.get());
}

} // namespace

void validate_ref_name(std::string_view name) {
  ensure_libgit2();
  const std::string text(name);
  int valid = 0;
  if (text.find('\0') == std::string::npos &&
      git_reference_name_is_valid(&valid, text.c_str()) == 0 && valid != 0)
    return;
  // Normalising the name fails with libgit2's own wording for the fault.
  char normalized[1024];
  const int rc = git_reference_normalize_name(normalized, sizeof normalized, text.c_str(),
                                              GIT_REFERENCE_FORMAT_ALLOW_ONELEVEL);
  if (rc < 0) throw last_git_error(rc);
  throw Error(fmt::format("the given reference name '{}' is not valid", text));
}

bool is_valid_branch_name(std::string_view name) {
  if (name.empty() || name == "HEAD" || name.front() == '-' || !text::is_valid_utf8(name) ||
      name.find('\0') != std::string_view::npos)
    return false;
  ensure_libgit2();
  const std::string full = "refs/heads/" + std::string(name);
  int valid = 0;
  return git_reference_name_is_valid(&valid, full.c_str()) == 0 && valid != 0;
}

void require_valid_branch_name(std::string_view name) {
  if (!is_valid_branch_name(name))
    throw Error(fmt::format("{} is not a valid branch name", text::debug_quote(name)));
}

std::string short_ref_name(std::string_view full_name) {
  for (const std::string_view prefix : {"refs/heads/", "refs/tags/", "refs/remotes/"})
    if (full_name.substr(0, prefix.size()) == prefix)
      return std::string(full_name.substr(prefix.size()));
  constexpr std::string_view refs = "refs/";
  if (full_name.substr(0, refs.size()) == refs) return std::string(full_name.substr(refs.size()));
  return std::string(full_name);
}

std::optional<std::string> head_branch_name(git_repository& repo) {
  const std::optional<std::string> target = symbolic_target(repo, "HEAD");
  if (!target) return std::nullopt;
  return short_ref_name(*target);
}

bool reference_exists(git_repository& repo, std::string_view full_name) {
  const std::string name(full_name);
  git_reference* raw = nullptr;
  if (git_reference_lookup(&raw, &repo, name.c_str()) != 0) return false;
  Reference ref(raw);
  return true;
}

std::optional<std::string> symbolic_target(git_repository& repo, const std::string& full_name) {
  git_reference* raw = nullptr;
  if (git_reference_lookup(&raw, &repo, full_name.c_str()) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  Reference ref(raw);
  if (git_reference_type(ref.get()) != GIT_REFERENCE_SYMBOLIC) return std::nullopt;
  const char* target = git_reference_symbolic_target(ref.get());
  if (target == nullptr) return std::nullopt;
  return text::decode_lossy(target);
}

std::optional<std::string> symbolic_target(fs::path path, std::string full_name) {
  return run_git_operation_or(std::optional<std::string>(),
                              [&] { return symbolic_target(*open_repository(path), full_name); });
}

// Whether the repository's HEAD reaches `full_name` through its symbolic
// references: HEAD -> refs/heads/main -> refs/heads/master has both main and
// master checked out, since moving or deleting either moves what the work
// tree stands on. git follows at most five hops; so does this.
bool head_reaches(git_repository& repo, const std::string& full_name) {
  std::string name = "HEAD";
  for (int hop = 0; hop < 5; ++hop) {
    if (const std::optional<fs::path> file = per_worktree_file(repo, name)) {
      std::optional<std::string> linked = per_worktree_link(*file);
      if (!linked) return false;
      if (full_name == *linked) return true;
      name = std::move(*linked);
      continue;
    }
    git_reference* raw = nullptr;
    if (git_reference_lookup(&raw, &repo, name.c_str()) != 0) {
      git_error_clear();
      return false;
    }
    Reference ref(raw);
    if (git_reference_type(ref.get()) != GIT_REFERENCE_SYMBOLIC) return false;
    const char* target = git_reference_symbolic_target(ref.get());
    if (target == nullptr) return false;
    if (full_name == target) return true;
    name = target;
  }
  return false;
}

std::optional<std::string> local_branch_target(git_repository& repo, const std::string& branch) {
  if (!is_valid_branch_name(branch)) return std::nullopt;
  const std::string name = "refs/heads/" + branch;
  git_reference* raw = nullptr;
  if (git_reference_lookup(&raw, &repo, name.c_str()) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  const Reference ref(raw);
  git_reference* raw_resolved = nullptr;
  if (git_reference_resolve(&raw_resolved, ref.get()) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  const Reference resolved(raw_resolved);
  return std::string(git_reference_name(resolved.get()));
}

std::optional<std::string> local_branch_target(fs::path path, std::string branch) {
  return run_git_operation_or(std::optional<std::string>(), [&]() -> std::optional<std::string> {
    return local_branch_target(*open_repository(path), branch);
  });
}

std::vector<RefEntry> list_refs_sorted(git_repository& repo,
                                       const std::vector<std::string>& prefixes) {
  std::vector<RefEntry> entries;
  git_reference_iterator* raw_iter = nullptr;
  if (git_reference_iterator_new(&raw_iter, &repo) != 0) return entries;
  ReferenceIterator iter(raw_iter);
  for (;;) {
    git_reference* raw = nullptr;
    const int rc = git_reference_next(&raw, iter.get());
    // libgit2 already steps over a loose reference it cannot read; any other
    // failure leaves the iterator where it is, so stop with what was read.
    if (rc != 0) break;
    Reference ref(raw);
    if (git_reference_type(ref.get()) != GIT_REFERENCE_DIRECT) continue;
    const std::string_view name = git_reference_name(ref.get());
    if (std::none_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& prefix) { return prefix_matches(name, prefix); }))
      continue;
    entries.push_back({text::decode_lossy(name), *git_reference_target(ref.get())});
  }
  git_error_clear();
  std::sort(entries.begin(), entries.end(), [](const RefEntry& a, const RefEntry& b) {
    if (a.name != b.name) return a.name < b.name;
    return git_oid_cmp(&a.id, &b.id) < 0;
  });
  return entries;
}

std::vector<fs::path> checkouts_holding(git_repository& repo, std::string_view branch) {
  const std::string ref = "refs/heads/" + std::string(branch);
  std::vector<fs::path> holders;
  // A linked worktree's handle sees only its own HEAD: the answer lives with
  // the main repository, which owns the list of worktrees.
  git_repository* raw = nullptr;
  if (git_repository_open(&raw, git_repository_commondir(&repo)) != 0) {
    git_error_clear();
    return holders;
  }
  Repository main(raw);
  if (!git_repository_is_bare(main.get()) && holds_branch(*main, ref))
    if (const std::optional<fs::path> top = work_dir(*main)) holders.push_back(*top);
  linked_worktrees_holding(*main, ref, holders);
  git_error_clear();
  return holders;
}

std::optional<fs::path> checked_out_path(git_repository& repo, std::string_view branch) {
  std::vector<fs::path> holders = checkouts_holding(repo, branch);
  if (holders.empty()) return std::nullopt;
  return std::move(holders.front());
}

Error stale_ref_error(std::string name, std::optional<git_oid> now,
                      std::optional<std::string> points_to) {
  std::string message =
      now         ? fmt::format("{} moved to {} meanwhile", name, oid_hex(*now))
      : points_to ? fmt::format("{} became a symbolic ref to {} meanwhile", name, *points_to)
                  : fmt::format("{} was deleted meanwhile", name);
  return Error(ErrorKind::stale_ref, std::move(message),
               StaleRef{std::move(name), now, std::move(points_to)});
}

void update_ref(git_repository& repo, const std::string& full_name, const git_oid& new_id,
                const std::optional<git_oid>& expected, const std::string& message) {
  validate_ref_name(full_name);
  // The update is one locked write of the one reference: a creation that
  // fails when it exists, or a match against the expected id (fails when it
  // moved, vanished or became symbolic), both decided under the lock.
  const int rc = with_lock_wait([&] {
    if (!expected) return create_if_absent(repo, full_name, new_id, message);
    git_reference* raw = nullptr;
    const int matched = git_reference_create_matching(&raw, &repo, full_name.c_str(), &new_id, 1,
                                                      &*expected, message.c_str());
    Reference created(raw);
    return matched;
  });
  if (rc == 0) return;
  // Keep libgit2's words before the lookup below replaces its last error.
  Error failure = last_git_error(rc);
  const std::optional<git_oid> now = direct_value(repo, full_name);
  git_error_clear();
  // Still at the expected value (a lock held elsewhere) or already where we
  // wanted it: not a lost race, so the caller sees libgit2's own failure.
  if (!same_value(now, expected) && !same_value(now, new_id))
    throw stale_ref_error(full_name, now, now ? std::nullopt : symbolic_target(repo, full_name));
  throw failure;
}

void set_symbolic_ref(git_repository& repo, const std::string& full_name,
                      const std::string& target) {
  validate_ref_name(target);
  validate_ref_name(full_name);
  git_reference* raw = nullptr;
  check(git_reference_symbolic_create(&raw, &repo, full_name.c_str(), target.c_str(), 1, nullptr));
  Reference created(raw);
}

void set_branch(git_repository& repo, const std::string& full_name, const std::string& new_id,
                const std::optional<std::string>& expected_id, const std::string& message) {
  const git_oid new_oid = parse_object_id(new_id);
  std::optional<git_oid> expected;
  if (expected_id) expected = parse_object_id(*expected_id);
  run_git_operation([&] { update_ref(repo, full_name, new_oid, expected, message); });
}

void set_branch(fs::path path, std::string full_name, std::string new_id,
                std::optional<std::string> expected_id, std::string message) {
  // The ids are checked before the repository is opened.
  parse_object_id(new_id);
  if (expected_id) parse_object_id(*expected_id);
  run_git_operation([&] {
    Repository repo = open_repository(path);
    set_branch(*repo, full_name, new_id, expected_id, message);
  });
}

void delete_branch(fs::path path, std::string branch, std::optional<std::string> expected) {
  const auto context = [&] { return fmt::format("deleting {}", branch); };
  with_context(context, [&] {
    std::optional<git_oid> expected_id;
    if (expected) expected_id = parse_object_id(*expected);
    run_git_operation([&] {
      Repository repo = open_repository(path);
      if (const std::optional<fs::path> at = checked_out_path(*repo, branch))
        throw Error(
            fmt::format("cannot delete branch '{}' checked out at '{}'", branch, at->string()));
      const std::string name = "refs/heads/" + branch;
      validate_ref_name(name);
      const auto not_found = [&](int rc) {
        return Error(fmt::format("branch '{}' not found", branch), last_git_error(rc));
      };
      git_reference* raw = nullptr;
      if (const int rc = git_reference_lookup(&raw, repo.get(), name.c_str()); rc != 0)
        throw not_found(rc);
      Reference ref(raw);
      // Deleting a symbolic branch takes away a name only: what it points at
      // is another branch, which was never the one asked for.
      if (git_reference_type(ref.get()) == GIT_REFERENCE_SYMBOLIC)
        throw Error(fmt::format("{} is a symbolic ref to {}, not a branch of its own", name,
                                text::decode_lossy(git_reference_symbolic_target(ref.get()))));
      if (expected_id) {
        const git_oid* now = git_reference_type(ref.get()) == GIT_REFERENCE_DIRECT
                                 ? git_reference_target(ref.get())
                                 : nullptr;
        if (now == nullptr || !git_oid_equal(now, &*expected_id))
          throw stale_ref_error(name, now != nullptr ? std::optional<git_oid>(*now) : std::nullopt);
      }
      // Deleting through the looked-up reference is itself a compare-and-swap
      // against the value just read, and takes the branch's reflog with it.
      if (const int rc = git_reference_delete(ref.get()); rc != 0) {
        Error failure = not_found(rc);
        if (expected_id) {
          // Moved between the lookup and the delete: say where it went.
          const std::optional<git_oid> now = direct_value(*repo, name);
          git_error_clear();
          if (now && !git_oid_equal(&*now, &*expected_id)) throw stale_ref_error(name, now);
        }
        throw failure;
      }
    });
  });
}

} // namespace ovrin::git
