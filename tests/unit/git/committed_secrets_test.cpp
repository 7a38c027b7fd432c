/*
 * Checks the search for known secret values in the commits between a base and a tip. Each test
 * declares the known secrets, makes commits with git, then compares the result: the secret's name
 * and the place it was found. That place is a file path, or a phrase naming the commit when the
 * value sits in the commit's own text. The base is itself outside the search.
 */
#include "git/committed_secrets.hpp"
#include "git/repository.hpp"
#include "git/revisions.hpp"
#include "support/git_fixture.hpp"
#include "support/known_secrets.hpp"
#include "support/temp_dir.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace ovrin::git {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::KnownSecrets;
using testing::TempDir;
using testing::write_text;

const std::string committed_token = "ghp_commit0123456789abcdef";

// A file of `size` bytes of filler with the token starting at `at`.
std::string filler_holding_token(std::size_t size, std::size_t at) {
  // Replacing as many bytes as the token has keeps the content at `size`, provided `at` leaves
  // room for the whole token.
  std::string content(size, '.');
  content.replace(at, committed_token.size(), committed_token);
  return content;
}

std::optional<CommittedSecret> secret_between(const fs::path& repo, const std::string& tip,
                                              const std::string& base) {
  // Opened anew for each search, after the git commands have written their objects. The tip comes
  // before the base, and both are full ids, not names to resolve.
  const Repository opened = open_repository(repo);
  return find_committed_secret(*opened, parse_object_id(tip), parse_object_id(base));
}

// What the commits after the base add is looked through, wherever the value
// sits, in whatever commit of the range; what the base held already is not.
TEST(FindCommittedSecret, FindsTheValueWhereverTheRunsCommitsPutIt) {
  // Nothing passes `known` to the search, which still has to report its name GH_TOKEN; keep the
  // object in scope until the last search.
  const KnownSecrets known({{"GH_TOKEN", committed_token}});
  TempDir dir;
  const fs::path repo = dir / "repo";
  testing::init_repo(repo);
  // The person's own repository may hold the value already: not the run's.
  const std::string base =
      testing::commit_file(repo, "settings.txt", "token " + committed_token + "\n", "base");

  // `commits` is a function so that a case's commits are made only when its turn comes, on a
  // branch fresh from the base.
  struct Case {
    std::string name;
    std::function<void()> commits;
    std::optional<CommittedSecret> found;
  };
  const auto commit = [&](const std::string& file, const std::string& content) {
    testing::commit_file(repo, file, content);
  };
  const Case cases[] = {
      {"nothing", [&] { commit("clean.txt", "nothing here\n"); }, std::nullopt},
      {"base untouched, other file changed", [&] { commit("settings2.txt", "more settings\n"); },
       std::nullopt},
      {"a new file", [&] { commit("deep/dir/leak.txt", committed_token); },
       CommittedSecret{"GH_TOKEN", "deep/dir/leak.txt"}},
      {"added, then removed by a later commit",
       [&] {
         // The tip's tree no longer holds the file, so comparing just base and tip would miss it.
         commit("leak.txt", "x" + committed_token);
         git(repo, {"rm", "-q", "leak.txt"});
         git(repo, {"commit", "-q", "-m", "gone"});
       },
       CommittedSecret{"GH_TOKEN", "leak.txt"}},
      {"a path", [&] { commit("notes/" + committed_token + ".txt", "harmless\n"); },
       CommittedSecret{"GH_TOKEN", "notes/" + committed_token + ".txt"}},
      // Across the pieces a large blob is read in, loose and packed.
      {"a large loose blob", [&] { commit("big.bin", filler_holding_token(300000, 65530)); },
       CommittedSecret{"GH_TOKEN", "big.bin"}},
      {"a large packed blob",
       [&] {
         // The token is 26 bytes long, so from 131066 it runs across 131072, twice 65536; the
         // loose case crosses 65536 itself. The differing offset also makes this a new blob, which
         // gc then packs.
         commit("big.bin", filler_holding_token(300000, 131066));
         git(repo, {"gc", "-q"});
       },
       CommittedSecret{"GH_TOKEN", "big.bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // -B moves the branch back to the base; without that, leaks from earlier cases would stay in
    // the range and be found again.
    git(repo, {"checkout", "-q", "-B", "run", base});
    c.commits();
    EXPECT_EQ(secret_between(repo, git(repo, {"rev-parse", "HEAD"}), base), c.found);
  }
}

TEST(FindCommittedSecret, FindsTheValueInACommitsOwnText) {
  const KnownSecrets known({{"GH_TOKEN", committed_token}});
  TempDir dir;
  const fs::path repo = dir / "repo";
  testing::init_repo(repo);
  const std::string base = testing::commit_file(repo, "README.md", "hi\n", "base");

  write_text(repo / "a.txt", "a\n");
  git(repo, {"add", "a.txt"});
  // The file is harmless and the token stands in the body, below the subject line, so only a
  // search of the full message finds it.
  git(repo, {"commit", "-q", "-m", "fix\n\nused " + committed_token});
  const std::string message_tip = git(repo, {"rev-parse", "HEAD"});
  EXPECT_EQ(secret_between(repo, message_tip, base),
            (CommittedSecret{"GH_TOKEN", "the message of commit " + message_tip.substr(0, 12)}));

  // Starting again from the base keeps the commit above out of this range.
  git(repo, {"checkout", "-q", "-B", "other", base});
  // An empty commit changes no file, which leaves the author's name as the one place to find the
  // token. It is reported with the same wording as a message.
  git(repo, {"commit", "-q", "--allow-empty", "-m", "x",
             "--author=" + committed_token + " <a@example.invalid>"});
  const std::string author_tip = git(repo, {"rev-parse", "HEAD"});
  EXPECT_EQ(secret_between(repo, author_tip, base),
            (CommittedSecret{"GH_TOKEN", "the message of commit " + author_tip.substr(0, 12)}));
}

TEST(FindCommittedSecret, WithNoSecretKnownNothingIsFound) {
  const KnownSecrets known({});
  TempDir dir;
  const fs::path repo = dir / "repo";
  testing::init_repo(repo);
  const std::string base = testing::commit_file(repo, "README.md", "hi\n", "base");
  // The same token is committed, but with no secret known its look alone must not count as a find.
  const std::string tip = testing::commit_file(repo, "leak.txt", committed_token);
  EXPECT_EQ(secret_between(repo, tip, base), std::nullopt);
}

} // namespace
} // namespace ovrin::git
