// `ovrin add --from`: registering a repository by cloning it first.

#include "support/git_fixture.hpp"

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

} // namespace
} // namespace ovrin::testing
