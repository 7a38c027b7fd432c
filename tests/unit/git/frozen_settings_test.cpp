#include "git/frozen_settings.hpp"
#include "support/git_config_scope.hpp"
#include "support/temp_dir.hpp"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace ovrin::git {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The person's files where libgit2 looks for them in this test: the global
// `.gitconfig`, the XDG `config` and `ignore`, the system `gitconfig`.
struct Outside {
  TempDir dir;
  fs::path files = dir / "outside";
  testing::GitConfigScope scope{files};
};

std::optional<std::string> value_of(git_config& config, const char* name) {
  git_config_entry* entry = nullptr;
  if (git_config_get_entry(&entry, &config, name) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  std::string value = entry->value != nullptr ? entry->value : "";
  git_config_entry_free(entry);
  return value;
}

std::vector<std::string> values_of(git_config& config, const char* name) {
  std::vector<std::string> values;
  git_config_get_multivar_foreach(
      &config, name, nullptr,
      [](const git_config_entry* entry, void* out) {
        static_cast<std::vector<std::string>*>(out)->push_back(entry->value);
        return 0;
      },
      &values);
  git_error_clear();
  return values;
}

TEST(FrozenSettings, KeepsEveryValueAsTheLevelsGaveItWhateverTheFilesSayLater) {
  Outside o;
  const std::string awkward = R"(  both "quotes" \ and ; not # comments	tab)";
  write_text(o.files / "gitconfig", "[user]\n\tname = system\n[core]\n\tautocrlf = true\n");
  write_text(o.files / ".gitconfig",
             "[user]\n\tname = \"  both \\\"quotes\\\" \\\\ and ; not # comments\\ttab\"\n"
             "[url \"https://example.invalid/a.b/\"]\n\tinsteadOf = x:\n"
             "[include]\n\tpath = more\n[core]\n\ttrustctime = false\n"
             "\tfilemode = false\n\tsymlinks = false\n");
  write_text(o.files / "more", "[alias]\n\tmulti = one\n\tmulti = two\n");
  const auto settings = FrozenSettings::take();
  for (const char* name : {"gitconfig", ".gitconfig", "more"})
    write_text(o.files / name, "[user]\n\tname = later\n[alias]\n\tmulti = later\n");

  const Config config = settings->configuration();
  EXPECT_EQ(value_of(*config, "user.name"), awkward);
  EXPECT_EQ(value_of(*config, "url.https://example.invalid/a.b/.insteadof"), "x:");
  EXPECT_EQ(value_of(*config, "core.autocrlf"), "true");
  EXPECT_EQ(values_of(*config, "alias.multi"), (std::vector<std::string>{"one", "two"}));
  // What the include brought is in; the include itself would read the file again.
  EXPECT_EQ(value_of(*config, "include.path"), std::nullopt);
  // The one stat field no process but the kernel sets is always compared.
  EXPECT_EQ(value_of(*config, "core.trustctime"), "true");
  // The work checkout lies on a file system ovrin made it on, which keeps
  // executable bits and links: git's own probe writes these two into the
  // checkout's file, which the frozen settings leave out, and without them
  // an entry's mode would be taken from the index, the assistant's.
  EXPECT_EQ(value_of(*config, "core.filemode"), "true");
  EXPECT_EQ(value_of(*config, "core.symlinks"), "true");
}

TEST(FrozenSettings, TheIgnoreAndAttributesInEffectAreSealedCopies) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files; // under `outside`
    std::string ignore, attributes;
  };
  for (const Case& c : {
           Case{"the XDG files",
                {{"ignore", ".DS_Store\n"}, {"attributes", "*.sh text\n"}},
                ".DS_Store\n",
                "*.sh text\n"},
           Case{"files the global configuration names",
                {{".gitconfig", "[core]\n\texcludesFile = ~/mine\n\tattributesFile = ~/attrs\n"},
                 {"mine", "*.tmp\n"},
                 {"attrs", "* -text\n"},
                 {"ignore", "ignored, never read\n"}},
                "*.tmp\n",
                "* -text\n"},
           Case{"the system file, its rules first so that the global ones win",
                {{"gitattributes", "*.bat text eol=crlf"}, {"attributes", "*.bat -text\n"}},
                "",
                "*.bat text eol=crlf\n*.bat -text\n"},
           Case{"none at all", {}, "", ""},
       }) {
    Outside o;
    for (const auto& [name, text] : c.files)
      write_text(o.files / name, text);
    const auto settings = FrozenSettings::take();
    // Written after the settings were taken: read by nothing.
    write_text(o.files / "ignore", "*\n");
    write_text(o.files / "attributes", "* ident\n");
    write_text(o.files / "gitattributes", "* binary\n");

    const Config config = settings->configuration();
    const std::optional<std::string> ignore = value_of(*config, "core.excludesfile");
    const std::optional<std::string> attributes = value_of(*config, "core.attributesfile");
    ASSERT_TRUE(ignore && attributes) << c.name;
    EXPECT_EQ(read_text(*ignore), c.ignore) << c.name;
    EXPECT_EQ(read_text(*attributes), c.attributes) << c.name;
    // Not even ovrin can write them.
    const int fd = ::open(ignore->c_str(), O_WRONLY);
    if (fd >= 0) {
      EXPECT_EQ(::write(fd, "*\n", 2), -1) << c.name;
      EXPECT_EQ(errno, EPERM) << c.name;
      ::close(fd);
    } else {
      EXPECT_EQ(errno, EPERM) << c.name;
    }
  }
}

} // namespace
} // namespace ovrin::git
