#pragma once
// Files too large for a sweep to commit. A build artefact, a dataset or a
// sparse file the assistant made with `truncate` can be gigabytes: hashing it
// (whole, in memory, when a line-ending or other filter applies), writing it
// into the object database and publishing it would take minutes and as much
// memory as the file, and leave a blob in the person's repository for good.
// Such a file is kept out of the sweep's sight before git reads a byte of it:
// it stays in the work checkout, uncommitted, and the run names it.

#include "git/checkout_walk.hpp"
#include "git/libgit.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace ovrin::git {

namespace fs = std::filesystem;

// The largest file a sweep commits: 100 MiB, the size hosting services refuse
// a single file above.
inline constexpr std::uint64_t largest_swept_file_bytes = 100ull * 1024 * 1024;

// A file the sweep left out, and its size in bytes.
struct LeftOutFile {
  std::string path; // '/'-separated, relative to the checkout's top, decoded lossily
  std::uint64_t size = 0;
  bool operator==(const LeftOutFile&) const = default;
};

// A regular file of the checkout larger than the limit.
struct LargeFile {
  std::string path; // as git names it: raw bytes, '/'-separated
  std::uint64_t size = 0;
};

// The regular files under `top` larger than `limit` bytes, sorted by path:
// taken from `walk` when there is one (its lstat data), else read from the
// directories without following a link. The git directory at the top is
// passed over.
std::vector<LargeFile> files_over(const fs::path& top, const CheckoutWalk* walk,
                                  std::uint64_t limit);

// The large files of one sweep, with the index entries taken out for them.
class LargeFilesSetAside {
public:
  // Takes the stage-0 entries of `large` out of `index`, so git's status
  // sees each such path as untracked and never reads it; `put_back`
  // restores them before anything is committed.
  LargeFilesSetAside(git_repository& repo, git_index& index, std::vector<LargeFile> large);

  bool holds(std::string_view path) const;
  // Puts the entries taken out back into `index`, exactly as they were: a
  // tracked file that grew too large keeps its committed content.
  void put_back(git_index& index) const;
  // What the sweep leaves out: every large file the status reported
  // (`reported`, untracked and not ignored), and every tracked one whose size
  // is no longer its blob's.
  std::vector<LeftOutFile> left_out(const std::vector<std::string>& reported) const;

private:
  struct TakenOut {
    std::string path;
    git_index_entry entry{};
    bool size_changed = false;
  };
  std::vector<LargeFile> large_;
  std::set<std::string, std::less<>> paths_;
  std::vector<TakenOut> taken_out_;
};

} // namespace ovrin::git
