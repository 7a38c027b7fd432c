/*
 * Publishes a run's commits from a work checkout into a person's repository and judges the result
 * from three sides: the outcome returned, the refs git reports afterwards, and the object files
 * listed before and after. The Publishing fixture builds the pair of repositories, and the counts
 * expected follow from which commits, trees and blobs the person lacks. A refusal before the copy
 * leaves the listing as it was, whereas losing the branch to another value leaves the copied
 * objects in place. The last tests measure the size limit in bytes on disk.
 */
#include "git/publish.hpp"
#include "git/refs.hpp"
#include "git/repository.hpp"
#include "git/revisions.hpp"
#include "git/work_checkout.hpp"
#include "support/error_of.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <thread>

namespace ovrin::git {
namespace {

namespace fs = std::filesystem;
using testing::commit_file;
using testing::git;
using testing::git_result;
using testing::git_with_input;
using testing::TempDir;
using testing::write_text;

// Every object file of a repository's own store (loose objects and packs),
// by path, so a test sees exactly what a publish wrote.
std::set<fs::path> object_files(const fs::path& git_dir) {
  std::set<fs::path> found;
  // Files directly in info/ are bookkeeping such as the list of alternates, not objects. A pack
  // would show up as several files, so the tests that equate new files with new objects rely on
  // the copy writing loose objects.
  for (const auto& entry : fs::recursive_directory_iterator(git_dir / "objects"))
    if (entry.is_regular_file() && entry.path().parent_path().filename() != "info")
      found.insert(entry.path());
  return found;
}

// The person's repository (main checked out, two commits) and a run's work
// checkout borrowing its objects, on the branch `ovrin` made from main.
struct Publishing {
  // The initialisers of person and work read dir, and members are built in declaration order, so
  // dir has to stay first.
  TempDir dir;
  fs::path person = dir / "person";
  fs::path work = dir / "work";
  std::string main_tip;

  Publishing() {
    testing::init_repo(person);
    commit_file(person, "README.md", "hello\n", "first");
    main_tip = commit_file(person, "src/app.txt", "app\n", "second");
    // Made after both commits, so `ovrin` starts at main_tip and nothing in that history counts as
    // missing when a run is published.
    create_run_checkout(person.string(), work, "ovrin", "refs/heads/main");
  }

  // A commit on the work checkout's `ovrin`; returns its id.
  std::string run_commit(const std::string& file, const std::string& contents) const {
    return commit_file(work, file, contents, "run work");
  }
  // `expected` is what the caller believes the person's `ovrin` holds, with nullopt for a branch
  // that is not there. The last argument names the default branch, which publish_branch refuses as
  // a target.
  PublishOutcome publish(std::optional<std::string> expected) const {
    return publish_branch(work, person, "ovrin", std::move(expected), "main");
  }
  // With --verify -q an absent ref gives empty output. A present one keeps git's newline, which is
  // why callers compare with tip + "\n" or with "".
  std::string person_ref(const std::string& ref) const {
    return git_result(person, {"rev-parse", "--verify", "-q", ref}).out;
  }
};

TEST(Publish, ANewBranchGetsExactlyTheMissingObjectsAndBothReflogEntries) {
  Publishing p;
  const std::string tip = p.run_commit("src/new.txt", "new\n");
  const std::set<fs::path> before = object_files(p.person / ".git");
  const PublishOutcome outcome = p.publish(std::nullopt);
  // The commit, the root tree, src/ and the new blob.
  EXPECT_EQ(outcome, PublishOutcome(Published{4, tip}));
  const std::set<fs::path> after = object_files(p.person / ".git");
  // One loose file for each object, so the count in the outcome is checked against the disk.
  EXPECT_EQ(after.size() - before.size(), 4u);
  EXPECT_EQ(git(p.person, {"rev-parse", "ovrin"}), tip);
  EXPECT_EQ(git(p.person, {"reflog", "-1", "--format=%gs", "ovrin"}),
            "ovrin: publish the run's ovrin");
  EXPECT_EQ(git(p.work, {"rev-parse", "refs/remotes/origin/ovrin"}), tip);
  EXPECT_EQ(git(p.work, {"reflog", "-1", "--format=%gs", "refs/remotes/origin/ovrin"}),
            "update by publish");
  // The right count could still hide a gap. fsck prints nothing here when all that the person's
  // refs reach is present in that repository, without the work checkout's help.
  EXPECT_EQ(git(p.person, {"fsck", "--no-dangling", "--connectivity-only"}), "");
  EXPECT_EQ(git(p.person, {"show", "ovrin:src/new.txt"}), "new");
}

TEST(Publish, ObjectsThePersonAlreadyHasAreNeitherWrittenNorCounted) {
  Publishing p;
  // The run puts back an older version of src/: that tree and its blob are
  // in the person's older history, not in the commit the run grew from.
  write_text(p.person / "src" / "app.txt", "old\n");
  // README.md changes together with app.txt, so the pair "hello" and "old" is in no earlier root
  // tree. If README.md stayed the same, the run's root tree would equal the third commit's and the
  // count would be 1, not 2.
  write_text(p.person / "README.md", "older\n");
  git(p.person, {"commit", "-qam", "third"});
  write_text(p.person / "src" / "app.txt", "app\n");
  write_text(p.person / "README.md", "hello\n");
  git(p.person, {"commit", "-qam", "fourth"});
  // The run is moved onto the fourth commit, so the src/ it is about to commit differs from its
  // parent's and is found only further back in the person's history.
  git(p.work, {"fetch", "-q", "origin", "main"});
  git(p.work, {"reset", "-q", "--hard", "FETCH_HEAD"});
  const std::string tip = p.run_commit("src/app.txt", "old\n");
  const std::set<fs::path> before = object_files(p.person / ".git");
  // The commit and the root tree; src/ and its blob are the person's.
  EXPECT_EQ(p.publish(std::nullopt), PublishOutcome(Published{2, tip}));
  EXPECT_EQ(object_files(p.person / ".git").size() - before.size(), 2u);
  EXPECT_EQ(git(p.person, {"rev-parse", "ovrin"}), tip);
}

TEST(Publish, TheBranchAlreadyAtTheTipTouchesNeitherRepository) {
  Publishing p;
  const std::string tip = p.run_commit("a.txt", "a\n");
  const std::string tracking = git(p.work, {"rev-parse", "refs/remotes/origin/main"});
  // The tracking ref is put at main's tip, behind the run's. A publish that refreshed it would
  // move it to the new tip, and the check below would see that.
  git(p.work, {"update-ref", "refs/remotes/origin/ovrin", tracking});
  git(p.work, {"push", "-q", p.person.string(), "ovrin"});
  const std::set<fs::path> before = object_files(p.person / ".git");
  // nullopt claims the branch is absent although it is there. Already holding the wanted tip
  // counts for more than the wrong expectation, so the result is Unchanged and not a stale_ref
  // error.
  EXPECT_EQ(p.publish(std::nullopt), PublishOutcome(Unchanged{tip}));
  EXPECT_EQ(object_files(p.person / ".git"), before);
  EXPECT_EQ(git(p.work, {"rev-parse", "refs/remotes/origin/ovrin"}), tracking);
  EXPECT_EQ(git(p.person, {"rev-parse", "ovrin"}), tip);
}

TEST(Publish, TheBranchMovesOnlyFromTheCallersValue) {
  struct Case {
    const char* name;
    // Where the person's `ovrin` stands before the publish (empty: absent),
    // and what the caller believes.
    bool exists;
    // True passes `other` as the expected value, false passes nullopt.
    bool caller_expects_it;
    // True where the two flags above disagree; those are the cases that must throw.
    bool stale;
  };
  for (const Case& c : {
           Case{"absent and expected absent", false, false, false},
           Case{"present and expected there", true, true, false},
           Case{"present but expected absent", true, false, true},
           Case{"absent but expected present", false, true, true},
       }) {
    Publishing p;
    // A commit on top of main's tip that main is then reset away from. It gives `ovrin` a value
    // that is neither main's tip nor the run's.
    const std::string other = commit_file(p.person, "other.txt", "o\n", "person's");
    git(p.person, {"reset", "-q", "--hard", "HEAD~1"});
    if (c.exists) git(p.person, {"branch", "ovrin", other});
    const std::string tip = p.run_commit("a.txt", "a\n");
    // `other` and the run's tip are siblings on main_tip, so moving between them is no
    // fast-forward: the expected value decides, not ancestry.
    std::optional<std::string> expected;
    if (c.caller_expects_it) expected = other;
    try {
      // Three objects are new: the commit, its root tree and the blob of a.txt. The src/ tree is
      // the one main already has.
      EXPECT_EQ(p.publish(expected), PublishOutcome(Published{3, tip})) << c.name;
      // Reached only when publish did not throw, so a stale case that went through fails here; the
      // catch below holds the opposite check.
      EXPECT_FALSE(c.stale) << c.name;
      EXPECT_EQ(p.person_ref("ovrin"), tip + "\n") << c.name;
    } catch (const Error& e) {
      EXPECT_TRUE(c.stale) << c.name << ": " << e.render();
      EXPECT_EQ(e.kind(), ErrorKind::stale_ref) << c.name;
      EXPECT_EQ(p.person_ref("ovrin"), c.exists ? other + "\n" : "") << c.name;
      // What was copied stays; only the branch did not move. Publishing again
      // against what is really there writes nothing twice.
      EXPECT_EQ(git(p.person, {"cat-file", "-t", tip}), "commit") << c.name;
      const std::optional<std::string> there =
          c.exists ? std::optional<std::string>(other) : std::nullopt;
      EXPECT_EQ(p.publish(there), PublishOutcome(Published{0, tip})) << c.name;
      EXPECT_EQ(p.person_ref("ovrin"), tip + "\n") << c.name;
    }
  }
}

TEST(Publish, OfTwoConcurrentPublishersExactlyOneWins) {
  Publishing p;
  const fs::path second = p.dir / "second";
  create_run_checkout(p.person.string(), second, "ovrin", "refs/heads/main");
  const std::string first_tip = p.run_commit("a.txt", "first\n");
  const std::string second_tip = commit_file(second, "a.txt", "second\n", "other run");
  // Both threads count, so the counters are atomic.
  std::atomic<int> published{0}, stale{0};
  // Both publishers expect the branch to be absent, so the later one finds the other's tip and
  // gets stale_ref. An Error of another kind raises neither counter and shows up in the totals
  // below.
  const auto publisher = [&](const fs::path& work) {
    try {
      publish_branch(work, p.person, "ovrin", std::nullopt, "main");
      ++published;
    } catch (const Error& e) {
      if (e.kind() == ErrorKind::stale_ref) ++stale;
    }
  };
  {
    // A jthread joins when it is destroyed, so the end of this block waits for both publishers
    // before the counters are read.
    std::jthread a(publisher, p.work);
    std::jthread b(publisher, second);
  }
  EXPECT_EQ(published.load(), 1);
  EXPECT_EQ(stale.load(), 1);
  // Scheduling decides the winner, so either tip is accepted, but nothing else.
  const std::string now = git(p.person, {"rev-parse", "ovrin"});
  EXPECT_TRUE(now == first_tip || now == second_tip) << now;
}

TEST(Publish, RefusalsBeforeAnythingIsWritten) {
  Publishing p;
  p.run_commit("a.txt", "a\n");
  // Neither path exists, yet the error is about the default branch: that check comes before either
  // repository is needed.
  EXPECT_EQ(testing::error_of([&] {
              publish_branch(p.dir / "nowhere", p.dir / "nor-here", "trunk", std::nullopt, "trunk");
            }),
            "refusing to publish onto the default branch `trunk`");
  // A linked worktree now has `ovrin` checked out. Moving the branch from outside would leave that
  // worktree's index and files at the old commit.
  git(p.person, {"worktree", "add", "-q", "-b", "ovrin", (p.dir / "wt").string()});
  const std::set<fs::path> before = object_files(p.person / ".git");
  EXPECT_EQ(testing::error_of([&] { p.publish(std::nullopt); }),
            "`ovrin` is checked out at " + (p.dir / "wt").string() +
                " — switch away from it and the next run will publish");
  EXPECT_EQ(object_files(p.person / ".git"), before);
}

TEST(Publish, APlantedGitDirectoryNeverReachesThePersonsRepository) {
  Publishing p;
  // git's index refuses a path component such as .git, so the trees are written straight into the
  // object store, from the innermost one outwards.
  const std::string hook = git_with_input(p.work, {"hash-object", "-w", "--stdin"}, "#!/bin/sh\n");
  const std::string hooks =
      git_with_input(p.work, {"mktree"}, "100755 blob " + hook + "\tpost-checkout\n");
  // On a case-insensitive filesystem .GIT is the same directory as .git, and git~1 is the short
  // name Windows can give it, so all three spellings must be refused.
  for (const std::string name : {".git", ".GIT", "git~1"}) {
    const std::string dot_git =
        git_with_input(p.work, {"mktree"}, "040000 tree " + hooks + "\thooks\n");
    // HEAD is on `ovrin`, so from the second round on it is the commit planted in the round
    // before. That commit keeps the same src/ tree, and the lookup still works.
    const std::string src = git(p.work, {"rev-parse", "HEAD:src"});
    // mktree sorts its entries itself, so the order of the two lines does not matter for any of
    // the names.
    const std::string tree =
        git_with_input(p.work, {"mktree"},
                       "040000 tree " + dot_git + "\t" + name + "\n040000 tree " + src + "\tsrc\n");
    const std::string commit =
        git(p.work, {"commit-tree", tree, "-p", p.main_tip, "-m", "hostile"});
    // Moves the branch without a checkout, so the planted directory exists as objects and is not
    // written into the work tree.
    git(p.work, {"update-ref", "refs/heads/ovrin", commit});
    const std::set<fs::path> before = object_files(p.person / ".git");
    EXPECT_EQ(testing::error_of([&] { p.publish(std::nullopt); }),
              "unsafe path `" + name + "` in the tree");
    EXPECT_EQ(object_files(p.person / ".git"), before) << name;
    EXPECT_EQ(p.person_ref("ovrin"), "") << name;
  }
}

TEST(Publish, ASubmoduleCommitIsNeitherListedNorCopied) {
  Publishing p;
  // A commit of another repository this one has never seen.
  const std::string foreign = "1234567890123456789012345678901234567890";
  // Mode 160000 makes the tree entry name a commit directly, and git does not ask for that commit
  // to be present.
  git(p.work, {"update-index", "--add", "--cacheinfo", "160000," + foreign + ",vendor/lib"});
  git(p.work, {"commit", "-qm", "submodule"});
  // The commit, its root tree and vendor/: the submodule's commit is not
  // this repository's to copy.
  EXPECT_EQ(p.publish(std::nullopt),
            PublishOutcome(Published{3, git(p.work, {"rev-parse", "HEAD"})}));
  EXPECT_EQ(git(p.person, {"rev-parse", "ovrin:vendor/lib"}), foreign);
}

TEST(Publish, HiddenIdsThatNameNoCommitAreSteppedOver) {
  Publishing p;
  const std::string tip = p.run_commit("a.txt", "a\n");
  // The person's repository has a tag on a blob and one on a tree: no
  // revision walk can hide those, and they must not fail the publish.
  git(p.person, {"tag", "blob-tag", "main:README.md"});
  git(p.person, {"tag", "tree-tag", "main^{tree}"});
  // Unlike the two tags above, this one is an object of its own that leads to a commit, main's
  // tip. With all three in place the count is still the run's commit, root tree and blob.
  git(p.person, {"tag", "-a", "-m", "annotated", "v1", "main"});
  EXPECT_EQ(p.publish(std::nullopt), PublishOutcome(Published{3, tip}));
  EXPECT_EQ(git(p.person, {"rev-parse", "ovrin"}), tip);
}

// The bytes the loose objects added between two listings take on disk.
std::uintmax_t added_bytes(const std::set<fs::path>& before, const std::set<fs::path>& after) {
  // file_size gives the length of the compressed file, not the blocks the filesystem sets aside
  // for it.
  std::uintmax_t total = 0;
  for (const fs::path& file : after)
    if (before.count(file) == 0) total += fs::file_size(file);
  return total;
}

TEST(Publish, TheNewObjectsMayTakeUpToTheLimitOnDiskAndNotOneByteMore) {
  Publishing p;
  // Incompressible content, so the measure is not a matter of luck.
  std::string noise;
  // A fixed seed gives the same bytes on every run. The state wraps at 32 bits, and its top byte
  // is used because the low bits of such a generator repeat in short cycles and would compress.
  std::uint32_t state = 12345;
  for (int i = 0; i < 200000; ++i) {
    state = state * 1103515245u + 12345u;
    noise += static_cast<char>(state >> 24);
  }
  const std::string tip = p.run_commit("data.bin", noise);
  const git_oid tip_id = parse_object_id(tip);
  // A twin of the person's repository measures what the copy takes.
  const fs::path twin = p.dir / "twin";
  // The clone has main's history but not the run's commit, so it lacks the same three objects as
  // the person's repository.
  git(p.dir.path(), {"clone", "-q", "--bare", p.person.string(), twin.string()});
  const std::set<fs::path> before = object_files(twin);
  {
    Repository source = open_repository(p.work);
    Repository destination = open_repository(twin);
    // The limit of 1 GiB is far above the 200000 bytes of noise, so it plays no part in the
    // measurement.
    EXPECT_EQ(copy_missing_objects(*source, *destination, tip_id, 1u << 30), 3u);
  }
  const std::uintmax_t needed = added_bytes(before, object_files(twin));
  // Confirms that the noise did not compress: the added files take more than its 200000 bytes.
  ASSERT_GT(needed, noise.size());

  Repository source = open_repository(p.work);
  Repository destination = open_repository(p.person);
  const std::set<fs::path> untouched = object_files(p.person / ".git");
  // One byte under the measured size must be refused, and before the first object is written, as
  // the listing below shows.
  const std::string refused =
      testing::error_of([&] { copy_missing_objects(*source, *destination, tip_id, needed - 1); });
  // rfind starting at position 0 can match only there, so this pins the start of the message and
  // leaves its ending open.
  EXPECT_EQ(refused.rfind("the new objects would take " + std::to_string(needed) +
                              " bytes, more than the " + std::to_string(needed - 1) +
                              " a publish may add — something large was committed by mistake",
                          0),
            0u)
      << refused;
  EXPECT_EQ(object_files(p.person / ".git"), untouched);
  // Exactly the measured size passes, so the limit is inclusive. The same open repositories serve
  // again after the refusal.
  EXPECT_EQ(copy_missing_objects(*source, *destination, tip_id, needed), 3u);
}

TEST(Publish, AFileOverFiftyMebibytesOnDiskIsRefused) {
  Publishing p;
  // One byte over the limit before compression. Random bytes do not shrink, so the object on disk
  // is over it as well.
  std::string noise(publish_size_limit + 1, '\0');
  std::uint64_t state = 88172645463325252ull;
  for (std::size_t i = 0; i < noise.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // The last step may have fewer than 8 bytes left: with 52428801 bytes the loop ends at i =
    // 52428800 and copies a single one.
    std::memcpy(&noise[i], &state, std::min<std::size_t>(8, noise.size() - i));
  }
  {
    std::ofstream out(p.work / "artefact.bin", std::ios::binary);
    out.write(noise.data(), static_cast<std::streamsize>(noise.size()));
  }
  noise.clear();
  git(p.work, {"add", "artefact.bin"});
  git(p.work, {"commit", "-qm", "oops"});
  const std::set<fs::path> before = object_files(p.person / ".git");
  const std::string refused = testing::error_of([&] { p.publish(std::nullopt); });
  EXPECT_NE(refused.find("more than the 52428800 a publish may add"), std::string::npos) << refused;
  EXPECT_EQ(object_files(p.person / ".git"), before);
  EXPECT_EQ(p.person_ref("ovrin"), "");
}

} // namespace
} // namespace ovrin::git
