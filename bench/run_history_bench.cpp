// The commands that read the whole run history, as it grows: run records are
// kept forever, so thousands of them is the normal case after a while.
//  - `ovrin status` over 20 registered repositories with 250 to 500 tasks
//    each and 10,000 realistic run records (20 of them still "running"),
//    against `cat` of the same task files and records with one reused buffer;
//  - the peak memory of `ovrin status` at 30,000 and at 100,000 records,
//    which must not grow with their number, and of `ovrin runs --limit 20`
//    at 30,000;
//  - the peak memory of `ovrin runs --limit 20` and of `ovrin gc` (a pass
//    after one that stripped what there was, as at a daemon tick) at 100,000
//    records over the same at 10,000: both hold what their output needs, not
//    every record, so the ratio is about 1.
// The records are written once and more are added to the same home for the
// larger counts.

#include "bench_git.hpp"
#include "bench_support.hpp"
#include "command_timing.hpp"
#include "realistic_record.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kRepos = 20;

const char* task_status(int i) {
  if (i % 50 == 0) return "blocked";
  if (i % 40 == 0) return "paused";
  if (i % 10 == 0) return "open";
  return "done";
}

std::string task_text(int i) {
  return fmt::format("---\nid: '{:04}'\ntitle: Task number {} of the bench, with a longer title\n"
                     "status: {}\nkind: bug\npriority: {}\neffort: small\nauthor: human\n"
                     "assignee: ovrin\ncreated: 2026-{:02}-{:02}T10:00:00Z\n"
                     "updated: 2026-12-01T10:00:00Z\n---\n\n{}\n",
                     i, i, task_status(i), 1 + i % 4, 1 + i % 12, 1 + i % 28,
                     std::string(600, 'b'));
}

// Twenty repositories, each a git checkout with 250 to 500 tasks; the
// records name seven of them (`realistic_record` says "repo-0" to "repo-6").
void make_repositories(const fs::path& scratch, const fs::path& home) {
  std::string registry = "root = \"~/src\"\n";
  for (int r = 0; r < kRepos; ++r) {
    const std::string name = fmt::format("repo-{}", r);
    const fs::path repo = scratch / "checkouts" / name;
    fs::create_directories(repo);
    ovrin::bench::git(repo, {"init", "-q", "-b", "main"});
    ovrin::bench::git(repo, {"-c", "user.name=B", "-c", "user.email=b@example.com", "commit", "-q",
                             "--allow-empty", "-m", "first"});
    registry += fmt::format("\n[repos.{}]\npath = \"{}\"\n", name, repo.string());
    const int tasks = 250 + r * 250 / (kRepos - 1);
    for (int i = 1; i <= tasks; ++i)
      ovrin::bench::write_fixture_file(
          home / "tasks" / name / fmt::format("{:04}-task-{}.md", i, i), task_text(i));
  }
  ovrin::bench::write_fixture_file(home / "repos.toml", registry);
  ovrin::bench::write_fixture_file(home / "operator.toml", "[loop]\nenabled = true\n");
}

// Records `from` to `to` - 1; one in 500 still says "running" (its driver is
// long gone, so status shows it stale).
void add_records(const fs::path& home, int from, int to) {
  const std::string final_text(4096, 'x');
  for (int i = from; i < to; ++i) {
    const fs::path dir = home / "runs" / fmt::format("{:016x}", i);
    fs::create_directory(dir);
    std::string text = realistic_record(i, final_text);
    if (i % 500 == 0) {
      const std::string passed = "\"status\": \"passed\"";
      text.replace(text.find(passed), passed.size(), "\"status\": \"running\"");
    }
    std::ofstream(dir / "run.json") << text;
  }
}

double megabytes(long kb) {
  return static_cast<double>(kb) / 1024.0;
}

} // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const fs::path scratch = ovrin::bench::make_scratch_directory("ovrin-bench");
  const fs::path home = scratch / "home";
  make_repositories(scratch, home);
  fs::create_directories(home / "runs");
  add_records(home, 0, 10000);

  const std::vector<std::pair<std::string, std::string>> env = {{"OVRIN_HOME", home.string()},
                                                                {"GIT_CONFIG_NOSYSTEM", "1"}};
  const ovrin::bench::TimedCommand status{
      "ovrin status (20 repos, 10000 runs)", {OVRIN_BINARY, "status"}, env, home};
  const ovrin::bench::TimedCommand runs{
      "ovrin runs", {OVRIN_BINARY, "runs", "--limit", "20"}, env, home};
  {
    const std::vector<ovrin::bench::TimedCommand> commands = {
        ovrin::bench::reused_buffer_cat("cat tasks and 10000 run.json",
                                        "tasks/*/*.md runs/*/run.json", home),
        status,
        ovrin::bench::listed_files_floor("one process, listed", "tasks/*/*.md runs/*/run.json",
                                         home),
    };
    const auto timings = ovrin::bench::time_commands(commands, rounds);
    ovrin::bench::print_ratios(commands, timings);
    ovrin::bench::print_ratios_to(commands, timings, commands.size() - 1);
    std::printf("\n");
  }

  const ovrin::bench::TimedCommand gc{"ovrin gc", {OVRIN_BINARY, "gc"}, env, home};
  const long runs_10k = ovrin::bench::peak_rss_kb(runs);
  ovrin::bench::run_once_ms(gc);
  const long gc_10k = ovrin::bench::peak_rss_kb(gc);

  add_records(home, 10000, 30000);
  const long status_30k = ovrin::bench::peak_rss_kb(status);
  const long runs_30k = ovrin::bench::peak_rss_kb(runs);
  add_records(home, 30000, 100000);
  const long status_100k = ovrin::bench::peak_rss_kb(status);
  const long runs_100k = ovrin::bench::peak_rss_kb(runs);
  ovrin::bench::run_once_ms(gc);
  const long gc_100k = ovrin::bench::peak_rss_kb(gc);
  std::printf("peak memory of ovrin status over 30000 runs: %.1f MB\n", megabytes(status_30k));
  std::printf("peak memory of ovrin status over 100000 runs: %.1f MB\n", megabytes(status_100k));
  std::printf("peak memory of ovrin runs --limit 20 over 30000 runs: %.1f MB\n",
              megabytes(runs_30k));
  ovrin::bench::note_for_summary("peak memory of ovrin status (30000 runs)", megabytes(status_30k));
  ovrin::bench::note_for_summary("peak memory of ovrin status (100000 runs)",
                                 megabytes(status_100k));
  ovrin::bench::note_for_summary("peak memory of ovrin runs (30000 runs)", megabytes(runs_30k));
  std::printf("peak memory of ovrin runs --limit 20: %.1f MB at 10000 runs, %.1f MB at 100000\n",
              megabytes(runs_10k), megabytes(runs_100k));
  std::printf("peak memory of ovrin gc: %.1f MB at 10000 runs, %.1f MB at 100000\n",
              megabytes(gc_10k), megabytes(gc_100k));
  ovrin::bench::note_for_summary("peak memory of ovrin runs, 100000 / 10000 runs",
                                 static_cast<double>(runs_100k) / static_cast<double>(runs_10k));
  ovrin::bench::note_for_summary("peak memory of ovrin gc, 100000 / 10000 runs",
                                 static_cast<double>(gc_100k) / static_cast<double>(gc_10k));
  fs::remove_all(scratch);
  return 0;
}
