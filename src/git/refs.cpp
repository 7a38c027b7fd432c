#include "git/refs.hpp"

#include "base/text.hpp"
#include "git/repository.hpp"
#include "git/revisions.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <fmt/format.h>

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

// Whether the repository's HEAD refers symbolically to `full_name`.
bool head_is(git_repository& repo, const std::string& full_name) {
  git_reference* raw = nullptr;
  if (git_reference_lookup(&raw, &repo, "HEAD") != 0) return false;
  Reference head(raw);
  if (git_reference_type(head.get()) != GIT_REFERENCE_SYMBOLIC) return false;
  const char* target = git_reference_symbolic_target(head.get());
  return target != nullptr && full_name == target;
}

std::optional<fs::path> checked_out_in_worktrees(git_repository& main, const std::string& ref) {
  StrArray names;
  if (git_worktree_list(names.out(), &main) != 0) return std::nullopt;
  for (size_t i = 0; i < names->count; ++i) {
    git_worktree* raw_worktree = nullptr;
    if (git_worktree_lookup(&raw_worktree, &main, names->strings[i]) != 0) return std::nullopt;
    Worktree worktree(raw_worktree);
    const char* dir = git_worktree_path(worktree.get());
    if (dir == nullptr) return std::nullopt;
    git_repository* raw_repo = nullptr;
    if (git_repository_open_from_worktree(&raw_repo, worktree.get()) != 0) {
      git_error_clear();
      continue;
    }
    Repository linked(raw_repo);
    if (head_is(*linked, ref)) return fs::absolute(fs::path(dir));
  }
  return std::nullopt;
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
  git_reference* raw = nullptr;
  if (git_reference_lookup(&raw, &repo, "HEAD") != 0) return std::nullopt;
  Reference head(raw);
  if (git_reference_type(head.get()) != GIT_REFERENCE_SYMBOLIC) return std::nullopt;
  const char* target = git_reference_symbolic_target(head.get());
  if (target == nullptr) return std::nullopt;
  return short_ref_name(text::decode_lossy(target));
}

bool reference_exists(git_repository& repo, std::string_view full_name) {
  const std::string name(full_name);
  git_reference* raw = nullptr;
  if (git_reference_lookup(&raw, &repo, name.c_str()) != 0) return false;
  Reference ref(raw);
  return true;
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

std::optional<fs::path> checked_out_path(git_repository& repo, std::string_view branch) {
  const std::string ref = "refs/heads/" + std::string(branch);
  // A linked worktree's handle sees only its own HEAD: the answer lives with
  // the main repository, which owns the list of worktrees.
  git_repository* raw = nullptr;
  if (git_repository_open(&raw, git_repository_commondir(&repo)) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  Repository main(raw);
  if (!git_repository_is_bare(main.get()) && head_is(*main, ref)) {
    if (const std::optional<fs::path> top = work_dir(*main)) return top;
  }
  std::optional<fs::path> found = checked_out_in_worktrees(*main, ref);
  git_error_clear();
  return found;
}

Error stale_ref_error(std::string name, std::optional<git_oid> now) {
  std::string message = now ? fmt::format("{} moved to {} meanwhile", name, oid_hex(*now))
                            : fmt::format("{} was deleted meanwhile", name);
  return Error(ErrorKind::stale_ref, std::move(message), StaleRef{std::move(name), now});
}

void update_ref(git_repository& repo, const std::string& full_name, const git_oid& new_id,
                const std::optional<git_oid>& expected, const std::string& message) {
  validate_ref_name(full_name);
  git_reference* raw = nullptr;
  // The update itself is libgit2's locked transaction on the one reference:
  // force off for a creation (fails when it exists), or a match against the
  // expected id (fails when it moved, vanished or became symbolic).
  const int rc =
      expected ? git_reference_create_matching(&raw, &repo, full_name.c_str(), &new_id, 1,
                                               &*expected, message.c_str())
               : git_reference_create(&raw, &repo, full_name.c_str(), &new_id, 0, message.c_str());
  if (rc == 0) {
    Reference created(raw);
    return;
  }
  // Keep libgit2's words before the lookup below replaces its last error.
  Error failure = last_git_error(rc);
  const std::optional<git_oid> now = direct_value(repo, full_name);
  git_error_clear();
  // Still at the expected value (a lock held elsewhere) or already where we
  // wanted it: not a lost race, so the caller sees libgit2's own failure.
  if (!same_value(now, expected) && !same_value(now, new_id)) throw stale_ref_error(full_name, now);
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

void set_branch(fs::path path, std::string full_name, std::string new_id,
                std::optional<std::string> expected_id, std::string message) {
  const git_oid new_oid = parse_object_id(new_id);
  std::optional<git_oid> expected;
  if (expected_id) expected = parse_object_id(*expected_id);
  run_git_operation([&] {
    Repository repo = open_repository(path);
    update_ref(*repo, full_name, new_oid, expected, message);
  });
}

void delete_branch(fs::path path, std::string branch) {
  const auto context = [&] { return fmt::format("deleting {}", branch); };
  with_context(context, [&] {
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
      // Deleting through the looked-up reference is itself a compare-and-swap
      // against the value just read, and takes the branch's reflog with it.
      if (const int rc = git_reference_delete(ref.get()); rc != 0) throw not_found(rc);
    });
  });
}

} // namespace ovrin::git
