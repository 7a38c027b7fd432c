/*
 * Runs clone_repo, copy_dir_tree and source_head_branch on real repositories that the git command
 * builds in scratch directories, then checks the result with git itself and with lstat. A test
 * usually builds a PackedSource, clones it to a sibling path and compares refs, config, reflog,
 * files and inodes with the source. Hard links are recognised by inode and link count, so the
 * place of the scratch directories matters: one test puts the source on another file system to
 * force copying. The staging tests use clone_repo's optional callback to look at, or disturb, a
 * clone just before it takes the destination's name.
 */
#include "base/error.hpp"
#include "git/network/clone.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace ovrin::git {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::names_in;
using testing::refs_of;
using testing::TempDir;

// Uses lstat, so a symlink is described itself and not its target. A failed call marks the test
// failed but does not stop it, and the caller then gets a zeroed struct.
struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The pack files of a repository's own object store.
std::vector<fs::path> packs_of(const fs::path& git_dir) {
  std::vector<fs::path> packs;
  // The directory also holds index files, so the extension picks out the packs. Iteration order is
  // unspecified, which is why callers assert a size of one before using front().
  for (const auto& entry : fs::directory_iterator(git_dir / "objects" / "pack"))
    if (entry.path().extension() == ".pack") packs.push_back(entry.path());
  return packs;
}

// A scratch directory on the shared-memory tmpfs, a file system other than
// the one TempDir uses here, so hard links between them fail with EXDEV.
class ShmDir {
public:
  ShmDir() {
    // mkdtemp overwrites the X's in place, so the pattern must be a writable array, and path_ can
    // be set only after the call.
    char pattern[] = "/dev/shm/ovrin-test-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp in /dev/shm failed");
    path_ = pattern;
  }
  ~ShmDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

private:
  fs::path path_;
};

// A packed source with the branches main and feature/x, on main.
struct PackedSource {
  // Leaves main at the second commit and feature/x one commit ahead of it, so the two tips differ
  // and a clone that mixed them up would show.
  explicit PackedSource(const fs::path& where) : repo(where) {
    testing::init_repo(repo);
    testing::commit_file(repo, "README.md", "hello\n", "first");
    main_tip = testing::commit_file(repo, "src/app.txt", "app\n", "second");
    git(repo, {"checkout", "-q", "-b", "feature/x"});
    feature_tip = testing::commit_file(repo, "feature.txt", "x\n", "feature");
    // HEAD must be back on main before a test clones, since the clone takes its current branch
    // from the source's HEAD.
    git(repo, {"checkout", "-q", "main"});
    // Puts the reachable objects into a single pack and drops the loose copies, which lets tests
    // expect exactly one pack in the clone.
    git(repo, {"repack", "-a", "-d", "-q"});
  }
  fs::path repo;
  std::string main_tip;
  std::string feature_tip;
};

TEST(CloneRepo, ALocalCloneLinksTheObjectsAndSetsUpTheCurrentBranch) {
  TempDir dir;
  PackedSource source(dir / "up");
  const fs::path clone = dir / "cl";
  clone_repo(source.repo.string(), clone);

  // A line holds the ref name, its commit and, for a symbolic ref, the target. Ordinary refs have
  // no target, so their lines end in a blank.
  EXPECT_EQ(refs_of(clone), fmt::format("refs/heads/main {0} \n"
                                        "refs/remotes/origin/HEAD {0} refs/remotes/origin/main\n"
                                        "refs/remotes/origin/feature/x {1} \n"
                                        "refs/remotes/origin/main {0} ",
                                        source.main_tip, source.feature_tip));
  EXPECT_EQ(git(clone, {"symbolic-ref", "HEAD"}), "refs/heads/main");
  EXPECT_EQ(git(clone, {"reflog", "show", "--format=%gs", "refs/heads/main"}),
            "clone: from origin");
  EXPECT_EQ(git(clone, {"reflog", "show", "--format=%gs", "refs/remotes/origin/feature/x"}),
            "clone");
  EXPECT_EQ(git(clone, {"config", "--local", "remote.origin.url"}), source.repo.string());
  EXPECT_EQ(git(clone, {"config", "--local", "branch.main.remote"}), "origin");
  EXPECT_EQ(git(clone, {"config", "--local", "branch.main.merge"}), "refs/heads/main");
  // An empty status means HEAD, index and work tree agree; a checkout that forgot to write the
  // index would list files here.
  EXPECT_EQ(git(clone, {"status", "--porcelain", "--untracked-files=all"}), "");
  EXPECT_EQ(testing::read_text(clone / "src" / "app.txt"), "app\n");
  git(clone, {"fsck", "--no-progress"});

  // The pack is the source's own file, linked: same inode, two names.
  const std::vector<fs::path> packs = packs_of(clone / ".git");
  ASSERT_EQ(packs.size(), 1u);
  const struct stat linked = stat_of(packs.front());
  // Looking the pack up by the clone's file name also requires that the name was kept.
  const struct stat original =
      stat_of(source.repo / ".git" / "objects" / "pack" / packs.front().filename());
  EXPECT_EQ(linked.st_ino, original.st_ino);
  EXPECT_GT(linked.st_nlink, 1u);
  // With no alternates file the clone does not borrow from the source: its own link keeps the pack
  // alive even if the source is deleted.
  EXPECT_FALSE(fs::exists(clone / ".git" / "objects" / "info" / "alternates"));
}

TEST(CloneRepo, AFileUrlIsClonedFromTheDirectoryItself) {
  TempDir dir;
  PackedSource source(dir / "up");
  const fs::path clone = dir / "cl";
  clone_repo("file://" + source.repo.string(), clone);
  EXPECT_EQ(git(clone, {"config", "--local", "remote.origin.url"}), source.repo.string());
  EXPECT_EQ(git(clone, {"rev-parse", "refs/remotes/origin/feature/x"}), source.feature_tip);
}

TEST(CloneRepo, AcrossFileSystemsTheObjectsAreCopied) {
  ShmDir shm;
  TempDir dir;
  // A precondition of the test: on one file system the link would succeed and the link count below
  // would be wrong for a reason unrelated to copying.
  ASSERT_NE(stat_of(shm.path()).st_dev, stat_of(dir.path()).st_dev)
      << "/dev/shm must be another file system than " << dir.path();
  PackedSource source(shm.path() / "up");
  const fs::path clone = dir / "cl";
  clone_repo(source.repo.string(), clone);
  const std::vector<fs::path> packs = packs_of(clone / ".git");
  ASSERT_EQ(packs.size(), 1u);
  // One name only, so this is a new file and not a link to the source's pack.
  EXPECT_EQ(stat_of(packs.front()).st_nlink, 1u);
  // Copies keep the permission bits git gave its read-only packs.
  EXPECT_EQ(stat_of(packs.front()).st_mode & 0777,
            stat_of(source.repo / ".git" / "objects" / "pack" / packs.front().filename()).st_mode &
                0777);
  EXPECT_EQ(git(clone, {"rev-parse", "HEAD"}), source.main_tip);
  git(clone, {"fsck", "--no-progress"});
}

TEST(CloneRepo, ANonEmptyDestinationIsRefusedAndLeftAsItWas) {
  TempDir dir;
  PackedSource source(dir / "up");
  const fs::path destination = dir / "taken";
  testing::write_text(destination / "notes.txt", "mine\n");
  // The second URL points at a loopback port where no server is expected. Getting the same message
  // for it shows that the destination is checked before a connection failure can be reported.
  for (const std::string& url : {source.repo.string(), std::string("git://127.0.0.1:1/up")}) {
    SCOPED_TRACE(url);
    try {
      clone_repo(url, destination);
      // FAIL returns from the whole test, so the second URL is not tried once the first is wrongly
      // accepted.
      FAIL() << "expected an error";
    } catch (const Error& e) {
      EXPECT_EQ(e.render(),
                fmt::format("destination path '{}' already exists and is not an empty directory",
                            destination.string()));
    }
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(destination))
      entries.push_back(entry.path());
    // Comparing the full listing also catches a stray .git or temporary entry left beside the
    // notes.
    EXPECT_EQ(entries, std::vector<fs::path>{destination / "notes.txt"});
    EXPECT_EQ(testing::read_text(destination / "notes.txt"), "mine\n");
  }
}

TEST(CloneRepo, AnEmptyExistingDirectoryIsUsed) {
  TempDir dir;
  PackedSource source(dir / "up");
  const fs::path destination = dir / "empty";
  fs::create_directories(destination);
  clone_repo(source.repo.string(), destination);
  EXPECT_EQ(git(destination, {"rev-parse", "HEAD"}), source.main_tip);
}

// Until the clone is whole the destination does not exist (or is still the
// empty directory it was), so a process stopped at any moment before leaves
// nothing there that a later `add` could adopt; the clone is made beside it.
TEST(CloneRepo, TheDestinationHoldsNothingUntilTheCloneIsWhole) {
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "an empty destination" : "no destination");
    TempDir dir;
    PackedSource source(dir / "up");
    const fs::path destination = dir / "into" / "cl";
    // The parent is created in both rounds, because the staging directory is made there; only the
    // second round also creates the destination.
    fs::create_directories(existed ? destination : destination.parent_path());
    bool called = false;
    // The callback runs when the staging clone is complete but does not yet have its final name,
    // the one moment when both places can be inspected.
    clone_repo(source.repo.string(), destination, [&](const fs::path& staging) {
      called = true;
      EXPECT_EQ(staging.parent_path(), destination.parent_path());
      // rfind with position 0 can match only at the start, so this is a prefix test: for the
      // destination cl, the staging name begins with .cl. and goes on from there.
      EXPECT_EQ(staging.filename().string().rfind(".cl.", 0), 0u) << staging;
      EXPECT_EQ(git(staging, {"rev-parse", "HEAD"}), source.main_tip);
      EXPECT_EQ(testing::read_text(staging / "src" / "app.txt"), "app\n");
      if (existed) {
        EXPECT_TRUE(fs::is_empty(destination));
      } else {
        EXPECT_FALSE(fs::exists(destination));
      }
    });
    // Without this the expectations inside the callback could be skipped unnoticed.
    EXPECT_TRUE(called);
    EXPECT_EQ(names_in(destination.parent_path()), std::vector<std::string>{"cl"});
    EXPECT_EQ(git(destination, {"rev-parse", "HEAD"}), source.main_tip);
    EXPECT_EQ(git(destination, {"status", "--porcelain", "--untracked-files=all"}), "");
    git(destination, {"fsck", "--no-progress"});
  }
}

TEST(CloneRepo, AFailureLeavesTheDestinationAsItWasAndNothingBesideIt) {
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "an empty destination" : "no destination");
    TempDir dir;
    PackedSource source(dir / "up");
    const fs::path destination = dir / "into" / "cl";
    fs::create_directories(existed ? destination : destination.parent_path());
    // Throwing from the callback fails the clone at its last stage, when the staging directory is
    // full and there is most to clean up.
    EXPECT_THROW(clone_repo(source.repo.string(), destination,
                            [](const fs::path&) { throw Error("stopped"); }),
                 Error);
    EXPECT_EQ(names_in(destination.parent_path()),
              existed ? std::vector<std::string>{"cl"} : std::vector<std::string>{});
    if (existed) {
      EXPECT_TRUE(fs::is_empty(destination));
    }
    // A destination filled meanwhile is not replaced.
    EXPECT_THROW(clone_repo(source.repo.string(), destination,
                            [&](const fs::path&) {
                              // The write comes after the first check of the destination has
                              // passed, so clone_repo must notice the new content when it puts the
                              // clone in place. In the first round the write also creates the
                              // directory.
                              testing::write_text(destination / "theirs.txt", "theirs\n");
                            }),
                 Error);
    EXPECT_EQ(names_in(destination), std::vector<std::string>{"theirs.txt"});
    EXPECT_EQ(names_in(destination.parent_path()), std::vector<std::string>{"cl"});
  }
}

TEST(CloneRepo, ADetachedSourceGivesRemoteBranchesOnly) {
  TempDir dir;
  PackedSource source(dir / "up");
  // HEAD~1 is the first commit, which is the tip of neither branch, so the source has no current
  // branch to pass on.
  git(source.repo, {"checkout", "-q", "--detach", "HEAD~1"});
  const fs::path clone = dir / "cl";
  clone_repo(source.repo.string(), clone);
  EXPECT_EQ(git(clone, {"for-each-ref", "--format=%(refname)"}),
            "refs/remotes/origin/feature/x\nrefs/remotes/origin/main");
  EXPECT_EQ(git(clone, {"config", "--local", "remote.origin.url"}), source.repo.string());
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(clone))
    files.push_back(entry.path().filename());
  // With no branch to check out, the work tree stays empty apart from .git.
  EXPECT_EQ(files, std::vector<fs::path>{".git"});
}

TEST(CloneRepo, AnUnbornCurrentBranchIsOnlyNamedByHead) {
  TempDir dir;
  PackedSource source(dir / "up");
  // An orphan checkout makes HEAD name refs/heads/fresh while that ref does not exist yet.
  git(source.repo, {"checkout", "-q", "--orphan", "fresh"});
  const fs::path clone = dir / "cl";
  clone_repo(source.repo.string(), clone);
  EXPECT_EQ(git(clone, {"symbolic-ref", "HEAD"}), "refs/heads/fresh");
  // No local branch may appear: main exists in the source but is not its current branch.
  EXPECT_EQ(git(clone, {"for-each-ref", "--format=%(refname)", "refs/heads/"}), "");
  EXPECT_FALSE(fs::exists(clone / "README.md"));
}

TEST(CloneRepo, RelativeAlternatesOfTheSourceBecomeAbsolute) {
  TempDir dir;
  PackedSource base(dir / "base");
  const fs::path borrower = dir / "borrower";
  git(dir.path(), {"clone", "-q", "--shared", base.repo.string(), borrower.string()});
  const fs::path alternates = borrower / ".git" / "objects" / "info" / "alternates";
  // Relative entries are resolved from the objects directory: three steps up from
  // borrower/.git/objects is the scratch directory, then down into base. The clone lies at the
  // same depth, so an unchanged line would happen to work there too; hence the check below
  // compares the text and not just whether objects are found.
  testing::write_text(alternates, "# borrowed\n../../../base/.git/objects\n");

  const fs::path clone = dir / "cl";
  clone_repo(borrower.string(), clone);
  EXPECT_EQ(testing::read_text(clone / ".git" / "objects" / "info" / "alternates"),
            fmt::format("# borrowed\n{}\n", (base.repo / ".git" / "objects").string()));
  EXPECT_EQ(testing::read_text(alternates), "# borrowed\n../../../base/.git/objects\n")
      << "the source's own file is never written";
  EXPECT_EQ(testing::read_text(clone / "src" / "app.txt"), "app\n");
  git(clone, {"fsck", "--no-progress"});
}

TEST(CloneRepo, ANonUtf8SourcePathIsRefused) {
  TempDir dir;
  // The byte 0xff cannot occur in valid UTF-8, yet Linux accepts it in a file name.
  PackedSource source(dir / "caf\xff");
  try {
    clone_repo(source.repo.string(), dir / "cl");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "non-utf8 source path");
  }
  // Nothing half-made is left for a later `add` to adopt.
  EXPECT_FALSE(fs::exists(dir / "cl"));
  fs::create_directories(dir / "empty");
  // The same refusal with an existing empty destination, which must remain and stay empty.
  EXPECT_THROW(clone_repo(source.repo.string(), dir / "empty"), Error);
  EXPECT_TRUE(fs::is_empty(dir / "empty"));
}

TEST(CopyDirTree, ASecondRunAddsOnlyWhatIsMissing) {
  TempDir dir;
  const fs::path from = dir / "from";
  testing::write_text(from / "a.txt", "a\n");
  testing::write_text(from / "sub" / "b.txt", "b\n");
  fs::create_directory_symlink(from / "sub", from / "link");
  const fs::path to = dir / "to" / "nested";
  copy_dir_tree(from, to);
  // Equal inodes mean that files are hard linked where possible.
  EXPECT_EQ(stat_of(to / "a.txt").st_ino, stat_of(from / "a.txt").st_ino);
  EXPECT_TRUE(fs::is_symlink(to / "link")) << "a link to a directory is not descended into";

  // Removing the name first breaks the hard link. Writing straight into the file could change the
  // source's a.txt as well, and the test would no longer tell a kept file from a replaced one.
  fs::remove(to / "a.txt");
  testing::write_text(to / "a.txt", "changed\n");
  testing::write_text(from / "sub" / "c.txt", "c\n");
  // The second run meets an existing file, directory and symlink. It must keep the changed a.txt
  // and still go into sub to add c.txt.
  copy_dir_tree(from, to);
  EXPECT_EQ(testing::read_text(to / "a.txt"), "changed\n");
  EXPECT_EQ(testing::read_text(to / "sub" / "c.txt"), "c\n");
}

TEST(CopyDirTree, AMissingSourceNamesTheDirectory) {
  TempDir dir;
  try {
    copy_dir_tree(dir / "missing", dir / "to");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    // The chain has two entries: the outer one names the directory, and the system's error,
    // readable through os_code, lies beneath it.
    ASSERT_EQ(e.chain().size(), 2u);
    EXPECT_EQ(e.chain()[0], fmt::format("reading {}", (dir / "missing").string()));
    EXPECT_EQ(e.os_code(), ENOENT);
  }
}

TEST(SourceHeadBranch, ALocalSourceAnswersWithItsCurrentBranch) {
  TempDir dir;
  PackedSource source(dir / "up");
  git(source.repo, {"checkout", "-q", "feature/x"});
  EXPECT_EQ(source_head_branch(dir.path(), source.repo.string()), "feature/x");
  EXPECT_EQ(source_head_branch(dir.path(), "file://" + source.repo.string()), "feature/x");
  git(source.repo, {"checkout", "-q", "--detach"});
  // A detached HEAD is a valid answer with no branch, unlike a path with no repository, which
  // throws.
  EXPECT_EQ(source_head_branch(dir.path(), source.repo.string()), std::nullopt);
  EXPECT_THROW(source_head_branch(dir.path(), (dir / "nothing").string()), Error);
}

} // namespace
} // namespace ovrin::git
