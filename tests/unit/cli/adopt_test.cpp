// The pieces `adopt` decides with: which entries are bare origins, the
// registry it writes, the name the bare origins are moved to, and which run
// locks stop it.

#include "base/error.hpp"
#include "base/lock_file.hpp"
#include "cli/adopt.hpp"
#include "support/reaped_pid.hpp"
#include "support/temp_dir.hpp"
#include "workspace/registry.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace ovrin::cli {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// Each test calls one function on inputs it builds itself and compares the whole result, so an
// extra, missing or reordered item fails. Directory and lock tests work in a fresh temporary
// directory. The registry text is checked twice, against literal text and by reading it back
// through `parse_registry`. The lock tests use this process as the live owner, so a lock naming
// its pid must be found while the other texts must yield nothing.
TEST(BareOriginNames, TakesEveryUtf8EntryEndingInDotGitInByteOrder) {
  TempDir dir;
  for (const std::string name : {"b.git", "a.git", "Z.git", "foo.js.git", "notes.txt", "git",
                                 ".git", "x.git.bak", "with space.git"})
    fs::create_directories(dir / name);
  write_text(dir / "file.git", "a bare origin need not be a directory to be counted\n");
  // These two leading bytes are not valid UTF-8, so the entry must be missing from the result
  // although it ends in `.git`.
  write_text(dir / std::string("\xff\xfe.git"), "");
  // Byte order puts `Z` (0x5A) before `a` (0x61). One suffix is removed, so `foo.js.git` gives
  // `foo.js`, and a bare `.git`, which would leave an empty name, is not listed.
  EXPECT_EQ(bare_origin_names(dir.path()),
            (std::vector<std::string>{"Z", "a", "b", "file", "foo.js", "with space"}));
}

TEST(BareOriginNames, AnUnlistableDirectoryFailsNamingIt) {
  TempDir dir;
  try {
    bare_origin_names(dir / "missing");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "listing " + (dir / "missing").string());
  }
}

TEST(AdoptRegistryText, IsTheRootAsTypedAndOneEmptyEntryPerName) {
  const struct {
    std::string root;
    std::vector<std::string> names;
    std::string text;
  } cases[] = {
      {"~/src", {"a", "web_2-x"}, "root = \"~/src\"\n\n[repos]\na = {}\nweb_2-x = {}\n"},
      {"/x", {}, "root = \"/x\"\n\n[repos]\n"},
      {"~/src", {"foo.js", "B"}, "root = \"~/src\"\n\n[repos]\n\"foo.js\" = {}\nB = {}\n"},
      {"C:\\a \"q\"\tü", {"a"}, "root = \"C:\\\\a \\\"q\\\"\\tü\"\n\n[repos]\na = {}\n"},
  };
  for (const auto& c : cases) {
    const std::string text = adopt_registry_text(c.root, c.names);
    EXPECT_EQ(text, c.text);
    // Whatever the names and root, the strict reader takes it back as written.
    const workspace::Registry read = workspace::parse_registry(text);
    EXPECT_EQ(read.root, c.root);
    std::vector<std::string> names;
    for (const auto& [name, entry] : read.repos) {
      names.push_back(name);
      EXPECT_EQ(entry.path, "") << name;
    }
    // The text keeps the order given, but reading back iterates by key: `foo.js`, `B` is written
    // that way and returns as `B`, `foo.js`. The names are therefore sorted before comparing.
    std::vector<std::string> sorted = c.names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(names, sorted);
  }
}

TEST(RetiredOriginsName, IsTheUtcSecondWithoutColons) {
  using namespace std::chrono;
  // The 999 milliseconds show that the fraction is dropped, not rounded: the name must end in 03
  // seconds, not 04.
  const time::TimePoint at =
      sys_days{year{2026} / 12 / 9} + hours{7} + minutes{5} + seconds{3} + milliseconds{999};
  EXPECT_EQ(retired_origins_name(at), "repos.retired-2026-12-09T070503Z");
}

TEST(LiveRunLock, OnlyALiveTrustedOwnerCounts) {
  const std::string self = render_lock_owner(this_lock_owner());
  const struct {
    std::string text;
    bool live;
  } cases[] = {
      {self, true},
      {fmt::format("{}\n", this_lock_owner().pid), true},
      {fmt::format("+{}\n", this_lock_owner().pid), true},
      {"0\n", false},
      {"4294967295\n", false},
      {"-1\n", false},
      {fmt::format("{}\n", testing::reaped_pid()), false},
      {fmt::format("{}\nThu Jan  1 00:00:00 1970\n", this_lock_owner().pid), false},
      {"not a pid\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    TempDir home;
    write_text(home / "locks" / "web.lock", c.text);
    // Every live row names this process, so one pid serves them all. The row with a 1970 start
    // time has the same live pid and must still give nothing.
    const std::optional<LiveLock> expected =
        c.live ? std::optional(LiveLock{home / "locks" / "web.lock", this_lock_owner().pid})
               : std::nullopt;
    EXPECT_EQ(live_run_lock(home.path()), expected) << c.text;
  }
}

TEST(LiveRunLock, MissingOrUnreadableEntriesAreNoObstacle) {
  TempDir home;
  EXPECT_EQ(live_run_lock(home.path()), std::nullopt);
  fs::create_directories(home / "locks" / "a-directory.lock");
  write_text(home / "locks" / "b.lock", "0\n");
  EXPECT_EQ(live_run_lock(home.path()), std::nullopt);
  // The directory and the dead owner stay in place, so finding `c.lock` proves that neither ends
  // the search.
  write_text(home / "locks" / "c.lock", render_lock_owner(this_lock_owner()));
  EXPECT_EQ(live_run_lock(home.path()), (LiveLock{home / "locks" / "c.lock", ::getpid()}));
}

} // namespace
} // namespace ovrin::cli
