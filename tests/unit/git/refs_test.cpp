/*
 * Tests the ref helpers on names as plain text and on real repositories, where git's own commands
 * set the scene and read back the result. Moving or deleting a ref can be a compare-and-swap: the
 * caller passes the value it last saw, and a ref found elsewhere raises a stale_ref error with a
 * StaleRef payload. A held lock or a bad name raises an Error of another kind, so callers can tell
 * a lost race from a failure. The Moves fixture supplies three commits, enough for an old value, a
 * new one and a third.
 */
#include "base/error.hpp"
#include "git/branches.hpp"
#include "git/refs.hpp"
#include "git/repository.hpp"
#include "git/revisions.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ovrin::git {
namespace {

using testing::commit_file;
using testing::git;
using testing::TempDir;

// A name as the failure message shows it.
std::string text_of(const std::string& name) {
  std::string out;
  // The casts keep a byte such as 0xe9 from being formatted as a negative number where char is
  // signed. It prints as \xe9, and a newline as \x0a.
  for (const char c : name)
    out += (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
               ? fmt::format("\\x{:02x}", static_cast<unsigned char>(c))
               : std::string(1, c);
  return out;
}

TEST(IsValidBranchName, TakesWhatGitTakesForABranch) {
  // "caf\xe9" is not valid UTF-8, unlike "café". HEAD is well formed as a ref component, but git
  // does not take it for a branch. The last name is given its length of 3, because a plain literal
  // would end at the NUL and test the valid name "a".
  const std::pair<std::string, bool> cases[] = {
      {"main", true},
      {"feature/x", true},
      {"it's", true},
      {"café", true},
      {"v1.2", true},
      {"", false},
      {"x\ntouch PWNED", false},
      {"a b", false},
      {"a..b", false},
      {"x.lock", false},
      {"-x", false},
      {"HEAD", false},
      {"/x", false},
      {"x/", false},
      {"a:b", false},
      {"a~1", false},
      {"a^", false},
      {"a?", false},
      {"a*", false},
      {"a[b", false},
      {"a\\b", false},
      {"a@{1}", false},
      {"caf\xe9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [name, valid] : cases) {
    EXPECT_EQ(is_valid_branch_name(name), valid) << text_of(name);
    if (valid) {
      EXPECT_NO_THROW(require_valid_branch_name(name));
    } else {
      EXPECT_THROW(require_valid_branch_name(name), Error) << text_of(name);
    }
  }
  try {
    require_valid_branch_name("x\ntouch PWNED");
    FAIL();
  } catch (const Error& e) {
    // The newline is escaped in the message, so a bad name cannot break the error over two lines.
    EXPECT_EQ(e.render(), "\"x\\ntouch PWNED\" is not a valid branch name");
  }
}

TEST(ShortRefName, StripsTheFirstKnownPrefix) {
  // One prefix goes and no more: refs/heads/refs/tags/x keeps its refs/tags/x. Outside heads,
  // remotes and tags just refs/ is removed, and a name without it comes back unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"refs/heads/main", "main"},
      {"refs/heads/feature/x", "feature/x"},
      {"refs/remotes/origin/main", "origin/main"},
      {"refs/tags/release", "release"},
      {"refs/notes/commits", "notes/commits"},
      {"refs/heads/refs/tags/x", "refs/tags/x"},
      {"HEAD", "HEAD"},
  };
  for (const auto& [full, short_name] : cases)
    EXPECT_EQ(short_ref_name(full), short_name);
}

TEST(ListRefsSorted, MatchesPrefixesByComponentAndSortsByBytes) {
  TempDir dir;
  const auto repo = dir / "repo";
  testing::init_repo(repo);
  commit_file(repo, "a", "a");
  // ovrinx and ovrin-a share letters with ovrin without being under it. They also test byte order:
  // '-' (0x2d) sorts before '/' (0x2f), so ovrin-a precedes ovrin/late, and b/c precedes ba.
  for (const char* branch : {"b/c", "ba", "a", "ovrinx", "ovrin-a", "skav/run-1"})
    git(repo, {"branch", branch});
  // Moves the branches made so far into packed-refs. A branch created later is a separate file, so
  // the listing has to merge two stores into one order.
  git(repo, {"pack-refs", "--all"});
  git(repo, {"branch", "ovrin/late"}); // loose beside packed
  // The alias is in none of the lists expected below: symbolic refs are left out.
  git(repo, {"symbolic-ref", "refs/heads/alias", "refs/heads/a"});

  const auto names = [&](const std::vector<std::string>& prefixes) {
    std::vector<std::string> out;
    for (const RefEntry& entry : list_refs_sorted(*open_repository(repo), prefixes))
      out.push_back(entry.name);
    return out;
  };
  EXPECT_EQ(
      names({"refs/heads/"}),
      (std::vector<std::string>{"refs/heads/a", "refs/heads/b/c", "refs/heads/ba",
                                "refs/heads/main", "refs/heads/ovrin-a", "refs/heads/ovrin/late",
                                "refs/heads/ovrinx", "refs/heads/skav/run-1"}));
  // The first and last prefixes overlap. A ref that several prefixes cover is still listed once,
  // and ovrinx and ovrin-a stay out.
  const std::vector<std::string> run_prefixes = {"refs/heads/ovrin", "refs/heads/skav/",
                                                 "refs/heads/ovrin/"};
  EXPECT_EQ(names(run_prefixes),
            (std::vector<std::string>{"refs/heads/ovrin/late", "refs/heads/skav/run-1"}));
  // git cannot hold ovrin and ovrin/late together, as one needs a file where the other needs a
  // directory, so the deeper branch goes first.
  git(repo, {"branch", "-D", "ovrin/late"});
  git(repo, {"branch", "ovrin"});
  EXPECT_EQ(names(run_prefixes),
            (std::vector<std::string>{"refs/heads/ovrin", "refs/heads/skav/run-1"}));
  EXPECT_TRUE(names({"refs/tags/"}).empty());
}

TEST(HeadBranchName, IsTheSymbolicTargetEvenWhenUnborn) {
  TempDir dir;
  const auto repo = dir / "repo";
  testing::init_repo(repo, "feature/x");
  // HEAD names feature/x before any commit has created it. The name is read from HEAD alone, so a
  // caller that needs the branch to exist has to ask reference_exists as well.
  EXPECT_EQ(head_branch_name(*open_repository(repo)), "feature/x");
  EXPECT_FALSE(reference_exists(*open_repository(repo), "refs/heads/feature/x"));
  commit_file(repo, "a", "a");
  EXPECT_TRUE(reference_exists(*open_repository(repo), "refs/heads/feature/x"));
  // A detached HEAD holds a commit id and names no branch, hence nullopt.
  git(repo, {"checkout", "-q", "--detach"});
  EXPECT_EQ(head_branch_name(*open_repository(repo)), std::nullopt);
}

// A rebase or bisect detaches HEAD but ends by moving the branch it started
// on, and HEAD may reach a branch through a link only its own worktree holds:
// each counts as having the branch checked out, as git counts it.
TEST(CheckedOutPath, ABranchUnderRebaseOrBisectOrReachedThroughAWorktreeLinkIsCheckedOut) {
  TempDir dir;
  const auto repo = dir / "repo";
  testing::init_repo(repo);
  const std::string first = commit_file(repo, "a", "a");
  commit_file(repo, "b", "b");
  for (const char* branch : {"rebasing", "bisecting", "linked", "shadowed", "plain"})
    git(repo, {"branch", branch});
  git(repo, {"checkout", "-q", "--detach"});
  for (const char* name : {"rebasing", "bisecting"})
    git(repo, {"worktree", "add", "-q", (dir / name).string(), name});
  // Both start detached; their HEADs are pointed at symbolic refs further down.
  for (const char* name : {"link", "shadow"})
    git(repo, {"worktree", "add", "-q", "--detach", (dir / name).string()});
  git(repo, {"worktree", "add", "-q", "-b", "top", (dir / "stack").string()});
  commit_file(dir / "stack", "c", "c");
  // `updating` stays at the commit of file c, between main's tip and `top`. That is inside the
  // HEAD~2 range rebased below, so --update-refs takes it along.
  git(dir / "stack", {"branch", "updating"});
  commit_file(dir / "stack", "d", "d");

  // Stopped at a failing step: HEAD detached, the rebase unfinished.
  EXPECT_NE(testing::git_result(dir / "rebasing", {"rebase", "-q", "-x", "false", "HEAD~1"}).status,
            0);
  // bisect remembers the branch it started from until it is reset, and this session is left open.
  git(dir / "bisecting", {"bisect", "start"});
  git(dir / "bisecting", {"bisect", "bad"});
  git(dir / "bisecting", {"bisect", "good", first});
  // Refs under refs/worktree/ belong to one worktree, so HEAD's link has to be followed in the
  // worktree whose HEAD it is.
  git(dir / "link", {"symbolic-ref", "refs/worktree/alias", "refs/heads/linked"});
  git(dir / "link", {"symbolic-ref", "HEAD", "refs/worktree/alias"});
  // The same link name in the main worktree, pointing elsewhere, must not
  // stand in for the linked worktree's own.
  git(repo, {"symbolic-ref", "refs/worktree/alias", "refs/heads/plain"});
  // The same link name now has three targets in three worktrees: linked, plain and shadowed.
  // Following it in the wrong one would report `plain` as checked out or miss `shadowed`.
  git(dir / "shadow", {"symbolic-ref", "refs/worktree/alias", "refs/heads/shadowed"});
  git(dir / "shadow", {"symbolic-ref", "HEAD", "refs/worktree/alias"});
  // A rebase that moves `updating` too when it finishes.
  EXPECT_NE(
      testing::git_result(dir / "stack", {"rebase", "-q", "--update-refs", "-x", "false", "HEAD~2"})
          .status,
      0);

  const struct {
    std::string branch;
    std::optional<std::filesystem::path> expected;
  } cases[] = {
      {"rebasing", dir / "rebasing"}, {"bisecting", dir / "bisecting"}, {"linked", dir / "link"},
      {"shadowed", dir / "shadow"},   {"updating", dir / "stack"},      {"plain", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(checked_out_path(*open_repository(repo), c.branch), c.expected) << c.branch;
}

TEST(CheckedOutPath, FindsTheWorkTreeOfABranch) {
  TempDir dir;
  const auto repo = dir / "repo";
  testing::init_repo(repo);
  const std::string first = commit_file(repo, "a", "a");
  git(repo, {"branch", "linked"});
  git(repo, {"branch", "spare"});
  git(repo, {"worktree", "add", "-q", (dir / "wt").string(), "linked"});
  // With --detach, HEAD gets the commit of `spare` and not the branch, so `spare` does not count
  // as checked out although its files are there.
  git(repo, {"worktree", "add", "-q", "--detach", (dir / "detached").string(), "spare"});
  git(repo, {"worktree", "add", "-q", "-b", "other", (dir / "other").string()});

  const struct {
    // The worktree the question is asked from. The answer must not depend on it, so `linked` is
    // looked up from the main worktree and from another linked one.
    std::filesystem::path from;
    std::string branch;
    std::optional<std::filesystem::path> expected;
  } cases[] = {
      {repo, "main", repo},
      {repo, "linked", dir / "wt"},
      {dir / "other", "linked", dir / "wt"},
      {dir / "wt", "main", repo},
      {repo, "spare", std::nullopt},
      {repo, "nope", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checked_out_path(*open_repository(c.from), c.branch), c.expected)
        << c.branch << " from " << c.from;
    // The variant that takes a path must agree with the one that takes an open repository. A path
    // that does not exist gives nullopt, as the check after the loop shows, and not an error.
    EXPECT_EQ(branch_checked_out_at(c.from, c.branch), c.expected);
  }
  EXPECT_EQ(branch_checked_out_at(dir / "nowhere", "main"), std::nullopt);

  // A bare main repository has no work tree of its own to count.
  git(dir.path(), {"clone", "-q", "--bare", repo.string(), (dir / "bare.git").string()});
  // The bare clone's HEAD names main too, so HEAD alone is not enough to call a branch checked
  // out.
  EXPECT_EQ(branch_checked_out_at(dir / "bare.git", "main"), std::nullopt);
}

// A repository with three commits A, B and C, and `expected` helpers.
struct Moves {
  TempDir dir;
  std::filesystem::path repo = dir / "repo";
  // Each commit is the child of the one before, and c is main's tip.
  std::string a, b, c;
  Moves() {
    testing::init_repo(repo);
    a = commit_file(repo, "f", "a");
    b = commit_file(repo, "f", "b");
    c = commit_file(repo, "f", "c");
  }
};

TEST(UpdateRef, LosesOnlyToAThirdValue) {
  // What refs/heads/topic holds when update_ref is called.
  enum class Before { Absent, AtA, AtB, AtC, Symbolic };
  // LibraryError stands for an Error of any kind but stale_ref. A ref already at the new value
  // ends there, even though the expected value does not match: only a value that is neither old
  // nor new counts as a lost race.
  enum class Outcome { Done, Stale, LibraryError };
  const struct {
    const char* name;
    Before before;
    bool expect_a; // else expect none
    Outcome outcome;
    const char* message; // for Stale: "moved to a|b" or "deleted"
  } cases[] = {
      {"create", Before::Absent, false, Outcome::Done, ""},
      {"create over A", Before::AtA, false, Outcome::Stale, "a"},
      {"move from A", Before::AtA, true, Outcome::Done, ""},
      {"moved to B meanwhile", Before::AtB, true, Outcome::Stale, "b"},
      {"deleted meanwhile", Before::Absent, true, Outcome::Stale, "deleted"},
      {"symbolic meanwhile", Before::Symbolic, true, Outcome::Stale, "symbolic"},
      {"already at new, expected A", Before::AtC, true, Outcome::LibraryError, ""},
      {"already at new, expected none", Before::AtC, false, Outcome::LibraryError, ""},
  };
  Moves m;
  // The target of the symbolic case. It must still be at b after each round, which shows that
  // update_ref did not write through the link.
  git(m.repo, {"branch", "other", m.b});
  const std::string name = "refs/heads/topic";
  // An absent ref reads as an empty string, so "unchanged" can be checked for the deleted cases
  // too.
  const auto value = [&] {
    return testing::git_result(m.repo, {"rev-parse", "--verify", "-q", name + "^{commit}"}).out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one repository, so each begins by clearing the ref. Without --no-deref, a
    // symbolic topic would send the deletion on to `other`.
    git(m.repo, {"update-ref", "--no-deref", "-d", name});
    switch (c.before) {
    case Before::Absent:
      break;
    case Before::AtA:
      git(m.repo, {"update-ref", name, m.a});
      break;
    case Before::AtB:
      git(m.repo, {"update-ref", name, m.b});
      break;
    case Before::AtC:
      git(m.repo, {"update-ref", name, m.c});
      break;
    case Before::Symbolic:
      git(m.repo, {"symbolic-ref", name, "refs/heads/other"});
      break;
    }
    const std::string before = value();
    Repository repo = open_repository(m.repo);
    const std::optional<git_oid> expected =
        c.expect_a ? std::optional<git_oid>(parse_object_id(m.a)) : std::nullopt;
    try {
      update_ref(*repo, name, parse_object_id(m.c), expected, "test: move");
      EXPECT_EQ(c.outcome, Outcome::Done);
      EXPECT_EQ(git(m.repo, {"rev-parse", name}), m.c);
    } catch (const Error& e) {
      if (e.kind() == ErrorKind::stale_ref) {
        ASSERT_EQ(c.outcome, Outcome::Stale) << e.render();
        const StaleRef* stale = e.payload<StaleRef>();
        ASSERT_NE(stale, nullptr);
        EXPECT_EQ(stale->name, name);
        const std::string kind = c.message;
        const std::string expected_message =
            kind == "deleted"    ? name + " was deleted meanwhile"
            : kind == "symbolic" ? name + " became a symbolic ref to refs/heads/other meanwhile"
                                 : name + " moved to " + (kind == "a" ? m.a : m.b) + " meanwhile";
        EXPECT_EQ(e.chain(), std::vector<std::string>{expected_message});
        // `now` is set when the ref holds an id and `points_to` when it is symbolic; for a deleted
        // ref both are empty.
        EXPECT_EQ(stale->now.has_value(), kind == "a" || kind == "b");
        EXPECT_EQ(stale->points_to.has_value(), kind == "symbolic");
      } else {
        EXPECT_EQ(c.outcome, Outcome::LibraryError) << e.render();
      }
    }
    // Stale or failed, the ref must read the same as before the call.
    if (c.outcome != Outcome::Done) {
      EXPECT_EQ(value(), before);
    }
    EXPECT_EQ(git(m.repo, {"rev-parse", "other"}), m.b);
  }
}

TEST(UpdateRef, WritesTheReflog) {
  Moves m;
  Repository repo = open_repository(m.repo);
  update_ref(*repo, "refs/heads/topic", parse_object_id(m.a), std::nullopt, "ovrin: publish run");
  update_ref(*repo, "refs/heads/topic", parse_object_id(m.b), parse_object_id(m.a),
             "ovrin: advance");
  // The reflog lists the newest entry first, so the creating update comes last.
  EXPECT_EQ(git(m.repo, {"reflog", "show", "--format=%H %gs", "refs/heads/topic"}),
            m.b + " ovrin: advance\n" + m.a + " ovrin: publish run");
}

TEST(UpdateRef, ALostRaceWrappedInTwoContextsIsStillCaughtByKind) {
  Moves m;
  git(m.repo, {"update-ref", "refs/heads/x", m.b});
  try {
    // with_context puts its text in front of an error passing through and keeps the kind and the
    // payload, so an outer caller can still react to a lost race. The texts are rendered outermost
    // first.
    with_context("publishing the run", [&] {
      with_context("moving refs/heads/x", [&] {
        Repository repo = open_repository(m.repo);
        update_ref(*repo, "refs/heads/x", parse_object_id(m.c), parse_object_id(m.a), "m");
      });
    });
    FAIL();
  } catch (const Error& e) {
    ASSERT_EQ(e.kind(), ErrorKind::stale_ref) << e.render();
    EXPECT_EQ(e.render(), "publishing the run: moving refs/heads/x: refs/heads/x moved to " + m.b +
                              " meanwhile");
    const StaleRef* stale = e.payload<StaleRef>();
    ASSERT_NE(stale, nullptr);
    EXPECT_EQ(stale->name, "refs/heads/x");
    ASSERT_TRUE(stale->now.has_value());
    EXPECT_EQ(oid_hex(*stale->now), m.b);
  }
}

TEST(UpdateRef, ALeftoverLockIsALibraryErrorAndWritesNothing) {
  Moves m;
  git(m.repo, {"update-ref", "refs/heads/x", m.a});
  // A writer of a ref takes a .lock file beside it, so this empty file looks like another writer
  // at work. The expected value passed below is right, which leaves the lock as the one reason to
  // fail.
  testing::write_text(m.repo / ".git" / "refs" / "heads" / "x.lock", "");
  Repository repo = open_repository(m.repo);
  try {
    update_ref(*repo, "refs/heads/x", parse_object_id(m.c), parse_object_id(m.a), "m");
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(e.kind(), ErrorKind::stale_ref) << e.render();
    EXPECT_NE(e.render().find("lock"), std::string::npos) << e.render();
  }
  EXPECT_EQ(git(m.repo, {"rev-parse", "refs/heads/x"}), m.a);
}

TEST(UpdateRef, AnInvalidNameIsTheLibrarysError) {
  Moves m;
  Repository repo = open_repository(m.repo);
  // The names lack refs/, contain "..", end in .lock, or end in an empty component. None of them
  // reaches the comparison with the expected value, or the error would be stale_ref.
  for (const char* name : {"main", "refs/heads/a..b", "refs/heads/x.lock", "refs/heads/"}) {
    try {
      update_ref(*repo, name, parse_object_id(m.a), parse_object_id(m.b), "m");
      FAIL() << name;
    } catch (const Error& e) {
      EXPECT_NE(e.kind(), ErrorKind::stale_ref) << name << ": " << e.render();
      EXPECT_NE(e.message().find("is not valid"), std::string::npos) << e.render();
    }
  }
}

TEST(SetSymbolicRef, PointsAtTheTargetWhateverItHeld) {
  Moves m;
  Repository repo = open_repository(m.repo);
  // The target does not exist in this repository; a symbolic ref may point at a ref that is
  // absent.
  set_symbolic_ref(*repo, "refs/remotes/origin/HEAD", "refs/remotes/origin/trunk");
  EXPECT_EQ(git(m.repo, {"symbolic-ref", "refs/remotes/origin/HEAD"}), "refs/remotes/origin/trunk");
  set_symbolic_ref(*repo, "HEAD", "refs/heads/it's");
  EXPECT_EQ(git(m.repo, {"symbolic-ref", "HEAD"}), "refs/heads/it's");
  // Spaces make a ref name invalid, whether it is the target or the ref itself. The last check
  // shows that HEAD kept its earlier target.
  EXPECT_THROW(set_symbolic_ref(*repo, "HEAD", "refs/heads/ trunk "), Error);
  EXPECT_THROW(set_symbolic_ref(*repo, "not a ref", "refs/heads/main"), Error);
  EXPECT_EQ(git(m.repo, {"symbolic-ref", "HEAD"}), "refs/heads/it's");
}

TEST(SetBranch, ChecksBothIdsBeforeTouchingTheRepository) {
  Moves m;
  TempDir nowhere;
  try {
    // The directory holds no repository, so an error about `xyz` shows that the expected id is
    // parsed before anything is opened.
    set_branch(nowhere.path(), "refs/heads/x", m.a, std::string("xyz"), "m");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "`xyz` is not a sha");
  }
  // HEAD is a revision git could resolve, but the new value has to be an object id.
  EXPECT_THROW(set_branch(m.repo, "refs/heads/x", "HEAD", std::nullopt, "m"), Error);
  set_branch(m.repo, "refs/heads/x", m.a, std::nullopt, "m");
  try {
    // The branch is at a, so expecting b loses. The same move expecting a goes through below.
    set_branch(m.repo, "refs/heads/x", m.c, m.b, "m");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::stale_ref) << e.render();
  }
  set_branch(m.repo, "refs/heads/x", m.c, m.a, "m");
  EXPECT_EQ(git(m.repo, {"rev-parse", "x"}), m.c);
}

TEST(DeleteBranch, RemovesTheBranchAndItsReflog) {
  Moves m;
  git(m.repo, {"branch", "done", m.a});
  git(m.repo, {"branch", "packed", m.b});
  // Both branches now live in packed-refs, so deleting them takes a change to that file and not
  // just the removal of a loose one.
  git(m.repo, {"pack-refs", "--all"});
  delete_branch(m.repo, "done");
  delete_branch(m.repo, "packed");
  EXPECT_EQ(testing::git_result(m.repo, {"rev-parse", "--verify", "-q", "done"}).status, 1);
  EXPECT_EQ(testing::git_result(m.repo, {"rev-parse", "--verify", "-q", "packed"}).status, 1);
  // A log left behind could be taken for the history of a later branch of the same name.
  EXPECT_FALSE(std::filesystem::exists(m.repo / ".git" / "logs" / "refs" / "heads" / "done"));
}

TEST(DeleteBranch, RefusesCheckedOutAndMissingBranches) {
  Moves m;
  git(m.repo, {"worktree", "add", "-q", "-b", "busy", (m.dir / "wt").string()});
  // A checkout whose HEAD reaches `deep` through the symbolic `via`, and a
  // symbolic `alias` nobody has checked out.
  git(m.repo, {"worktree", "add", "-q", "-b", "deep", (m.dir / "chain").string()});
  git(m.repo, {"symbolic-ref", "refs/heads/via", "refs/heads/deep"});
  // HEAD now reaches `deep` through `via`, so both count as checked out here: deleting either
  // would leave this HEAD without a commit.
  git(m.dir / "chain", {"symbolic-ref", "HEAD", "refs/heads/via"});
  // `busy` is checked out, but no HEAD goes through `alias`, so the refusal is about the link and
  // not about a checkout.
  git(m.repo, {"symbolic-ref", "refs/heads/alias", "refs/heads/busy"});
  // `second` is the reason that follows "deleting <branch>" in the error chain, and `length` is
  // the number of links. For the missing branch there is a third link, whose text is left open.
  const struct {
    std::string branch;
    std::string second;
    std::size_t length;
  } cases[] = {
      {"main", "cannot delete branch 'main' checked out at '" + m.repo.string() + "'", 2},
      {"busy", "cannot delete branch 'busy' checked out at '" + (m.dir / "wt").string() + "'", 2},
      {"nope", "branch 'nope' not found", 3},
      {"deep", "cannot delete branch 'deep' checked out at '" + (m.dir / "chain").string() + "'",
       2},
      {"via", "cannot delete branch 'via' checked out at '" + (m.dir / "chain").string() + "'", 2},
      {"alias", "refs/heads/alias is a symbolic ref to refs/heads/busy, not a branch of its own",
       2},
  };
  for (const auto& c : cases) {
    try {
      delete_branch(m.repo, c.branch);
      FAIL() << c.branch;
    } catch (const Error& e) {
      // An ASSERT, because a shorter chain would put the index 1 below out of range.
      ASSERT_EQ(e.chain().size(), c.length) << e.render();
      EXPECT_EQ(e.chain()[0], "deleting " + c.branch);
      EXPECT_EQ(e.chain()[1], c.second);
    }
  }
  // A refused deletion must leave the branches and the symbolic refs as they were.
  EXPECT_EQ(git(m.repo, {"rev-parse", "busy"}), m.c);
  EXPECT_EQ(git(m.repo, {"rev-parse", "deep"}), m.c);
  EXPECT_EQ(git(m.repo, {"symbolic-ref", "refs/heads/via"}), "refs/heads/deep");
  EXPECT_EQ(git(m.repo, {"symbolic-ref", "refs/heads/alias"}), "refs/heads/busy");
}

TEST(DeleteBranch, WithAnExpectedTipDeletesOnlyWhileTheBranchIsThere) {
  Moves m;
  git(m.repo, {"branch", "landed", m.b});
  try {
    // `landed` is at b, so an expected tip of a is refused and the branch stays. The same call
    // with b then deletes it.
    delete_branch(m.repo, "landed", m.a);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::stale_ref) << e.render();
    EXPECT_EQ(e.render(), "deleting landed: refs/heads/landed moved to " + m.b + " meanwhile");
  }
  EXPECT_EQ(git(m.repo, {"rev-parse", "landed"}), m.b);
  delete_branch(m.repo, "landed", m.b);
  EXPECT_EQ(testing::git_result(m.repo, {"rev-parse", "--verify", "-q", "landed"}).status, 1);
}

} // namespace
} // namespace ovrin::git
