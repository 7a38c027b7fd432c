/*
 * Exercises how the workspace finds its home, loads the registry and turns repository entries into
 * checkout paths. The load tests run against real temporary directories, and tests that depend on
 * HOME or OVRIN_HOME set them before the call because the code reads the process environment.
 * Expected failures are compared by their rendered text, in which an outer context and its cause
 * are joined by a colon and a space. Table-driven tests mostly record a failure and carry on, so
 * one bad case does not hide the next.
 */
#include "base/error.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "workspace/workspace.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace ovrin::workspace {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// nullopt means the variable is unset, which is a different case from one set to an empty or blank
// value.
struct HomeCase {
  const char* label;
  std::optional<std::string> ovrin_home;
  std::optional<std::string> home;
  std::string expected; // empty when resolution must fail
};

TEST(Workspace, ResolvesTheHomeDirectory) {
  // OVRIN_HOME wins when it is valid UTF-8 and not blank, and it is used trimmed but otherwise as
  // written. Otherwise `.ovrin` is appended to HOME, whose spaces are kept: ` /home/p` becomes `
  // /home/p/.ovrin`.
  const HomeCase cases[] = {
      {"trimmed OVRIN_HOME", "  /srv/state  ", "/home/p", "/srv/state"},
      {"blank OVRIN_HOME falls through", "   ", "/home/p", "/home/p/.ovrin"},
      {"OVRIN_HOME is not expanded", "~/x", "/home/p", "~/x"},
      {"relative OVRIN_HOME stays relative", "state", "/home/p", "state"},
      {"HOME alone", std::nullopt, "/home/p", "/home/p/.ovrin"},
      {"HOME is not trimmed", std::nullopt, " /home/p", " /home/p/.ovrin"},
      {"empty HOME gives a relative home", std::nullopt, "", ".ovrin"},
      {"invalid UTF-8 OVRIN_HOME falls through", std::string("/srv/\xff"), "/home/p",
       "/home/p/.ovrin"},
      {"nothing set", std::nullopt, std::nullopt, ""},
      {"blank OVRIN_HOME and no HOME", " ", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    c.ovrin_home ? env.set("OVRIN_HOME", *c.ovrin_home) : env.unset("OVRIN_HOME");
    c.home ? env.set("HOME", *c.home) : env.unset("HOME");
    if (c.expected.empty()) {
      try {
        resolve_home();
        // ADD_FAILURE lets the loop go on, where FAIL would return from the test and skip the
        // remaining cases.
        ADD_FAILURE() << c.label << ": resolved";
      } catch (const Error& e) {
        EXPECT_EQ(e.render(), "HOME is unset.: environment variable not found") << c.label;
      }
    } else {
      EXPECT_EQ(resolve_home().string(), c.expected) << c.label;
    }
  }
}

TEST(Workspace, HomeNotValidUnicodeIsReportedAsSuch) {
  ScopedEnv env;
  // The byte 0xFE never occurs in UTF-8, so HOME is present here but unreadable as text.
  env.unset("OVRIN_HOME").set("HOME", "/home/\xfe");
  try {
    resolve_home();
    FAIL() << "resolved";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "HOME is unset.");
    // The outer message is the same as for a missing HOME, so the chain must hold one more link
    // with the cause. Its wording is not pinned.
    EXPECT_EQ(e.chain().size(), 2u);
  }
}

TEST(Workspace, FirstLoadCreatesOnlyTheRunsDirectoryAndWritesNothing) {
  TempDir dir;
  ScopedEnv env;
  env.set("OVRIN_HOME", (dir / "h").string());
  const Workspace ws = load_workspace();
  EXPECT_EQ(ws.home, dir / "h");
  EXPECT_EQ(ws.registry, default_registry());
  std::vector<std::string> entries;
  // The walk is recursive, so a file written inside `runs` would show up as well as a registry
  // file beside it.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "h"))
    entries.push_back(std::filesystem::relative(e.path(), dir / "h").string());
  EXPECT_EQ(entries, std::vector<std::string>{"runs"});
}

mode_t mode_of(const std::filesystem::path& path) {
  // Zeroed first because EXPECT_EQ does not stop the function: if stat fails, the caller gets mode
  // 0 instead of an indeterminate value.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
  return st.st_mode & 07777;
}

// Runs keep copies of private checkouts, transcripts and records: a home and
// a runs directory the load makes are its owner's alone whatever the umask,
// while a home the person made before keeps the mode they gave it.
TEST(Workspace, TheHomeAndRunsItMakesArePrivateWhateverTheUmask) {
  // umask sets the new mask and returns the old one, so the initializer does both. The mask
  // belongs to the whole process, and the destructor must put it back even when an assertion
  // leaves the test early.
  struct Umask {
    mode_t saved;
    explicit Umask(mode_t mask) : saved(::umask(mask)) {}
    ~Umask() { ::umask(saved); }
  };
  // Mask 0 would expose a directory made with default permissions. Mask 0777 strips everything, so
  // a mkdir asking for 0700 would end at 0, and the load has to arrive at 0700 some other way.
  for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    TempDir dir;
    ScopedEnv env;
    env.set("OVRIN_HOME", (dir / "parent" / "h").string());
    {
      // The inner scope limits the mask to the load. The temporary directory is made before it and
      // inspected after it, so neither step is affected by a mask of 0777.
      const Umask umask(mask);
      load_workspace();
    }
    EXPECT_EQ(mode_of(dir / "parent" / "h"), 0700u);
    EXPECT_EQ(mode_of(dir / "parent" / "h" / "runs"), 0700u);
  }
  TempDir dir;
  ScopedEnv env;
  std::filesystem::create_directories(dir / "mine");
  // chmod is not subject to the umask, so the starting mode is exactly 0750. That differs from the
  // 0700 given to new directories, which shows whether the load touched it.
  ASSERT_EQ(::chmod((dir / "mine").c_str(), 0750), 0);
  env.set("OVRIN_HOME", (dir / "mine").string());
  const Umask umask(022);
  load_workspace();
  EXPECT_EQ(mode_of(dir / "mine"), 0750u);
  EXPECT_EQ(mode_of(dir / "mine" / "runs"), 0700u);
}

TEST(Workspace, LoadFailuresCarryTheirContexts) {
  TempDir dir;
  ScopedEnv env;
  env.set("OVRIN_HOME", (dir / "h").string());
  const std::string registry = (dir / "h" / "repos.toml").string();
  struct Case {
    const char* label;
    std::function<void()> arrange;
    // Only the start of the message is compared, since the text after it may come from the parser
    // or a decoder.
    std::string expected_prefix;
  };
  // The context tells which step failed: a registry that cannot be read or decoded starts with
  // `reading`, one that decodes but is rejected starts with `parsing`, and a failure to make
  // `runs` has neither.
  const Case cases[] = {
      {"runs blocked by a file", [&] { testing::write_text(dir / "h" / "runs", "x"); },
       "File exists"},
      {"registry is a directory",
       [&] { std::filesystem::create_directories(dir / "h" / "repos.toml"); },
       "reading " + registry + ": Is a directory"},
      {"registry not UTF-8",
       [&] { testing::write_text(dir / "h" / "repos.toml", "root = \"\xff\"\n"); },
       "reading " + registry + ": "},
      {"registry with an unknown key",
       [&] { testing::write_text(dir / "h" / "repos.toml", "roots = \"x\"\n"); },
       "parsing " + registry + ": TOML parse error at line 1, column 1"},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty home, otherwise the `runs` file or the bad `repos.toml` of
    // the previous case would still be there and cause the wrong failure.
    std::filesystem::remove_all(dir / "h");
    std::filesystem::create_directories(dir / "h");
    c.arrange();
    try {
      load_workspace();
      ADD_FAILURE() << c.label << ": loaded";
    } catch (const Error& e) {
      EXPECT_EQ(e.render().substr(0, c.expected_prefix.size()), c.expected_prefix) << c.label;
    }
  }
}

TEST(Workspace, UsableRepositoryNames) {
  // The cases pin a limit of 64 bytes, ASCII letters of either case, digits, dot, dash and
  // underscore, and no leading dot, which also rules out `.` and `..`.
  const std::pair<std::string, bool> cases[] = {
      {"a", true},
      {std::string(64, 'x'), true},
      {"Web-App_2.0", true},
      {"web-app_2.0", true},
      {"", false},
      {std::string(65, 'x'), false},
      {".", false},
      {"..", false},
      {".hidden", false},
      {"a b", false},
      {"a/b", false},
      {"a:b", false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& [name, usable] : cases)
    EXPECT_EQ(is_usable_repo_name(name), usable) << name;
}

TEST(Workspace, PathBuildersUnderTheHomeRefuseUnusableNames) {
  const std::filesystem::path home = "/h";
  EXPECT_EQ(repo_tasks_dir(home, "web"), "/h/tasks/web");
  EXPECT_EQ(repo_memory_path(home, "web"), "/h/memory/web.json");
  EXPECT_EQ(repo_report_path(home, "web"), "/h/reports/web.jsonl");
  EXPECT_EQ(repo_lock_path(home, "web"), "/h/locks/web.lock");
  // The four builders share one signature, so one loop covers them. Without the refusal,
  // `/h/tasks/../x` would resolve to `/h/x`, outside the tasks directory.
  for (const auto& build : {repo_tasks_dir, repo_memory_path, repo_report_path, repo_lock_path}) {
    try {
      build(home, "../x");
      ADD_FAILURE() << "accepted ../x";
    } catch (const Error& e) {
      EXPECT_EQ(e.render(), "`../x` is not a usable repository name");
    }
  }
}

TEST(Workspace, ExpandsOnlyALeadingTildeSlash) {
  struct Case {
    std::optional<std::string> home;
    std::string input;
    std::string expected;
  };
  // Only `~/` at the very start is replaced, and the slash stays, so `~/` gives `/home/p/`. With
  // HOME unset the input comes back unchanged instead of raising an error.
  const Case cases[] = {
      {"/home/p", "~/src/x", "/home/p/src/x"},
      {"/home/p", "~/", "/home/p/"},
      {"/home/p", "~", "~"},
      {"/home/p", "~user/x", "~user/x"},
      {"/home/p", "/abs/~/x", "/abs/~/x"},
      {std::nullopt, "~/src/x", "~/src/x"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    c.home ? env.set("HOME", *c.home) : env.unset("HOME");
    EXPECT_EQ(expand_home(c.input).string(), c.expected) << c.input;
  }
}

TEST(Workspace, CheckoutPaths) {
  ScopedEnv env;
  env.set("HOME", "/home/p");
  // A blank path means the entry's name under the root, with the root's tilde expanded. A path
  // that is not blank replaces both root and name.
  EXPECT_EQ(entry_checkout_path("~/telvarine", "alpha", ""), "/home/p/telvarine/alpha");
  EXPECT_EQ(entry_checkout_path("~/telvarine", "alpha", "   "), "/home/p/telvarine/alpha");
  EXPECT_EQ(entry_checkout_path("/data", "a", "~/src/x"), "/home/p/src/x");
  // Trimmed only to test blankness: the path is used as written.
  EXPECT_EQ(entry_checkout_path("/data", "a", " /x "), " /x ");

  // The entries `../x` and `/etc` have blank paths, so their names would have to be joined onto
  // the root. The first would climb out of it, and joining an absolute path with std::filesystem
  // drops the root altogether.
  Workspace ws{
      "/h",
      {"~/telvarine", {{"alpha", {""}}, {"../x", {""}}, {"/etc", {" "}}, {"ok.path", {"/p"}}}}};
  EXPECT_EQ(repo_checkout(ws, "alpha"), "/home/p/telvarine/alpha");
  EXPECT_EQ(repo_checkout(ws, "ok.path"), "/p");
  for (const char* escaping : {"../x", "/etc"}) {
    try {
      repo_checkout(ws, escaping);
      ADD_FAILURE() << escaping << " was joined onto the root";
    } catch (const Error& e) {
      EXPECT_EQ(e.render(), fmt::format("`{}` is not a usable repository name", escaping));
    }
  }
  try {
    // Lookup is case-sensitive: `alpha` is registered, yet `Alpha` is not found, and the message
    // repeats the name as it was asked for.
    repo_checkout(ws, "Alpha");
    FAIL() << "found Alpha";
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "no such repository `Alpha` — register your checkout with `ovrin add "
                          "Alpha --path <checkout>`"
                          ", or clone one with `ovrin add Alpha --from <path-or-url>`");
  }
}

// Which other entry has a checkout: every spelling of one directory is the
// same checkout, whether it exists yet or not, and an entry never collides
// with itself.
TEST(Workspace, OtherEntryWithCheckoutComparesDirectoriesNotSpellings) {
  TempDir dir;
  const std::filesystem::path real = dir / "real";
  std::filesystem::create_directories(real);
  std::filesystem::create_directory_symlink(real, dir / "link");
  const std::string root = dir.path().string();
  // `at-root` has no path of its own and so stands for the root joined with its name. `../x` has
  // no usable checkout and must be passed over, not throw: the case for `x` beside the root
  // expects no match.
  const Registry registry{root,
                          {{"at-root", {""}},
                           {"missing", {(dir / "not-yet").string()}},
                           {"real", {real.string()}},
                           {"../x", {""}}}};
  struct Case {
    std::filesystem::path checkout;
    const char* name;
    std::optional<std::string> other;
  };
  // Symlinks, trailing slashes and dot segments must be resolved before comparing. `not-yet/.` has
  // to match `missing` although neither directory exists, so resolution cannot depend on the path
  // being there.
  const Case cases[] = {
      {real, "new", "real"},
      {real.string() + "/", "new", "real"},
      {dir / "link", "new", "real"},
      {dir / "link" / ".." / "real", "new", "real"},
      {dir / "at-root", "new", "at-root"},
      {dir / "not-yet" / ".", "new", "missing"},
      {real, "real", std::nullopt},
      {dir / "elsewhere", "new", std::nullopt},
      {dir.path().parent_path() / "x", "new", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(other_entry_with_checkout(registry, c.checkout, c.name), c.other)
        << c.checkout << " for " << c.name;
}

TEST(Workspace, RegistryPathsListEachDirectoryOnceAsWrittenThenExpanded) {
  ScopedEnv env;
  env.set("HOME", "/home/p");
  struct Case {
    Registry registry;
    std::vector<std::string> expected;
  };
  // In the second case `/data/a` is listed once, because the padded path of `c` is trimmed and
  // then found to be a duplicate, while `~/b` is followed by its expansion. Blank roots and paths
  // add nothing, and `alpha` does not contribute a joined path.
  const Case cases[] = {
      {{"~/telvarine", {{"alpha", {""}}}}, {"~/telvarine", "/home/p/telvarine"}},
      {{"/data", {{"a", {"/data/a"}}, {"b", {"~/b"}}, {"c", {" /data/a "}}}},
       {"/data", "/data/a", "~/b", "/home/p/b"}},
      {{"  ", {{"a", {"  "}}}}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(registry_paths(c.registry), c.expected);
}

TEST(Workspace, NamesComeInByteOrder) {
  // The entries are given out of order on purpose. By byte value `M` (0x4D) sorts before `a`
  // (0x61), and `a.b` before `alpha` because the dot (0x2E) is below `l` (0x6C).
  Workspace ws{"/h", {"/r", {{"zeta", {}}, {"alpha", {}}, {"Mid", {}}, {"a.b", {}}}}};
  EXPECT_EQ(repo_names(ws), (std::vector<std::string>{"Mid", "a.b", "alpha", "zeta"}));
}

} // namespace
} // namespace ovrin::workspace
