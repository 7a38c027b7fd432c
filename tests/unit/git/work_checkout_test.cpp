#include "git/repository.hpp"
#include "git/revisions.hpp"
#include "git/work_checkout.hpp"
#include "support/git_config_scope.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_state.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace ovrin::git {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::TempDir;

// Files in the object store that hold objects (loose objects and packs),
// skipping `info/`, which only says where else to look.
std::vector<fs::path> own_object_files(const fs::path& objects) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(objects))
    if (entry.is_regular_file() && entry.path().parent_path().filename() != "info")
      found.push_back(entry.path());
  return found;
}

// A source with the branches main and feature/x, feature/x one commit ahead.
struct Source {
  TempDir dir;
  fs::path repo = dir / "source";
  std::string main_tip;
  std::string feature_tip;

  Source() {
    testing::init_repo(repo);
    testing::commit_file(repo, "README.md", "hello\n", "first");
    main_tip = testing::commit_file(repo, "src/app.txt", "app\n", "second");
    git(repo, {"branch", "feature/x"});
    git(repo, {"checkout", "-q", "feature/x"});
    feature_tip = testing::commit_file(repo, "feature.txt", "x\n", "feature");
    git(repo, {"checkout", "-q", "main"});
  }
};

TEST(CreateWorkCheckout, BorrowsObjectsAndSetsUpBranchesIdentityAndFiles) {
  Source source;
  const fs::path checkout = source.dir / "run" / "checkout";
  const git_oid base =
      create_run_checkout(source.repo.string(), checkout, "ovrin", "refs/heads/main");
  EXPECT_EQ(oid_hex(base), source.main_tip);

  EXPECT_EQ(git(checkout, {"for-each-ref", "--format=%(refname) %(objectname)"}),
            fmt::format("refs/heads/ovrin {}\nrefs/remotes/origin/feature/x {}\n"
                        "refs/remotes/origin/main {}",
                        source.main_tip, source.feature_tip, source.main_tip));
  EXPECT_EQ(git(checkout, {"symbolic-ref", "HEAD"}), "refs/heads/ovrin");
  EXPECT_EQ(git(checkout, {"reflog", "show", "--format=%gs|%gn <%ge>", "refs/heads/ovrin"}),
            "branch: Created from refs/heads/main|skav <ovrin@localhost>");
  EXPECT_EQ(git(checkout, {"config", "--local", "user.name"}), "skav");
  EXPECT_EQ(git(checkout, {"config", "--local", "user.email"}), "ovrin@localhost");
  EXPECT_EQ(std::string(checkout_identity.email).size(), 15u);
  EXPECT_EQ(git(checkout, {"config", "--local", "remote.origin.url"}), source.repo.string());
  EXPECT_EQ(git(checkout, {"config", "--local", "remote.origin.fetch"}),
            "+refs/heads/*:refs/remotes/origin/*");

  // Clean: every file written and the index matching them.
  EXPECT_EQ(git(checkout, {"status", "--porcelain", "--untracked-files=all"}), "");
  EXPECT_EQ(testing::read_text(checkout / "src" / "app.txt"), "app\n");
  EXPECT_FALSE(fs::exists(checkout / "feature.txt"));

  const fs::path objects = checkout / ".git" / "objects";
  EXPECT_EQ(testing::read_text(objects / "info" / "alternates"),
            (source.repo / ".git" / "objects").string() + "\n");
  EXPECT_EQ(own_object_files(objects), std::vector<fs::path>{});

  // New objects land in the checkout's own store, never in the source's.
  testing::commit_file(checkout, "new.txt", "new\n", "run commit");
  EXPECT_FALSE(own_object_files(objects).empty());
  EXPECT_NE(
      testing::git_result(source.repo, {"cat-file", "-e", git(checkout, {"rev-parse", "HEAD"})})
          .status,
      0)
      << "the run's commit must not reach the source";
}

TEST(CreateWorkCheckout, AnUnknownBaseFailsBeforeAnythingIsMade) {
  Source source;
  const fs::path checkout = source.dir / "checkout";
  try {
    create_run_checkout(source.repo.string(), checkout, "ovrin", "refs/heads/nope");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.render(),
              fmt::format("`refs/heads/nope` does not resolve in {}", source.repo.string()));
  }
  EXPECT_FALSE(fs::exists(checkout));

  TempDir empty;
  EXPECT_THROW(create_run_checkout(empty.path().string(), checkout, "ovrin", "HEAD"), Error);
  EXPECT_FALSE(fs::exists(checkout));
}

TEST(CreateWorkCheckout, AnInvalidBranchNameFailsAfterTheRepositoryWasMade) {
  Source source;
  const fs::path checkout = source.dir / "checkout";
  EXPECT_THROW(create_run_checkout(source.repo.string(), checkout, "bad..name", "HEAD"), Error);
  // Failures half-way leave what was made, for the run's record.
  EXPECT_TRUE(fs::exists(checkout / ".git" / "objects" / "info" / "alternates"));
}

TEST(CreateWorkCheckout, ALinkedWorktreeBorrowsFromTheMainRepositorysObjects) {
  Source source;
  const fs::path linked = source.dir / "linked";
  git(source.repo, {"worktree", "add", "-q", linked.string(), "feature/x"});
  const fs::path checkout = source.dir / "checkout";
  const git_oid base = create_run_checkout(linked.string(), checkout, "ovrin", "HEAD");
  EXPECT_EQ(oid_hex(base), source.feature_tip);
  EXPECT_EQ(testing::read_text(checkout / ".git" / "objects" / "info" / "alternates"),
            (source.repo / ".git" / "objects").string() + "\n");
  EXPECT_EQ(testing::read_text(checkout / "feature.txt"), "x\n");
}

TEST(CreateWorkCheckout, ANonUtf8SourcePathFailsAfterIdentityWasWritten) {
  TempDir dir;
  const fs::path source = dir / "caf\xff";
  testing::init_repo(source);
  testing::commit_file(source, "a.txt", "a\n");
  const fs::path checkout = dir / "checkout";
  try {
    create_run_checkout(source.string(), checkout, "ovrin", "HEAD");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "non-utf8 checkout path");
  }
  EXPECT_TRUE(fs::exists(checkout / ".git" / "objects" / "info" / "alternates"));
  EXPECT_EQ(git(checkout, {"config", "--local", "user.name"}), "skav");
  EXPECT_EQ(git(checkout, {"config", "--local", "user.email"}), "ovrin@localhost");
}

TEST(CreateSiblingCheckout, TakesTheSiblingsCurrentBranchOrMainWhenDetached) {
  struct Case {
    const char* name;
    bool detach;
    const char* branch;
  };
  for (const Case& c : {Case{"on dev", false, "dev"}, Case{"detached", true, "main"}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path sibling = dir / "sibling";
    testing::init_repo(sibling, "trunk");
    testing::commit_file(sibling, "a.txt", "a\n");
    git(sibling, {"checkout", "-q", "-b", "dev"});
    const std::string head = testing::commit_file(sibling, "b.txt", "b\n");
    if (c.detach) git(sibling, {"checkout", "-q", "--detach"});

    const fs::path checkout = dir / "checkout";
    create_sibling_checkout(sibling.string(), checkout);
    EXPECT_EQ(git(checkout, {"symbolic-ref", "HEAD"}), fmt::format("refs/heads/{}", c.branch));
    EXPECT_EQ(git(checkout, {"rev-parse", "HEAD"}), head);
    EXPECT_EQ(git(checkout, {"rev-parse", "refs/remotes/origin/dev"}), head);
    EXPECT_EQ(testing::read_text(checkout / "b.txt"), "b\n");
    EXPECT_EQ(git(checkout, {"reflog", "show", "--format=%gs", c.branch}),
              "branch: Created from HEAD");
  }
}

// A run's copies can fetch from where they came from but never push there:
// what an assistant pushes by habit from a run's own checkout or a sibling's
// copy must not reach a repository that ovrin would later land.
TEST(CreateWorkCheckout, NoCopyCanPushBackIntoItsSource) {
  struct Case {
    const char* name;
    bool sibling;
  };
  for (const Case& c : {Case{"the run's checkout", false}, Case{"a sibling's copy", true}}) {
    SCOPED_TRACE(c.name);
    Source source;
    const fs::path checkout = source.dir / "run" / "checkout";
    if (c.sibling)
      create_sibling_checkout(source.repo.string(), checkout);
    else
      create_run_checkout(source.repo.string(), checkout, "ovrin", "refs/heads/main");
    testing::commit_file(checkout, "new.txt", "new\n", "the assistant's commit");
    const std::string before = testing::repository_state(source.repo);

    for (const std::vector<std::string>& push :
         {std::vector<std::string>{"push", "origin", "HEAD"},
          std::vector<std::string>{"push", "origin", "HEAD:refs/heads/ovrin"},
          std::vector<std::string>{"push", "-f", "origin", "HEAD:refs/heads/main"}}) {
      const testing::CommandResult pushed = testing::git_result(checkout, push);
      EXPECT_NE(pushed.status, 0) << pushed.out;
      EXPECT_NE(pushed.err.find(unpushable_origin), std::string::npos) << pushed.err;
    }
    EXPECT_EQ(testing::repository_state(source.repo), before);
    // Fetching still reads the source.
    EXPECT_EQ(testing::git_result(checkout, {"fetch", "-q", "origin"}).status, 0);
  }
}

TEST(CreateWorkCheckout, ALargeRepositoryIsBorrowedNotCopied) {
  TempDir dir;
  const fs::path source = dir / "source";
  testing::init_repo(source);
  const std::string tip = testing::commit_many_files(source, "main", 50000);
  const fs::path checkout = dir / "checkout";
  create_run_checkout(source.string(), checkout, "ovrin", "refs/heads/main");
  const fs::path objects = checkout / ".git" / "objects";
  EXPECT_EQ(testing::read_text(objects / "info" / "alternates"),
            (source / ".git" / "objects").string() + "\n");
  EXPECT_EQ(own_object_files(objects), std::vector<fs::path>{});
  EXPECT_EQ(git(checkout, {"rev-parse", "HEAD"}), tip);
  EXPECT_EQ(testing::read_text(checkout / "d049" / "f049999.txt"), "content\n");
  EXPECT_EQ(git(checkout, {"status", "--porcelain", "--untracked-files=all"}), "");
}

// The first files are written by ovrin itself: each as git would write it,
// with the index saying the tree is clean.
TEST(CreateWorkCheckout, WritesModesLinksSubmodulesAndFilteredFilesAsGitWould) {
  struct Case {
    const char* name;
    bool symlinks; // the machine's `core.symlinks`
  };
  for (const Case& c : {Case{"links as links", true}, Case{"links as files", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.symlinks)
      testing::write_text(dir / "config" / ".gitconfig", "[core]\n\tsymlinks = false\n");
    testing::GitConfigScope config(dir / "config");
    const fs::path source = dir / "source";
    testing::init_repo(source);
    testing::write_text(source / ".gitattributes", "*.txt text eol=crlf\n");
    testing::write_text(source / "lines.txt", "one\ntwo\n");
    testing::write_text(source / "tools" / "run.sh", "#!/bin/sh\n");
    fs::permissions(source / "tools" / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
    fs::create_symlink("tools/run.sh", source / "link");
    git(source, {"add", "."});
    const std::string other = testing::commit_file(source, "plain.md", "plain\n", "first");
    git(source, {"update-index", "--add", "--cacheinfo", "160000," + other + ",vendor/lib"});
    git(source, {"commit", "-q", "-m", "with a submodule"});

    const fs::path checkout = dir / "run" / "checkout";
    create_run_checkout(source.string(), checkout, "ovrin", "refs/heads/main");
    EXPECT_EQ(testing::read_text(checkout / "lines.txt"), "one\r\ntwo\r\n");
    EXPECT_EQ(testing::read_text(checkout / "plain.md"), "plain\n");
    struct stat st {};
    ASSERT_EQ(::stat((checkout / "tools" / "run.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0111u);
    ASSERT_EQ(::stat((checkout / "plain.md").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0u);
    EXPECT_EQ(fs::is_symlink(checkout / "link"), c.symlinks);
    const std::string link_holds = c.symlinks ? fs::read_symlink(checkout / "link").string()
                                              : testing::read_text(checkout / "link");
    EXPECT_EQ(link_holds, "tools/run.sh");
    EXPECT_TRUE(fs::is_directory(checkout / "vendor" / "lib"));
    EXPECT_TRUE(fs::is_empty(checkout / "vendor" / "lib"));
    EXPECT_EQ(git(checkout, {"ls-files", "-s", "vendor/lib"}),
              "160000 " + other + " 0\tvendor/lib");
    // git as the test runs it takes links as links: with them off, the file
    // ovrin wrote in the link's place is what the machine's git would write.
    if (c.symlinks) {
      EXPECT_EQ(git(checkout, {"status", "--porcelain", "--untracked-files=all"}), "");
    }
  }
}

TEST(CheckoutTree, ABareRepositoryFailsWithoutWritingAnIndex) {
  Source source;
  const fs::path bare = source.dir / "bare.git";
  git(source.dir.path(), {"clone", "-q", "--bare", source.repo.string(), bare.string()});
  Repository repo = open_repository(bare);
  try {
    checkout_tree(*repo, parse_object_id(source.main_tip));
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "a bare work checkout");
  }
  EXPECT_FALSE(fs::exists(bare / "index"));
}

TEST(CheckoutTree, AFileAlreadyThereIsACollisionNotAnError) {
  Source source;
  const fs::path target = source.dir / "target";
  testing::init_repo(target);
  testing::write_text(target / ".git" / "objects" / "info" / "alternates",
                      (source.repo / ".git" / "objects").string() + "\n");
  testing::write_text(target / "README.md", "the person's own\n");
  Repository repo = open_repository(target);
  checkout_tree(*repo, parse_object_id(source.main_tip));
  EXPECT_EQ(testing::read_text(target / "README.md"), "the person's own\n");
  EXPECT_EQ(testing::read_text(target / "src" / "app.txt"), "app\n");
}

TEST(CheckoutTree, AFileThatCannotBeWrittenNamesTheCommitAndThePath) {
  TempDir dir;
  const fs::path source = dir / "source";
  testing::init_repo(source);
  // A name longer than any Linux file system takes: git stores it, but no
  // working tree can hold it.
  const std::string long_name(300, 'n');
  const std::string tree = testing::git_with_input(
      source, {"mktree"},
      fmt::format("100644 blob {}\t{}\n", git(source, {"hash-object", "-w", "/dev/null"}),
                  long_name));
  const std::string commit = git(source, {"commit-tree", "-m", "long", tree});
  const fs::path target = dir / "target";
  testing::init_repo(target);
  testing::write_text(target / ".git" / "objects" / "info" / "alternates",
                      (source / ".git" / "objects").string() + "\n");
  Repository repo = open_repository(target);
  try {
    checkout_tree(*repo, parse_object_id(commit));
    FAIL() << "expected an error";
  } catch (const Error& e) {
    ASSERT_EQ(e.chain().size(), 2u) << e.render();
    EXPECT_EQ(e.chain()[0], fmt::format("checking out {}", commit));
    EXPECT_NE(e.chain()[1].find(long_name), std::string::npos) << e.render();
  }
}

} // namespace
} // namespace ovrin::git
