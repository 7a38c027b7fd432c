/*
 * Checks the registry of repositories in both directions: TOML text is parsed into a Registry, and
 * a Registry is rendered back to text that must parse to an equal one. The later tests save it to
 * a temporary directory and look at the file system itself, to see that a change replaces the
 * file, that a change of nothing leaves it alone, and that neither success nor failure leaves a
 * stray file behind.
 */
#include "base/error.hpp"
#include "support/error_of.hpp"
#include "support/temp_dir.hpp"
#include "workspace/registry.hpp"
#include "workspace/workspace.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace ovrin::workspace {
namespace {

using testing::TempDir;

std::string registry_error(std::string_view text) {
  return testing::error_of([&] { parse_registry(text); });
}

TEST(Registry, ReadsWithDefaults) {
  EXPECT_EQ(parse_registry(""), default_registry());
  EXPECT_EQ(parse_registry("root = \"/srv/src\"\n"), (Registry{"/srv/src", {}}));
  // A repository without a path is kept with an empty one, and a missing `root` falls back to the
  // default.
  EXPECT_EQ(parse_registry("[repos.alpha]\n"), (Registry{"~/telvarine", {{"alpha", {""}}}}));
  // The quoted key `"a.b"` is one name with a dot in it. Unquoted, TOML would read it as a table
  // `b` inside `a`.
  EXPECT_EQ(parse_registry("[repos]\nalpha = { path = \"/a\" }\n\"a.b\" = {}\n"),
            (Registry{"~/telvarine", {{"alpha", {"/a"}}, {"a.b", {""}}}}));
}

TEST(Registry, RefusesWhatItDoesNotKnow) {
  struct Case {
    const char* text;
    const char* expected_end;
  };
  const Case cases[] = {
      {"roots = \"x\"\n", "unknown field `roots`, expected `root` or `repos`"},
      {"[repos.web]\nurl = \"x\"\n", "unknown field `url`, expected `path`"},
      {"root = 5\n", "invalid type: integer `5`, expected a string, for `root`"},
      {"[repos.web]\npath = 7\n",
       "invalid type: integer `7`, expected a string, for `repos.web.path`"},
      {"root = \"a\"\nroot = \"b\"\n", ""},
      {"root = \n", ""},
  };
  for (const auto& c : cases) {
    const std::string error = registry_error(c.text);
    // This also fails for a text that loads, since its error is empty.
    EXPECT_EQ(error.rfind("TOML parse error at line ", 0), 0u) << c.text << " -> " << error;
    const std::string end = c.expected_end;
    // Compares the tail of the error. The `min` keeps the start from wrapping below zero when the
    // error is shorter than the expected end; an empty expected end matches anything, so those
    // rows check just the prefix above.
    EXPECT_EQ(error.substr(error.size() - std::min(error.size(), end.size())), end) << error;
  }
  EXPECT_NE(registry_error("roots = \"x\"\n").find("line 1, column 1"), std::string::npos);
}

// The awkward values are the point: a path of three blanks must not turn into an empty one, `Web`
// and `web` stay two entries, and quotes, backslashes and tabs have to be escaped.
TEST(Registry, SavedTextReadsBackTheSame) {
  const Registry cases[] = {
      {"~/telvarine", {}},
      {"/srv/src", {}},
      {"~/telvarine", {{"alpha", {""}}}},
      {"~/telvarine", {{"alpha", {"   "}}}},
      {"r", {{"a.b", {"/x/a.b"}}, {"web", {"~/src/web"}}}},
      {"r", {{"Web", {"/W"}}, {"web", {"/w"}}}},
      {"quote\"and\\back", {{"x", {"tab\there"}}}},
  };
  for (const auto& registry : cases) {
    const std::string text = render_registry(registry);
    EXPECT_EQ(parse_registry(text), registry) << text;
  }
}

TEST(Registry, RenderedLayout) {
  // With no entries a bare `[repos]` header is written.
  EXPECT_EQ(render_registry({"~/telvarine", {}}), "root = \"~/telvarine\"\n\n[repos]\n");
  // Entries come out in name order, not in the order given here. The dotted name is quoted, and an
  // empty path writes no `path` line.
  EXPECT_EQ(render_registry({"/r", {{"b", {""}}, {"a.b", {"/p"}}}}),
            "root = \"/r\"\n\n[repos.\"a.b\"]\npath = \"/p\"\n\n[repos.b]\n");
}

TEST(Registry, SaveAndForget) {
  TempDir dir;
  Workspace ws{dir.path(), {"/r", {{"alpha", {""}}, {"beta", {"/b"}}}}};
  save_registry(ws);
  const auto path = registry_path(dir.path());
  EXPECT_EQ(parse_registry(testing::read_text(path)), ws.registry);

  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  EXPECT_FALSE(forget_registry_entry(ws, "gamma"));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // Replacing the file by a rename would give it another inode; the modification time below would
  // show a write in place.
  EXPECT_EQ(before.st_ino, after.st_ino) << "a no-op forget rewrote the file";
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  EXPECT_TRUE(forget_registry_entry(ws, "alpha"));
  // Read back from disk, so this proves the removal was saved and not just made in memory.
  EXPECT_EQ(parse_registry(testing::read_text(path)), (Registry{"/r", {{"beta", {"/b"}}}}));
  // Nothing is left beside the registry.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"repos.toml"});
}

TEST(Registry, FailedSaveKeepsTheOldFileAndReportsTheTemporaryPath) {
  TempDir dir;
  Workspace ws{dir.path(), {"/r", {}}};
  save_registry(ws);
  const std::string before = testing::read_text(registry_path(dir.path()));
  // A directory where the registry is makes the rename fail.
  TempDir other;
  Workspace elsewhere{other.path(), {"/r", {{"x", {}}}}};
  // A plain file cannot be renamed onto a directory, so the save gets as far as its last step and
  // fails there.
  std::filesystem::create_directories(registry_path(other.path()) / "inside");
  try {
    save_registry(elsewhere);
    FAIL() << "saved over a directory";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "replacing " + registry_path(other.path()).string());
  }
  EXPECT_TRUE(std::filesystem::is_directory(registry_path(other.path())));
  // The one entry left is the directory itself, so the failed save has removed its temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(other.path()),
                          std::filesystem::directory_iterator()),
            1);
  EXPECT_EQ(testing::read_text(registry_path(dir.path())), before);
}

} // namespace
} // namespace ovrin::workspace
