// `ovrin list`: registered repositories with their remotes.

#include "support/ovrin_runner.hpp"

#include <gtest/gtest.h>

namespace ovrin::testing {
namespace {

TEST(List, FreshHomeSaysThereAreNoneAndCreatesOnlyRuns) {
  Scratch s;
  const auto r = s.ovrin({"list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "no repositories yet — add one with `ovrin add <name> --from <path-or-url>`\n");
  std::vector<std::string> created;
  for (const auto& e : std::filesystem::recursive_directory_iterator(s.home()))
    created.push_back(std::filesystem::relative(e.path(), s.home()).string());
  EXPECT_EQ(created, std::vector<std::string>{"runs"});
}

TEST(List, NamesInByteOrderWithTheirRemotes) {
  Scratch s;
  const auto src = s.dir() / "src";
  make_git_repo(src / "alpha", "git@github.com:acme/alpha.git");
  make_git_repo(src / "gl", "https://gitlab.com/acme/gl.git");
  make_git_repo(src / "other", "https://example.invalid/o.git");
  make_git_repo(src / "stanza");
  make_git_repo(src / "hosted", "https://git.corp.example/h.git");
  s.write_registry("root = \"" + src.string() + "\"\n" + R"(
[repos.alpha]
[repos."a.b"]
path = "  "
[repos.gl]
[repos.other]
[repos.stanza]
[repos.hosted]
[repos.missing-checkout]
)");
  s.write_operator(R"(
[repos.stanza]
remote = " https://github.com/acme/stanza.git "

[repos.hosted]
host = "GitLab"
)");
  const auto r = s.ovrin({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "a.b               (no remote)\n"
                   "alpha             git@github.com:acme/alpha.git  (github)\n"
                   "gl                https://gitlab.com/acme/gl.git  (gitlab)\n"
                   "hosted            https://git.corp.example/h.git  (gitlab)\n"
                   "missing-checkout  (no remote)\n"
                   "other             https://example.invalid/o.git\n"
                   "stanza            https://github.com/acme/stanza.git  (github)\n");
}

TEST(List, ABrokenOperatorConfigIsIgnored) {
  Scratch s;
  make_git_repo(s.dir() / "src" / "web", "https://github.com/acme/web.git");
  s.write_registry("root = \"" + (s.dir() / "src").string() + "\"\n[repos.web]\n");
  s.write_operator("this is not toml");
  const auto r = s.ovrin({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "web  https://github.com/acme/web.git  (github)\n");
}

} // namespace
} // namespace ovrin::testing
