// Which files a configuration text brings in: a file the watch misses is one
// the assistant could rewrite unseen, so every spelling git accepts counts.

#include "git/configuration_files.hpp"
#include "support/git_config_scope.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ovrin::git {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> includes(const std::string& text) {
  std::vector<std::string> out;
  for (const fs::path& path : configuration_includes(text, "/etc/dir", "/home/me"))
    out.push_back(path.string());
  return out;
}

TEST(ConfigurationIncludes, FollowsEverySpellingGitReads) {
  struct Case {
    const char* label;
    std::string text;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"plain", "[include]\n\tpath = /a/b\n", {"/a/b"}},
      {"relative to the including file", "[include]\npath=more.inc\n", {"/etc/dir/more.inc"}},
      {"home", "[include]\n  path = ~/x.inc\n", {"/home/me/x.inc"}},
      {"any condition", "[includeIf \"gitdir:~/work/\"]\n\tpath = w.inc\n", {"/etc/dir/w.inc"}},
      {"case of section and key",
       "[Include]\n\tPATH = /a\n[INCLUDEIF \"onbranch:x\"]\npath=/b\n",
       {"/a", "/b"}},
      {"quoted with escapes and a comment",
       "[include]\n\tpath = \"/a b\\\\c\" # note\n",
       {"/a b\\c"}},
      {"on the header's line", "[include] path = /same-line\n", {"/same-line"}},
      {"continued line", "[include]\n\tpath = /lo\\\nng\n", {"/long"}},
      {"CRLF", "[include]\r\n\tpath = /crlf\r\n", {"/crlf"}},
      {"other sections ignored", "[core]\n\tpath = /no\n[include.x]\n", {}},
      {"a key that only begins like it", "[include]\n\tpaths = /no\n\tpath\n", {}},
      {"prefix-relative skipped", "[include]\n\tpath = %(prefix)/etc/x\n", {}},
      // Each of these git reads as an include (checked against `git config
      // --includes --show-origin`).
      {"a second header on the same line", "[core][include]path = /two\n", {"/two"}},
      {"after a comment ending in a backslash", "# c:\\\n[include]\npath = /after\n", {"/after"}},
      {"after a value ending in an escaped backslash",
       "[a]\nb = x\\\\\n[include]\npath = /escaped\n",
       {"/escaped"}},
      {"after a byte order mark", "\xef\xbb\xbf[include]\npath = /bom\n", {"/bom"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(includes(c.text), c.expected) << c.label;
}

// git opens an include's path as written, so `..` after a link goes up
// from where the link leads, not from where it stands: a dotfiles folder
// linked into place and including `../shared` reads the dotfiles' own
// `shared`. The watch must look at the file git reads.
TEST(ConfigurationFiles, FollowsAnIncludeThroughALinkAsTheKernelDoes) {
  const testing::TempDir dir;
  const testing::GitConfigScope config{dir / "no-config"};
  fs::create_directories(dir / "dotfiles" / "git");
  fs::create_directories(dir / "repo" / ".git");
  fs::create_directory_symlink(dir / "dotfiles" / "git", dir / "repo" / ".git" / "linked");
  testing::write_text(dir / "repo" / ".git" / "config", "[include]\n\tpath = linked/../shared\n");
  testing::write_text(dir / "dotfiles" / "shared", "[user]\n\tname = Me\n");

  const std::vector<fs::path> files = configuration_files(dir / "repo" / ".git");

  EXPECT_TRUE(std::any_of(files.begin(), files.end(), [&](const fs::path& file) {
    std::error_code ec;
    return fs::equivalent(file, dir / "dotfiles" / "shared", ec);
  })) << ::testing::PrintToString(files);
}

TEST(ConfigurationValues, ReadsEverySubsection) {
  const std::string text = "[credential \"https://h\"]\n\thelper = store\n[credential]\n"
                           "\tHelper = \"!f() { echo; }; f\"\n[core]\n\tsshCommand = ssh -v\n";
  EXPECT_EQ(configuration_values(text, "credential", "helper"),
            (std::vector<std::string>{"store", "!f() { echo; }; f"}));
  EXPECT_EQ(configuration_values(text, "core", "sshcommand"), std::vector<std::string>{"ssh -v"});
}

} // namespace
} // namespace ovrin::git
