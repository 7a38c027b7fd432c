#include "git/publish.hpp"

#include "git/refs.hpp"
#include "git/repository.hpp"
#include "git/revisions.hpp"
#include "git/tree_paths.hpp"

#include <array>
#include <cstring>
#include <fmt/format.h>
#include <unordered_set>
#include <zlib.h>

namespace ovrin::git {

namespace {

using OdbObject = Owned<git_odb_object, git_odb_object_free>;

struct OidHash {
  std::size_t operator()(const git_oid& id) const {
    std::size_t h;
    std::memcpy(&h, id.id, sizeof h);
    return h;
  }
};
struct OidEqual {
  bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_equal(&a, &b); }
};
using OidSet = std::unordered_set<git_oid, OidHash, OidEqual>;

std::string join_path(const std::string& parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  return parent + "/" + std::string(name);
}

// Adds the tree and everything below it to `seen`; what was not seen before
// is appended to `out`, when given, each new tree validated first (`path` is
// where it was met). A submodule's commit belongs to another repository and
// is never listed.
void collect_tree_objects(git_repository& repo, const git_oid& tree_id, OidSet& seen,
                          std::vector<git_oid>* out, const std::string& path) {
  if (!seen.insert(tree_id).second) return;
  if (out != nullptr) out->push_back(tree_id);
  git_tree* raw = nullptr;
  check(git_tree_lookup(&raw, &repo, &tree_id));
  Tree tree(raw);
  if (out != nullptr) validate_tree_entries(*tree, path);
  const std::size_t count = git_tree_entrycount(tree.get());
  for (std::size_t i = 0; i < count; ++i) {
    const git_tree_entry* entry = git_tree_entry_byindex(tree.get(), i);
    if (git_tree_entry_filemode(entry) == GIT_FILEMODE_COMMIT) continue;
    const git_oid& id = *git_tree_entry_id(entry);
    if (git_tree_entry_type(entry) == GIT_OBJECT_TREE) {
      collect_tree_objects(repo, id, seen, out,
                           out != nullptr ? join_path(path, git_tree_entry_name(entry)) : path);
    } else if (seen.insert(id).second && out != nullptr) {
      out->push_back(id);
    }
  }
}

// The bytes a loose object of `size` bytes of `type` takes at most once
// deflated: its header and content, through zlib's worst case.
std::uint64_t loose_size_bound(git_object_t type, std::size_t size) {
  const std::size_t header =
      std::strlen(git_object_type2string(type)) + 1 + fmt::formatted_size("{}", size) + 1;
  return compressBound(static_cast<uLong>(header + size));
}

// The bytes a loose object takes as libgit2 writes it: its header and
// content deflated at libgit2's loose-object level, the fastest.
std::uint64_t loose_size(git_odb_object& object) {
  const std::string header =
      fmt::format("{} {}", git_object_type2string(git_odb_object_type(&object)),
                  git_odb_object_size(&object)) +
      '\0';
  z_stream stream{};
  if (deflateInit(&stream, Z_BEST_SPEED) != Z_OK) throw Error("zlib could not start");
  std::array<unsigned char, 65536> scratch{};
  const auto deflate_all = [&](const void* data, std::size_t size, int flush) {
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    stream.avail_in = static_cast<uInt>(size);
    int rc;
    do {
      stream.next_out = scratch.data();
      stream.avail_out = static_cast<uInt>(scratch.size());
      rc = deflate(&stream, flush);
    } while (rc == Z_OK && (stream.avail_in > 0 || (flush == Z_FINISH && rc != Z_STREAM_END)));
    return rc;
  };
  deflate_all(header.data(), header.size(), Z_NO_FLUSH);
  // A loose object is read whole by libgit2, so it fits in one deflate call
  // only up to 4 GiB; feed it in pieces.
  const auto* data = static_cast<const unsigned char*>(git_odb_object_data(&object));
  std::size_t left = git_odb_object_size(&object);
  constexpr std::size_t piece = std::size_t{1} << 30;
  while (left > piece) {
    deflate_all(data, piece, Z_NO_FLUSH);
    data += piece;
    left -= piece;
  }
  const int rc = deflate_all(data, left, Z_FINISH);
  const std::uint64_t total = stream.total_out;
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) throw Error("zlib could not measure an object");
  return total;
}

// Refuses a copy whose objects would take more than `limit` bytes. The cheap
// worst case decides nearly every publish; only a large one is measured by
// compressing it.
void check_size(git_odb& source, const std::vector<git_oid>& ids, std::uint64_t limit) {
  std::uint64_t bound = 0;
  for (const git_oid& id : ids) {
    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    check(git_odb_read_header(&size, &type, &source, &id));
    bound += loose_size_bound(type, size);
  }
  if (bound <= limit) return;
  std::uint64_t total = 0;
  for (const git_oid& id : ids) {
    git_odb_object* raw = nullptr;
    check(git_odb_read(&raw, &source, &id));
    OdbObject object(raw);
    total += loose_size(*object);
  }
  if (total > limit)
    throw Error(fmt::format("the new objects would take {} bytes, more than the {} a publish may "
                            "add — something large was committed by mistake; take it out of the "
                            "branch, or ignore it so the next sweep leaves it out",
                            total, limit));
}

Odb repository_odb(git_repository& repo) {
  git_odb* raw = nullptr;
  check(git_repository_odb(&raw, &repo));
  return Odb(raw);
}

// What a copy from `source` must consider for `tip`: the commits the
// destination does not hold, parents before children, and the trees and
// blobs first met under them, leaving out everything under the commits the
// new ones grow from. The walk stops at the first commit the destination
// holds, so its cost follows the change, not the number of the
// destination's references: a person's repository with thousands of tags
// costs no more than one without.
struct NewObjects {
  std::vector<git_oid> commits;
  std::vector<git_oid> contents;
};

NewObjects new_objects(git_repository& source, git_odb& destination, const git_oid& tip) {
  NewObjects found;
  OidSet visited;
  std::vector<git_oid> edges;
  struct Frame {
    git_oid id;
    Commit commit;
    unsigned next_parent;
  };
  std::vector<Frame> stack;
  const auto enter = [&](const git_oid& id) {
    if (!visited.insert(id).second) return;
    if (git_odb_exists(&destination, &id) != 0) {
      edges.push_back(id);
      return;
    }
    stack.push_back({id, lookup_commit(source, id), 0});
  };
  // Depth first, each commit listed once all its parents are.
  enter(tip);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next_parent < git_commit_parentcount(top.commit.get())) {
      const git_oid parent = *git_commit_parent_id(top.commit.get(), top.next_parent++);
      enter(parent);
      continue;
    }
    found.commits.push_back(top.id);
    stack.pop_back();
  }
  if (found.commits.empty()) return found;

  OidSet seen;
  for (const git_oid& edge : edges) {
    Commit commit = lookup_commit(source, edge);
    collect_tree_objects(source, *git_commit_tree_id(commit.get()), seen, nullptr, "");
  }
  for (const git_oid& id : found.commits) {
    Commit commit = lookup_commit(source, id);
    collect_tree_objects(source, *git_commit_tree_id(commit.get()), seen, &found.contents, "");
  }
  return found;
}

} // namespace

std::uint64_t copy_missing_objects(git_repository& source, git_repository& destination,
                                   const git_oid& tip, std::uint64_t size_limit) {
  Odb source_odb = repository_odb(source);
  Odb destination_odb = repository_odb(destination);
  const NewObjects found = new_objects(source, *destination_odb, tip);
  std::vector<git_oid> missing;
  for (const git_oid& id : found.contents)
    if (git_odb_exists(destination_odb.get(), &id) == 0) missing.push_back(id);
  // Commits last, parents first: a commit the person's repository holds
  // then always comes with everything it needs, which the next publish's
  // walk relies on even after a copy that failed half-way.
  missing.insert(missing.end(), found.commits.begin(), found.commits.end());
  check_size(*source_odb, missing, size_limit);

  std::uint64_t written = 0;
  for (const git_oid& id : missing) {
    git_odb_object* raw = nullptr;
    check(git_odb_read(&raw, source_odb.get(), &id));
    OdbObject object(raw);
    git_oid stored;
    const int rc =
        git_odb_write(&stored, destination_odb.get(), git_odb_object_data(object.get()),
                      git_odb_object_size(object.get()), git_odb_object_type(object.get()));
    if (rc < 0) throw Error(fmt::format("writing {}", oid_hex(id)), last_git_error(rc));
    if (!git_oid_equal(&stored, &id))
      throw Error(fmt::format("object {} changed while being copied", oid_hex(id)));
    ++written;
  }
  return written;
}

const std::string& published_tip(const PublishOutcome& outcome) {
  return std::visit([](const auto& o) -> const std::string& { return o.tip; }, outcome);
}

namespace {

PublishOutcome publish_at(git_repository& work, git_repository& person, const std::string& branch,
                          const std::optional<git_oid>& chosen,
                          const std::optional<std::string>& expected,
                          const std::string& default_branch) {
  if (branch == default_branch)
    throw Error(fmt::format("refusing to publish onto the default branch `{}`", default_branch));
  std::optional<git_oid> expected_id;
  if (expected) expected_id = parse_object_id(*expected);
  return run_git_operation([&]() -> PublishOutcome {
    if (const std::optional<fs::path> at = checked_out_path(person, branch))
      throw Error(fmt::format(
          "`{}` is checked out at {} — switch away from it and the next run will publish", branch,
          at->string()));
    const std::string ref = "refs/heads/" + branch;
    validate_ref_name(ref);
    git_oid tip;
    if (chosen)
      tip = *chosen;
    else
      check(git_reference_name_to_id(&tip, &work, ref.c_str()));
    const std::optional<git_oid> current = resolve_revision(person, ref);
    if (current && git_oid_equal(&*current, &tip)) return Unchanged{oid_hex(tip)};

    const std::uint64_t written = copy_missing_objects(work, person, tip);
    // Against the caller's value, not the one just read: a run that
    // published meanwhile must not be overwritten.
    update_ref(person, ref, tip, expected_id, fmt::format("ovrin: publish the run's {}", branch));
    try {
      const std::string tracking = "refs/remotes/origin/" + branch;
      update_ref(work, tracking, tip, resolve_revision(work, tracking), "update by publish");
    } catch (const Error&) {
      // Only a record for the work checkout; the publish itself stands.
      git_error_clear();
    }
    return Published{written, oid_hex(tip)};
  });
}

} // namespace

PublishOutcome publish_branch(git_repository& work, git_repository& person, std::string branch,
                              std::optional<std::string> expected, std::string default_branch) {
  return publish_at(work, person, branch, std::nullopt, expected, default_branch);
}

PublishOutcome publish_commit(git_repository& work, git_repository& person, std::string branch,
                              const std::string& tip, std::optional<std::string> expected,
                              std::string default_branch) {
  return publish_at(work, person, branch, parse_object_id(tip), expected, default_branch);
}

PublishOutcome publish_branch(fs::path work, fs::path person, std::string branch,
                              std::optional<std::string> expected, std::string default_branch) {
  if (branch == default_branch)
    throw Error(fmt::format("refusing to publish onto the default branch `{}`", default_branch));
  return run_git_operation([&]() -> PublishOutcome {
    Repository work_repo = open_repository(work);
    Repository person_repo = open_repository(person);
    return publish_branch(*work_repo, *person_repo, std::move(branch), std::move(expected),
                          std::move(default_branch));
  });
}

} // namespace ovrin::git
