// A base commit made to hurt whoever checks it out: a tree nested deeper than
// any project's, or attributes that name a filter driver the person's own
// configuration defines. Making the run's checkout of it either refuses
// with an error or writes the commit's files; it never ends the process and
// never runs a program.

#include "base/error.hpp"
#include "git/work_checkout.hpp"
#include "support/git_config_scope.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>

namespace ovrin::git {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::TempDir;

// Commits one file `depth` directories deep (`a/a/.../a/f`) as `main`.
void commit_nested(const fs::path& repo, int depth) {
  std::string path;
  for (int i = 0; i < depth; ++i)
    path += "a/";
  path += "f";
  testing::git_with_input(repo, {"fast-import", "--quiet"},
                          "blob\nmark :1\ndata 2\nx\n\ncommit refs/heads/main\nmark :2\n"
                          "committer Fixture <fixture@example.invalid> 1700000000 +0000\n"
                          "data 5\ndeep\nM 100644 :1 " +
                              path + "\n\n");
}

// Each level of a checkout holds a descriptor and a stack frame while it is
// written: 20,000 levels must be refused with a reason, whatever the
// descriptor limit, never overflow the stack.
TEST(HostileCommitCheckout, ATreeNestedBeyondReasonIsRefusedNotACrash) {
  TempDir dir;
  testing::GitConfigScope config(dir / "config");
  const fs::path source = dir / "source";
  testing::init_repo(source);
  commit_nested(source, 20000);
  try {
    create_run_checkout(source.string(), dir / "run" / "checkout", "ovrin", "refs/heads/main");
    ADD_FAILURE() << "a tree 20,000 directories deep was checked out";
  } catch (const Error& e) {
    EXPECT_NE(e.render().find("nested deeper than 1024 directories"), std::string::npos)
        << e.render();
  }
}

TEST(HostileCommitCheckout, AFilterDriverOfThePersonsConfigurationNeverRuns) {
  TempDir dir;
  const fs::path ran = dir / "ran";
  testing::write_text(dir / "config" / ".gitconfig",
                      fmt::format("[filter \"x\"]\n\tsmudge = touch {0}\n\tclean = touch {0}\n"
                                  "\tprocess = touch {0}\n\trequired = true\n",
                                  ran.string()));
  testing::GitConfigScope config(dir / "config");
  const fs::path source = dir / "source";
  testing::init_repo(source);
  testing::write_text(source / ".gitattributes", "* filter=x\n");
  testing::write_text(source / "lines.txt", "one\n");
  git(source, {"-c", "filter.x.clean=cat", "-c", "filter.x.smudge=cat", "-c",
               "filter.x.process=", "add", "."});
  git(source, {"-c", "filter.x.clean=cat", "commit", "-q", "-m", "filtered"});
  const fs::path checkout = dir / "run" / "checkout";
  try {
    create_run_checkout(source.string(), checkout, "ovrin", "refs/heads/main");
    EXPECT_EQ(testing::read_text(checkout / "lines.txt"), "one\n");
  } catch (const Error&) {
  }
  EXPECT_FALSE(fs::exists(ran));
}

} // namespace
} // namespace ovrin::git
