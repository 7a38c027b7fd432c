// `ovrin usage` and `ovrin metrics` over hand-written run records whose
// expected tables were worked out by hand.

#include "support/ovrin_runner.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ovrin::testing {
namespace {

namespace fs = std::filesystem;

// One run's `run.json`; `extra` holds further members, each starting ", ".
void put_record(const Scratch& s, int n, const std::string& repo, const std::string& status,
                const std::string& extra, const std::string& mode = "task") {
  const std::string id = fmt::format("{:016x}", n);
  write_text(s.home() / "runs" / id / "run.json",
             fmt::format(R"({{"id": "{}", "repo": "{}", "mode": "{}", "prompt": "p",
 "gate": "true", "branch": "ovrin", "model": "opus", "status": "{}",
 "created_at": "2026-12-{:02}T00:00:00+00:00"{}}})",
                         id, repo, mode, status, n, extra));
}

std::string usage_json(int out, int cache_read, double cost) {
  return fmt::format(R"(, "usage": {{"input_tokens": 7, "output_tokens": {},
 "cache_read_tokens": {}, "cache_creation_tokens": 9, "list_usd": {}}})",
                     out, cache_read, cost);
}

std::string turns_json(std::initializer_list<const char*> models) {
  std::string turns;
  int n = 0;
  for (const char* model : models) {
    ++n;
    turns += fmt::format(R"({}{{"n": {}, "model": "{}"}})", n > 1 ? ", " : "", n, model);
  }
  return R"(, "turns": [)" + turns + "]";
}

// Registers `web` and `api` as git checkouts, so they can be named.
void register_repos(const Scratch& s) {
  make_git_repo(s.dir() / "web");
  make_git_repo(s.dir() / "api");
  s.write_registry(fmt::format("root = \"~/src\"\n\n[repos.api]\npath = \"{}\"\n\n"
                               "[repos.web]\npath = \"{}\"\n",
                               (s.dir() / "api").string(), (s.dir() / "web").string()));
}

TEST(Reports, UsageTabulatesEachTaskAtListPrice) {
  Scratch s;
  register_repos(s);
  EXPECT_EQ(s.ovrin({"usage"}).out, "no usage recorded yet\n");

  // api 0002: one run on opus alone, its model the record's own.
  put_record(s, 1, "api", "passed", R"(, "task": "0002")" + usage_json(2000000, 1500000, 3.1));
  // web 0001: the older run climbed sonnet → opus, the newer haiku → sonnet.
  put_record(s, 2, "web", "exhausted",
             R"(, "task": "0001")" + usage_json(500, 0, 0.75) + turns_json({"sonnet", "opus"}));
  put_record(s, 3, "web", "passed",
             R"(, "task": "0001")" + usage_json(12000, 250000, 1.25) +
                 turns_json({"haiku", "haiku", "sonnet"}));
  // A run of no task whose record has no usage: its transcript's result
  // events are summed, a CRLF line and the truncated last line included.
  const fs::path run4 = s.home() / "runs" / fmt::format("{:016x}", 4);
  put_record(s, 4, "web", "failed", turns_json({"sonnet"}), "prompt");
  write_text(
      run4 / "transcript.jsonl",
      R"({"type":"assistant","message":{"content":[]}})"
      "\n"
      R"({"type":"result","modelUsage":{"sonnet":{"outputTokens":1000,"cacheReadInputTokens":5000,"costUSD":0.15}}})"
      "\r\n"
      R"({"type":"result","modelUsage":{"sonnet":{"outputTokens":2000,"cacheReadInputTokens":15000,"costUSD":0.25}}})"
      "\n"
      R"({"type":"result","modelUsage":{"sonnet":{"outputTokens":99)");
  // Used nothing: not counted, whatever its status.
  put_record(s, 5, "api", "running", R"(, "task": "0003")");

  auto r = s.ovrin({"usage"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "repo           task      runs    list $    out tok    cache read  models\n"
            "api            0002         1      3.10       2.0M          1.5M  opus\n"
            "web            0001         2      2.00        12k          250k  haiku→sonnet→opus\n"
            "web            (prompt)     1      0.40       3000           20k  sonnet\n"
            "\n"
            "api: $3.10\n"
            "web: $2.40\n"
            "total: $5.50 at list price (2.0M output tokens) — notional on Max billing; the "
            "honest proxy for subscription-window use\n");

  r = s.ovrin({"usage", "web"});
  EXPECT_EQ(r.out,
            "repo           task      runs    list $    out tok    cache read  models\n"
            "web            0001         2      2.00        12k          250k  haiku→sonnet→opus\n"
            "web            (prompt)     1      0.40       3000           20k  sonnet\n"
            "\n"
            "web: $2.40\n"
            "total: $2.40 at list price (16k output tokens) — notional on Max billing; the "
            "honest proxy for subscription-window use\n");

  r = s.ovrin({"usage", "nosuch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: no such repository `nosuch`\n");
}

TEST(Reports, MetricsShowSuccessAndEscalationPerTaskType) {
  Scratch s;
  register_repos(s);
  EXPECT_EQ(s.ovrin({"metrics"}).out, "no task runs recorded yet\n");
  const auto task = [](const char* kind, const char* effort, int escalations) {
    return fmt::format(R"(, "task": "0001", "task_kind": "{}", "task_effort": "{}",
 "escalations": {})",
                       kind, effort, escalations);
  };
  // bug/small, over both repositories: 2 of 3 passed, 2 of 3 escalated.
  put_record(s, 1, "web", "passed",
             task("bug", "small", 0) + usage_json(1, 0, 0.5) + turns_json({"sonnet"}));
  put_record(s, 2, "api", "failed",
             task("bug", "small", 1) + usage_json(1, 0, 1.0) + turns_json({"sonnet", "opus"}));
  put_record(s, 3, "web", "passed",
             task("bug", "small", 1) + usage_json(1, 0, 1.5) + turns_json({"sonnet", "opus"}));
  // feature/large: 1 of 2 passed, 1 of 2 escalated; the second run's cost
  // comes from its transcript.
  put_record(s, 4, "web", "exhausted",
             task("feature", "large", 2) + usage_json(1, 0, 2.0) +
                 turns_json({"haiku", "sonnet", "opus"}));
  put_record(s, 5, "web", "passed", task("feature", "large", 0) + turns_json({"sonnet"}));
  write_text(s.home() / "runs" / fmt::format("{:016x}", 5) / "transcript.jsonl",
             R"({"type":"result","modelUsage":{"sonnet":{"costUSD":0.25}}})"
             "\n");
  // chore/small: 2 of 4 passed, exactly half escalated; one run with no
  // usage and no transcript still counts.
  for (int n = 6; n <= 9; ++n)
    put_record(s, n, "api", n % 2 == 0 ? "passed" : "failed",
               task("chore", "small", n <= 7 ? 1 : 0) + (n == 9 ? "" : usage_json(1, 0, 0)) +
                   turns_json({"haiku"}));
  // docs/medium: one passed run.
  put_record(s, 10, "web", "passed",
             task("docs", "medium", 0) + usage_json(1, 0, 0.1) + turns_json({"haiku"}));
  // Not counted: a run still going, and a run of no task.
  put_record(s, 11, "web", "running", task("bug", "small", 0));
  put_record(s, 12, "web", "passed", usage_json(1, 0, 9.0));

  auto r = s.ovrin({"metrics"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "kind       effort   runs  success  escal.    list $  models\n"
                   "chore      small       4      50%     50%      0.00  haiku×4 ⚠\n"
                   "feature    large       2      50%     50%      2.25  opus×1 sonnet×1\n"
                   "bug        small       3      67%     67%      3.00  opus×2 sonnet×1 ⚠\n"
                   "docs       medium      1     100%      0%      0.10  haiku×1\n"
                   "\n"
                   "⚠ chore/small escalates the ladder in at least 50% of its runs — a candidate "
                   "for a higher starting rung ([models] start, or the task's own "
                   "effort/model).\n");

  // One repository alone: api's bug/small has one run, escalated.
  r = s.ovrin({"metrics", "api"});
  EXPECT_EQ(r.out, "kind       effort   runs  success  escal.    list $  models\n"
                   "bug        small       1       0%    100%      1.00  opus×1\n"
                   "chore      small       4      50%     50%      0.00  haiku×4 ⚠\n"
                   "\n"
                   "⚠ chore/small escalates the ladder in at least 50% of its runs — a candidate "
                   "for a higher starting rung ([models] start, or the task's own "
                   "effort/model).\n");
  r = s.ovrin({"metrics", "nosuch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: no such repository `nosuch`\n");
}

} // namespace
} // namespace ovrin::testing
