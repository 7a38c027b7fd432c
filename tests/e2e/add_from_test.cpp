// `ovrin add --from`: registering a repository by cloning it first.

#include "support/git_fixture.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace ovrin::testing {
namespace {

// A source repository with `main` and `feature/x`, packed so the clone has a
// pack file to link.
std::filesystem::path make_source(const Scratch& s, const std::string& branch = "main") {
  const auto up = s.dir() / "up";
  init_repo(up, branch);
  commit_file(up, "a.txt", "a");
  git(up, {"branch", "feature/x"});
  git(up, {"gc", "-q"});
  return up;
}

// The scratch directory's entries other than ovrin's home, sorted.
std::vector<std::string> listing_without_home(const Scratch& s) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(s.dir()))
    if (e.path() != s.home()) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AddFrom, ClonesALocalRepositoryWithItsBranchesAndLinkedPacks) {
  Scratch s;
  const auto up = make_source(s);
  const auto cl = s.dir() / "cl";
  const auto r = s.ovrin({"add", "cl", "--path", cl.string(), "--from", up.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "added cl → " + cl.string() + "\ndefault branch: main\nremote: " + up.string() +
                       " (other)\n");
  const std::string refs = git(cl, {"for-each-ref", "--format=%(refname)"}) + "\n";
  for (const char* ref : {"refs/heads/main", "refs/remotes/origin/HEAD", "refs/remotes/origin/main",
                          "refs/remotes/origin/feature/x"})
    EXPECT_NE(refs.find(std::string(ref) + "\n"), std::string::npos) << ref << " in\n" << refs;
  EXPECT_NE(git(cl, {"reflog", "show", "--format=%gs", "main"}).find("clone: from origin"),
            std::string::npos);
  bool linked = false;
  for (const auto& e : std::filesystem::directory_iterator(cl / ".git" / "objects" / "pack")) {
    struct stat st {};
    if (e.path().extension() == ".pack" && ::stat(e.path().c_str(), &st) == 0 && st.st_nlink > 1)
      linked = true;
  }
  EXPECT_TRUE(linked) << "the pack was copied, not linked";
  EXPECT_EQ(git(cl, {"status", "--porcelain"}), "");
}

TEST(AddFrom, TheSourcesHeadNamesTheDefaultBranch) {
  Scratch s;
  const auto up = make_source(s, "trunk");
  const auto r =
      s.ovrin({"add", "t", "--path", (s.dir() / "t").string(), "--from", "file://" + up.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("default branch: trunk\n"), std::string::npos) << r.out;
}

TEST(AddFrom, RefusesANonEmptyDestinationAndLeavesItAlone) {
  Scratch s;
  const auto up = make_source(s);
  const auto busy = s.dir() / "busy";
  write_text(busy / "keep.txt", "mine");
  const auto r = s.ovrin({"add", "busy", "--path", busy.string(), "--from", up.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: cloning " + up.string() + " into " + busy.string() +
                       ": destination path '" + busy.string() +
                       "' already exists and is not an empty directory\n");
  EXPECT_EQ(read_text(busy / "keep.txt"), "mine");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(busy),
                          std::filesystem::directory_iterator()),
            1);
  EXPECT_FALSE(std::filesystem::exists(s.home() / "repos.toml"));
}

// An `add --from` killed part way through its clone, then run again, must end
// with a whole checkout: the second run never takes the remains of the first
// for a finished one. The kill lands wherever it lands (as soon as the clone
// has begun writing files, if the test is quick enough); what is checked
// holds wherever that is.
TEST(AddFrom, AKilledCloneIsNeverAdoptedByTheNextAdd) {
  Scratch s;
  const auto up = s.dir() / "up";
  init_repo(up);
  commit_many_files(up, "main", 5000);
  const auto r = s.shell(R"sh(
mkdir -p "$SCRATCH/into"
"$OVRIN" add big --path "$SCRATCH/into/big" --from "$SCRATCH/up" >/dev/null 2>&1 &
pid=$!
for _ in $(seq 1 3000); do
  # A work-tree entry beside `.git`: the checkout has started.
  if [ -n "$(find "$SCRATCH/into" -mindepth 2 -maxdepth 2 ! -name .git 2>/dev/null | head -n 1)" ]; then
    break
  fi
  sleep 0.01
done
kill -9 "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
echo done)sh");
  ASSERT_EQ(r.out, "done\n") << r.err;
  EXPECT_FALSE(std::filesystem::exists(s.home() / "repos.toml"));

  const auto big = s.dir() / "into" / "big";
  const auto again = s.ovrin({"add", "big", "--path", big.string(), "--from", up.string()});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(git(big, {"status", "--porcelain"}), "");
  EXPECT_EQ(git(big, {"ls-files"}).size(),
            git(up, {"ls-tree", "-r", "--name-only", "main"}).size());
  EXPECT_EQ(git(big, {"rev-parse", "HEAD"}), git(up, {"rev-parse", "main"}));
}

// The remains of an interrupted clone beside the destination are neither
// adopted nor in the way of the next clone.
TEST(AddFrom, RemainsOfAnInterruptedCloneBesideTheDestinationAreLeftOut) {
  Scratch s;
  const auto up = make_source(s);
  const auto remains = s.dir() / "into" / ".cl.ovrin-clone-x1y2z3";
  init_repo(remains);
  const auto cl = s.dir() / "into" / "cl";
  const auto r = s.ovrin({"add", "cl", "--path", cl.string(), "--from", up.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(git(cl, {"status", "--porcelain"}), "");
  EXPECT_EQ(git(cl, {"rev-parse", "HEAD"}), git(up, {"rev-parse", "main"}));
  EXPECT_TRUE(std::filesystem::is_directory(remains / ".git"));
}

TEST(AddFrom, AnEmptyExistingDestinationIsFilledAndKeepsItsPermissions) {
  Scratch s;
  const auto up = make_source(s);
  const auto empty = s.dir() / "empty";
  std::filesystem::create_directories(empty);
  std::filesystem::permissions(empty, std::filesystem::perms(0750));
  const auto before = listing_without_home(s);
  const auto r = s.ovrin({"add", "empty", "--path", empty.string(), "--from", up.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(git(empty, {"status", "--porcelain"}), "");
  EXPECT_EQ(std::filesystem::status(empty).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0750));
  // Nothing else was left beside it.
  EXPECT_EQ(listing_without_home(s), before);
}

} // namespace
} // namespace ovrin::testing
