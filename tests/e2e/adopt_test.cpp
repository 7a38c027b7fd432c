// `ovrin adopt` over a home of the older layout (one bare origin per
// repository under `<home>/repos`) and checkouts made by hand: what it
// prints, what it rescues, what it writes and where the old origins go.

#include "base/process.hpp"
#include "support/git_fixture.hpp"
#include "support/ovrin_runner.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_state.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ovrin::testing {
namespace {

namespace fs = std::filesystem;

// A bare origin `<home>/repos/<name>.git` holding the given checkout's
// branches as they are now.
fs::path bare_origin(const Scratch& s, const std::string& name) {
  const fs::path origin = s.home() / "repos" / (name + ".git");
  fs::create_directories(origin);
  // `-b main` fixes the origin's HEAD, whatever git's configured default branch is.
  git(origin, {"init", "-q", "--bare", "-b", "main"});
  // Every command makes `runs`: made here, the first one changes nothing.
  fs::create_directories(s.home() / "runs");
  return origin;
}

// `<root>/<name>` on `main` with one commit, its bare origin holding `main`
// and a branch `feat` the checkout no longer has.
fs::path checkout_lacking_feat(const Scratch& s, const fs::path& root, const std::string& name) {
  const fs::path origin = bare_origin(s, name);
  const fs::path checkout = root / name;
  init_repo(checkout, "main");
  commit_file(checkout, "a.txt", "a", "first");
  // Pushing to a path leaves no remote in the checkout, which is why `list` later shows "(no
  // remote)".
  git(checkout, {"push", "-q", origin.string(), "main"});
  git(checkout, {"checkout", "-q", "-b", "feat"});
  commit_file(checkout, "feat.txt", "f", "feature work");
  git(checkout, {"push", "-q", origin.string(), "feat"});
  git(checkout, {"checkout", "-q", "main"});
  // `-D` is needed because `feat` was not merged into `main`, and `-d` would refuse. The checkout
  // has to be off the branch first, since git does not delete the one that is checked out.
  git(checkout, {"branch", "-q", "-D", "feat"});
  return checkout;
}

// The one `repos.retired-…` directory beside the home's files.
fs::path retired_dir(const Scratch& s) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(s.home()))
    if (entry.path().filename().string().starts_with("repos.retired-"))
      found.push_back(entry.path());
  // `EXPECT` rather than `ASSERT`, which cannot be used in a function that returns a value. If
  // none is found the caller gets an empty path, and its own checks fail in turn.
  EXPECT_EQ(found.size(), 1u);
  return found.empty() ? fs::path() : found.front();
}

// Builds the report line for an adopted repository. `extra` goes inside the parentheses and brings
// its own leading comma: ", rescued 1 branch(es)" gives "(default main, rescued 1 branch(es),
// protected)".
std::string protected_line(const std::string& name, const fs::path& checkout,
                           const std::string& extra = "") {
  return fmt::format("{}: {} (default main{}, protected)\n", name, checkout.string(), extra);
}

TEST(Adopt, RescuesTheMissingBranchWritesTheRegistryAndMovesTheOriginsAside) {
  Scratch s;
  const fs::path root = s.dir() / "r";
  const fs::path a = checkout_lacking_feat(s, root, "a");
  // Read before `adopt` runs, because afterwards the origin is no longer at this path.
  const std::string feat_tip = git(s.home() / "repos" / "a.git", {"rev-parse", "feat"});
  bare_origin(s, "b");
  // The old registry names another root and a repository `gone` that has neither origin nor
  // checkout. Neither survives below: the new file is built from what was adopted, not merged into
  // the old one.
  s.write_registry("root = \"/old\"\n\n[repos.a]\n\n[repos.gone]\n");

  const std::string before = tree_state(s.dir());
  // The dry run comes first, on the same state the real run then uses, and the tree must be
  // unchanged after it. Its line for `a` lacks "protected", since no hook was installed. `{{}}` in
  // the format string stands for a literal `{}`.
  const auto dry = s.ovrin({"adopt", "--root", root.string(), "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, fmt::format("a: {} (default main, rescued 1 branch(es) the checkout did not "
                                 "have)\nb: SKIPPED — no checkout at {}\n\n--dry-run: would write "
                                 "{}\n\nroot = \"{}\"\n\n[repos]\na = {{}}\n",
                                 a.string(), (root / "b").string(),
                                 (s.home() / "repos.toml").string(), root.string()));
  EXPECT_EQ(tree_state(s.dir()), before);

  const auto r = s.ovrin({"adopt", "--root", root.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path retired = retired_dir(s);
  // The count of 1 is `b`, which was skipped. Rescuing a branch for `a` is reported but does not
  // ask for attention, so the advice to remove the old directory still stands.
  EXPECT_EQ(r.out,
            protected_line("a", a, ", rescued 1 branch(es) the checkout did not have") +
                fmt::format("b: SKIPPED — no checkout at {}\n\nwrote {}\nmoved the old bare "
                            "origins to {}\ncheck `ovrin status`, then remove that directory "
                            "yourself when you are happy\n\n⚠ 1 repositor(ies) need attention — "
                            "see above\n",
                            (root / "b").string(), (s.home() / "repos.toml").string(),
                            retired.string()));
  EXPECT_EQ(read_text(s.home() / "repos.toml"),
            fmt::format("root = \"{}\"\n\n[repos]\na = {{}}\n", root.string()));
  EXPECT_FALSE(fs::exists(s.home() / "repos"));
  // The origin of the skipped `b` moves as well: the whole directory goes aside, not just what was
  // adopted.
  EXPECT_EQ(names_in(retired), (std::vector<std::string>{"a.git", "b.git"}));

  EXPECT_EQ(git(a, {"rev-parse", "feat"}), feat_tip);
  // The reflog names the place the branch was copied from as it was before the move, because the
  // rescue happens while the origins are still there.
  EXPECT_EQ(git(a, {"reflog", "show", "--format=%gs", "refs/heads/feat"}),
            "ovrin: copied from " + (s.home() / "repos" / "a.git").string());
  EXPECT_EQ(git(a, {"config", "--local", "ovrin.defaultBranch"}), "main");
  EXPECT_EQ(git(a, {"config", "--local", "receive.denyCurrentBranch"}), "refuse");
  EXPECT_TRUE(fs::exists(a / ".git" / "hooks" / "pre-receive"));

  const auto list = s.ovrin({"list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "a  (no remote)\n");
  // Run again, it finds nothing left to move.
  const auto again = s.ovrin({"adopt", "--root", root.string()});
  // The missing `repos` directory is what tells a second run that the work is done.
  EXPECT_EQ(again.out, "nothing to adopt — " + (s.home() / "repos").string() + " does not exist\n");
}

TEST(Adopt, ARootWithNoCheckoutsChangesNothingAndFails) {
  Scratch s;
  // This pair could be adopted under `r`, so the failure below comes from the wrong root and from
  // nothing else in the setup.
  checkout_lacking_feat(s, s.dir() / "r", "a");
  bare_origin(s, "b");
  s.write_registry("root = \"/old\"\n\n[repos.a]\n");
  fs::create_directories(s.dir() / "empty");
  const std::string before = tree_state(s.home());
  // The dry run has to fail in the same way, or it would promise a result the real run does not
  // give.
  for (const bool dry_run : {false, true}) {
    std::vector<std::string> args{"adopt", "--root", (s.dir() / "empty").string()};
    if (dry_run) args.push_back("--dry-run");
    const auto r = s.ovrin(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, fmt::format("error: nothing was adopted: no bare origin has a checkout under "
                                 "{} — is `--root` right?\n",
                                 (s.dir() / "empty").string()));
    // An origin without a checkout is normally just skipped, but when that holds for all of them
    // nothing moves and the old registry stays. Otherwise a mistyped root would replace it with an
    // empty one.
    EXPECT_EQ(tree_state(s.home()), before);
  }
}

TEST(Adopt, WorkOnlyTheOriginHoldsIsReportedCountedAndKept) {
  Scratch s;
  const fs::path root = s.dir() / "r";
  const fs::path a = root / "a";
  const fs::path origin = bare_origin(s, "a");
  init_repo(a, "main");
  commit_file(a, "a.txt", "a", "first");
  git(a, {"push", "-q", origin.string(), "main"});
  // The bare origin got a commit the checkout never saw.
  commit_file(a, "a.txt", "b", "only in the origin");
  git(a, {"push", "-q", origin.string(), "main"});
  // Takes the checkout back by one commit, so the origin's `main` is ahead of it by exactly that
  // commit.
  git(a, {"reset", "-q", "--hard", "HEAD~1"});
  const std::string ahead = git(origin, {"rev-parse", "main"});
  // A branch whose commit is missing: it cannot be copied.
  write_text(origin / "refs" / "heads" / "broken", std::string(40, '1') + "\n");

  const auto r = s.ovrin({"adopt", "--root", root.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path retired = retired_dir(s);
  // One repository with two problems counts once in the last line. `broken` fails because its ref
  // names an object that does not exist, while `main` exists on both sides and is reported, not
  // moved forward. Either way the closing advice turns from removing the old directory to keeping
  // it.
  EXPECT_EQ(r.out,
            fmt::format("a: could not rescue broken: no `broken` in {}\n", origin.string()) +
                protected_line("a", a,
                               ", 1 branch(es) could not be rescued and stay in the old origin, 1 "
                               "branch(es) with commits only the old origin has: `main`") +
                fmt::format("\nwrote {}\nmoved the old bare origins to {}\nkeep that directory: "
                            "branches in it hold commits no checkout has — see above\n\n⚠ 1 "
                            "repositor(ies) need attention — see above\n",
                            (s.home() / "repos.toml").string(), retired.string()));
  // The commit no checkout has can still be reached in the directory that was set aside.
  EXPECT_EQ(git(retired / "a.git", {"rev-parse", "main"}), ahead);
  EXPECT_EQ(git_result(a, {"rev-parse", "--verify", "-q", "refs/heads/broken"}).status, 1);
  // `adopt` adds branches that are missing but leaves one the checkout already has where it
  // stands.
  EXPECT_NE(git(a, {"rev-parse", "main"}), ahead);
}

// An old origin that does not open is not an origin without branches: what
// it holds is unknown, so its directory is to be kept. A checkout that still
// fetches from its old origin would fetch from nowhere once it moves.
TEST(Adopt, UnreadableOriginsAndCheckoutsThatUseTheirOldOriginNeedAttention) {
  Scratch s;
  const fs::path root = s.dir() / "r";
  for (const std::string name : {"a", "b", "c", "d"}) {
    const fs::path checkout = root / name;
    init_repo(checkout, "main");
    commit_file(checkout, "a.txt", "a", "first");
    // `bare_origin` is evaluated as an argument, so the origin exists before the push starts.
    git(checkout, {"push", "-q", bare_origin(s, name).string(), "main"});
  }
  const fs::path origins = s.home() / "repos";
  // An extension this version does not know, and a HEAD gone missing.
  git(origins / "a.git", {"config", "core.repositoryformatversion", "1"});
  // Git ignores an unknown extension at format version 0 and refuses the repository at version 1,
  // so both settings are needed to make it unreadable.
  git(origins / "a.git", {"config", "extensions.frobnicate", "true"});
  // Without a HEAD git does not take the directory for a repository, although its branches and
  // objects are still in it.
  fs::remove(origins / "b.git" / "HEAD");
  git(root / "c", {"remote", "add", "origin", (origins / "c.git").string()});
  git(root / "d", {"remote", "add", "origin", "file://" + (origins / "d").string()});

  const auto r = s.ovrin({"adopt", "--root", root.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // Splits the output into lines without their newlines. It relies on the output ending with a
  // newline: without one `end` would be `npos`, and `at` would go back to 0.
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> split;
    for (std::size_t at = 0; at < r.out.size();) {
      const std::size_t end = r.out.find('\n', at);
      split.push_back(r.out.substr(at, end - at));
      at = end + 1;
    }
    return split;
  }();
  // An `ASSERT`, because the checks below index the first four lines and must not run on fewer.
  ASSERT_GE(lines.size(), 4u) << r.out;
  // The beginning and the end of the line are compared and the reason in the inner parentheses is
  // left open, as it differs between the two kinds of damage.
  for (const auto& [line, name] : {std::pair{lines[0], "a"}, std::pair{lines[1], "b"}}) {
    EXPECT_TRUE(line.starts_with(fmt::format("{}: {} (default main, the old origin cannot be "
                                             "read (",
                                             name, (root / name).string())))
        << line;
    EXPECT_TRUE(line.ends_with(") — its branches were not looked at, protected)")) << line;
  }
  // These lines are known in full. The newline is put back because `protected_line` ends with one.
  for (const auto& [line, name] : {std::pair{lines[2], "c"}, std::pair{lines[3], "d"}})
    EXPECT_EQ(line + "\n",
              protected_line(name, root / name,
                             fmt::format(", its `origin` is the old bare origin, which moves "
                                         "away — point it at the real remote: `git -C {} remote "
                                         "set-url origin <url>`",
                                         (root / name).string())));
  const fs::path retired = retired_dir(s);
  EXPECT_NE(r.out.find(fmt::format("moved the old bare origins to {}\nkeep that directory: an old "
                                   "origin in it could not be read, so what it holds is not known "
                                   "— see above\n\n⚠ 4 repositor(ies) need attention — see "
                                   "above\n",
                                   retired.string())),
            std::string::npos)
      << r.out;
  // Advice to delete the directory must not appear next to advice to keep it.
  EXPECT_EQ(r.out.find("remove that directory yourself"), std::string::npos) << r.out;
  EXPECT_EQ(names_in(retired), (std::vector<std::string>{"a.git", "b.git", "c.git", "d.git"}));
  // The damaged origins are moved as they are: the unknown extension is still set, and in the next
  // check HEAD is still missing.
  EXPECT_NE(read_text(retired / "a.git" / "config").find("frobnicate = true"), std::string::npos);
  EXPECT_FALSE(fs::exists(retired / "b.git" / "HEAD"));
}

// The registry is read from wherever later commands run: a relative root is
// kept absolute, a "~/" root as typed.
TEST(Adopt, ARelativeRootIsStoredAbsolute) {
  Scratch s;
  checkout_lacking_feat(s, s.dir() / "r", "a");
  // The shell changes directory so that `./r/` means the scratch directory's `r`. The stored root
  // has lost both the leading `./` and the trailing slash.
  const auto r = s.shell(R"SH(cd "$SCRATCH" && "$OVRIN" adopt --root ./r/ >/dev/null)SH");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_text(s.home() / "repos.toml"),
            fmt::format("root = \"{}\"\n\n[repos]\na = {{}}\n", (s.dir() / "r").string()));
  const auto list = s.ovrin({"list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "a  (no remote)\n");
}

TEST(Adopt, QuotesNamesThatAreNotBareKeysAndSkipsUnusableOnes) {
  Scratch s;
  // The scratch user's home directory, which `~` in the `--root` below stands for.
  const fs::path root = s.user_home() / "src";
  // A dot is allowed in a repository name but not in a bare TOML key, where `foo.js` would mean a
  // key `js` inside a table `foo`. A space is refused in the name itself.
  for (const std::string name : {"foo.js", "with space"}) {
    const fs::path checkout = root / name;
    init_repo(checkout, "main");
    commit_file(checkout, "a.txt", "a", "first");
    git(checkout, {"push", "-q", bare_origin(s, name).string(), "main"});
  }
  const auto r = s.ovrin({"adopt", "--root", "~/src"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Cuts before the newline of the blank line above "wrote", so what remains is the report lines,
  // each with its own newline.
  EXPECT_EQ(r.out.substr(0, r.out.find("\nwrote")),
            protected_line("foo.js", root / "foo.js") +
                "with space: SKIPPED — not a usable repository name (letters, digits, - _ . "
                "only, no leading dot, ≤64 chars)\n");
  EXPECT_NE(r.out.find("⚠ 1 repositor(ies) need attention"), std::string::npos) << r.out;
  // The root is stored as `~/src`, not expanded, and the name is in quotes.
  EXPECT_EQ(read_text(s.home() / "repos.toml"), "root = \"~/src\"\n\n[repos]\n\"foo.js\" = {}\n");
  const auto list = s.ovrin({"list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "foo.js  (no remote)\n");
}

TEST(Adopt, ALiveDaemonOrRunRefusesButOnlyWithoutDryRun) {
  Scratch s;
  const fs::path root = s.dir() / "r";
  checkout_lacking_feat(s, root, "a");
  process::SpawnOptions options;
  options.argv = {"sleep", "300"};
  options.cwd = "/";
  // A real process that outlives the test's steps, so the lock files can name a pid that is alive.
  process::Child sleeper = process::Child::spawn(options);
  const std::string live = fmt::format("{}\n", sleeper.pid());
  const fs::path lock = s.home() / "locks" / "a.lock";
  // A live pid counts with or without a leading plus sign. 0 and 4294967295 must not: the second
  // is 2^32 − 1, which becomes -1 in a signed 32-bit pid, and to `kill` both 0 and -1 mean groups
  // of processes rather than one holder.
  const struct {
    fs::path file;
    std::string text;
    std::string refusal; // empty: no refusal
  } cases[] = {
      {s.home() / "daemon.lock", live,
       fmt::format("error: the daemon is running (pid {}) — stop it before adopting, or a tick "
                   "will run against a half-migrated workspace\n",
                   sleeper.pid())},
      {s.home() / "daemon.lock", "+" + live,
       fmt::format("error: the daemon is running (pid {}) — stop it before adopting, or a tick "
                   "will run against a half-migrated workspace\n",
                   sleeper.pid())},
      {lock, live,
       fmt::format("error: a run is in flight (pid {}, {}) — wait for it to finish\n",
                   sleeper.pid(), lock.string())},
      {lock, "+" + live,
       fmt::format("error: a run is in flight (pid {}, {}) — wait for it to finish\n",
                   sleeper.pid(), lock.string())},
      {lock, "0\n", ""},
      {lock, "4294967295\n", ""},
  };
  for (const auto& c : cases) {
    write_text(c.file, c.text);
    const std::string before = tree_state(s.dir());
    // A dry run goes ahead even while the daemon or a run is alive, because it writes nothing they
    // could trip over.
    const auto dry = s.ovrin({"adopt", "--root", root.string(), "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(tree_state(s.dir()), before);
    // A real `adopt` would succeed here and leave the later cases nothing to adopt. The file stays
    // in place, so the run after the loop meets the last case's lock, 4294967295.
    if (c.refusal.empty()) continue;
    const auto r = s.ovrin({"adopt", "--root", root.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.refusal);
    EXPECT_EQ(r.out, "");
    // The refusal comes before the first write: origins, registry and checkout are as they were.
    EXPECT_EQ(tree_state(s.dir()), before);
    // Without this a live `daemon.lock` would still be there in the `a.lock` cases and could
    // answer for them.
    fs::remove(c.file);
  }
  // A lock no live process holds does not stand in the way.
  const auto r = s.ovrin({"adopt", "--root", root.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  // The stale lock is passed over, not deleted.
  EXPECT_TRUE(fs::exists(lock));
}

} // namespace
} // namespace ovrin::testing
