// `ovrin status` against a scratch home whose records were written by hand:
// what a person sees, and that looking changes nothing.

#include "base/time.hpp"
#include "support/git_fixture.hpp"
#include "support/ovrin_runner.hpp"
#include "support/reaped_pid.hpp"
#include "support/tree_state.hpp"

#include <chrono>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ovrin::testing {
namespace {

namespace fs = std::filesystem;

// Runs `ovrin status` three times on one scratch home: with two registered repositories and no
// operator.toml, then with a hand-written run record added, then with a name nobody registered.
// The first output is the baseline for the second, so the record is planted between those two
// calls. Tree snapshots around the second call show that reporting a stale run changes neither the
// home nor the repository it ran in.
TEST(Status, ReportsWithoutConfigurationAndLeavesAStaleRunToGc) {
  Scratch s;
  for (const char* name : {"api", "web"}) {
    init_repo(s.dir() / name);
    commit_file(s.dir() / name, "a.txt", "a");
  }
  // Each stanza carries its own path because the checkouts lie in the scratch directory, outside
  // the `~/src` root.
  s.write_registry(fmt::format("root = \"~/src\"\n\n[repos.api]\npath = \"{}\"\n\n"
                               "[repos.web]\npath = \"{}\"\n",
                               (s.dir() / "api").string(), (s.dir() / "web").string()));
  fs::create_directories(s.home() / "runs");

  const std::string header = "no operator.toml yet — `ovrin daemon --init`\n"
                             "daemon     not running — start `ovrin daemon` under your service "
                             "manager (e.g. a systemd user unit), or `ovrin loop` by hand\n";
  auto r = s.ovrin({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, header + "runs       0 today · 0 in flight\n"
                            "\n"
                            "repo  loop  open  waiting  last  next\n"
                            "api   off      0        -  -     -\n"
                            "web   off      0        -  -     -\n");

  // A run of three days ago that still says "running", its driver gone.
  const std::string created = time::format_rfc3339(time::now() - std::chrono::hours(3 * 24 + 1));
  // `created_at` lies 73 hours back, so the age reads 3d with an hour to spare and the run is not
  // one of today's. Doubled braces are fmt's escape for literal ones.
  write_text(s.home() / "runs" / "00000000000000f1" / "run.json",
             fmt::format(R"({{"id": "00000000000000f1", "repo": "web", "mode": "task",
 "prompt": "tidy the build", "gate": "true", "branch": "ovrin", "model": "sonnet",
 "status": "running", "iteration": 4, "created_at": "{}", "pid": {}, "task": "0007"}})",
                         created, reaped_pid()));
  // Taken after the record is written, so a difference could only come from the second call.
  const std::string home_before = tree_state(s.home());
  const std::string repo_before = tree_state(s.dir() / "web");

  r = s.ovrin({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The stale run is listed under `in flight` but counted apart: 0 in flight, 1 stale. The `last`
  // column widens to fit `stale 3d`, which shifts the api row too.
  EXPECT_EQ(r.out, header + "runs       0 today · 0 in flight · 1 stale — `ovrin gc` clears them\n"
                            "\n"
                            "in flight\n"
                            "  00000000000000f1  web  task      turn 4   sonnet     3d  #0007 "
                            "tidy the build  (stale — its process is gone)\n"
                            "\n"
                            "repo  loop  open  waiting  last      next\n"
                            "api   off      0        -  -         -\n"
                            "web   off      0        -  stale 3d  -\n");
  // Shown, not swept: the record still says running, and nothing else moved.
  EXPECT_EQ(tree_state(s.home()), home_before);
  EXPECT_EQ(tree_state(s.dir() / "web"), repo_before);

  r = s.ovrin({"status", "nosuch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: no such repository `nosuch`\n");
}

} // namespace
} // namespace ovrin::testing
