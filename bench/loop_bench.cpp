// What the work loop costs when it has nothing to start, against reading the
// same task files in the same run (`cat` with one reused buffer):
//  - one idle pass, `loop --once --no-triage`, over 50 repositories of 200
//    tasks each, every task held because the shared run branch waits to be
//    merged, with `[loop] parallel` 1 and 4; the floor is `cat` of all 10,000
//    task files;
//  - `loop --dry-run` of one repository with 2,000 loop-work tasks and 500
//    finished children on 500 unmerged branches; the floor is `cat` of its
//    2,500 task files. Every task asks whether its children's branches and
//    the run branch wait to be merged, so the git lookups must be answered
//    once per branch, not once per task.

#include "bench_git.hpp"
#include "bench_support.hpp"
#include "command_timing.hpp"
#include "tasks/task_file.hpp"
#include "tasks/writing.hpp"

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using namespace ovrin;

namespace {

// A repository whose `main` has one commit and whose `ovrin` (and
// `branches` more) point at a second commit off main.
void make_repo(const fs::path& repo, int branches) {
  fs::create_directories(repo);
  bench::git(repo, {"init", "-q", "-b", "main"});
  const std::vector<std::string> ident = {"-c", "user.name=b", "-c", "user.email=b@b"};
  auto commit = [&](const std::string& file) {
    ovrin::bench::write_fixture_file(repo / file, file);
    bench::git(repo, {"add", "-A"});
    std::vector<std::string> args = ident;
    args.insert(args.end(), {"commit", "-q", "-m", file});
    bench::git(repo, args);
  };
  commit("a");
  bench::git(repo, {"switch", "-q", "-c", "ovrin"});
  commit("b");
  bench::git(repo, {"switch", "-q", "main"});
  std::string refs;
  for (int i = 0; i < branches; ++i)
    refs += fmt::format("create refs/heads/b{} refs/heads/ovrin\n", i);
  if (branches > 0) bench::git(repo, {"update-ref", "--stdin"}, refs);
}

tasks::Task task(int i, const std::string& title) {
  tasks::Task t = tasks::new_task(fmt::format("{:04}", i), title, "Body of the task.\n");
  t.priority = static_cast<std::uint8_t>(1 + i % 4);
  return t;
}

void file(const fs::path& home, const std::string& repo, const tasks::Task& t) {
  ovrin::bench::write_fixture_file(home / "tasks" / repo / tasks::task_file_name(t),
                                   tasks::task_file_text(t));
}

} // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  char pattern[] = "/tmp/ovrin-loop-bench-XXXXXX";
  const fs::path scratch = ::mkdtemp(pattern);

  // 50 repositories × 200 held tasks, in two homes that differ in `parallel`.
  const fs::path idle = scratch / "idle";
  std::string registry = fmt::format("root = \"{}\"\n", (idle / "src").string());
  std::string stanzas;
  for (int r = 0; r < 50; ++r) {
    const std::string name = fmt::format("repo{:02}", r);
    make_repo(idle / "src" / name, 0);
    registry += fmt::format("\n[repos.{}]\n", name);
    stanzas += fmt::format("\n[repos.{}]\nloop = true\ngate = \"true\"\n", name);
    for (int i = 1; i <= 200; ++i)
      file(idle / "home1", name, task(i, fmt::format("Task {} of {}", i, name)));
  }
  fs::create_directories(idle / "home4");
  fs::copy(idle / "home1" / "tasks", idle / "home4" / "tasks", fs::copy_options::recursive);
  for (const int parallel : {1, 4}) {
    const fs::path home = idle / fmt::format("home{}", parallel);
    ovrin::bench::write_fixture_file(home / "repos.toml", registry);
    ovrin::bench::write_fixture_file(
        home / "operator.toml",
        fmt::format("[loop]\nparallel = {}\ncpu_high_water = 1e9\n{}", parallel, stanzas));
  }

  // One repository: 2,000 loop-work tasks, 500 of them parents of a done
  // child whose branch is not merged.
  const fs::path wide = scratch / "wide";
  make_repo(wide / "src" / "r", 500);
  ovrin::bench::write_fixture_file(
      wide / "home" / "repos.toml",
      fmt::format("root = \"{}\"\n\n[repos.r]\n", (wide / "src").string()));
  ovrin::bench::write_fixture_file(wide / "home" / "operator.toml", "[repos.r]\ngate = \"true\"\n");
  for (int i = 1; i <= 2000; ++i)
    file(wide / "home", "r", task(i, fmt::format("Task {}", i)));
  for (int i = 0; i < 500; ++i) {
    tasks::Task child = task(2001 + i, fmt::format("Child {}", i));
    child.parent = fmt::format("{:04}", 1 + i * 4);
    child.status = workspace::TaskStatus::done;
    child.branch = fmt::format("b{}", i);
    file(wide / "home", "r", child);
  }

  const auto env = [](const fs::path& home) {
    return std::vector<std::pair<std::string, std::string>>{
        {"OVRIN_HOME", home.string()},
    };
  };
  const std::vector<bench::TimedCommand> idle_commands = {
      bench::reused_buffer_cat("cat 10,000 task files", "*/*.md", idle / "home1" / "tasks"),
      {"loop --once --no-triage, parallel 1",
       {OVRIN_BINARY, "loop", "--once", "--no-triage"},
       env(idle / "home1")},
      {"loop --once --no-triage, parallel 4",
       {OVRIN_BINARY, "loop", "--once", "--no-triage"},
       env(idle / "home4")},
  };
  bench::print_ratios(idle_commands, bench::time_commands(idle_commands, rounds));

  const std::vector<bench::TimedCommand> dry_commands = {
      bench::reused_buffer_cat("cat 2,500 task files", "*.md", wide / "home" / "tasks" / "r"),
      {"loop --dry-run r (2,000 tasks, 500 branches)",
       {OVRIN_BINARY, "loop", "--dry-run", "r"},
       env(wide / "home")},
  };
  bench::print_ratios(dry_commands, bench::time_commands(dry_commands, rounds));
  fs::remove_all(scratch);
  return 0;
}
