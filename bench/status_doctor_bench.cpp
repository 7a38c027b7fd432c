// The two screens a person reads every day, as whole commands against a
// floor in the same run:
//  - `ovrin status` over 20 registered repositories with 2,000 tasks each
//    (most done, some open, blocked, paused or proposals) and 400 run
//    records, against `cat` of the same task files with one reused buffer;
//  - `ovrin doctor` on one repository with 20,000 committed source files,
//    against `git grep` of the pattern its feature scan looks for, over the
//    same commit: both read every committed `.rs` blob once.

#include "base/process.hpp"
#include "bench_git.hpp"
#include "bench_support.hpp"
#include "command_timing.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The tests run from rarest to commonest, and the order matters because every multiple of 50 or 40
// is also a multiple of 10. Number 200 divides by both 50 and 40 and comes out blocked. Over 1 to
// 2000 this gives 40 blocked, 40 paused, 120 open and 1800 done.
const char* status_of(int i) {
  if (i % 50 == 0) return "blocked";
  if (i % 40 == 0) return "paused";
  if (i % 10 == 0) return "open";
  return "done";
}

// Every 97th task is a proposal: it is forced open, and its author and assignee are swapped. Of
// the 20 proposals among 2,000 tasks, 18 would otherwise be done, which leaves 1782 done and 138
// open. Months stay within 1 to 12 and days within 1 to 28, so each created date exists in its
// month.
std::string task_text(int i) {
  const bool proposal = i % 97 == 0;
  return fmt::format("---\nid: '{:04}'\ntitle: Task number {} of the bench, with a longer title\n"
                     "status: {}\nkind: bug\npriority: {}\neffort: small\nauthor: {}\n"
                     "assignee: {}\ncreated: 2026-{:02}-{:02}T10:00:00Z\n"
                     "updated: 2026-12-01T10:00:00Z\n---\n\n{}\n",
                     i, i, proposal ? "open" : status_of(i), 1 + i % 4,
                     proposal ? "ovrin" : "human", proposal ? "human" : "ovrin", 1 + i % 12,
                     1 + i % 28, std::string(600, 'b'));
}

// One commit holding `files` Rust sources spread over directories of 100,
// a manifest per directory, some sources gating a test module behind a
// feature; written in one fast-import.
void commit_sources(const fs::path& repo, int files) {
  // The number after `data` is an exact byte count, so changing the message `bench` means changing
  // the 5 as well.
  std::string stream = "commit refs/heads/main\ncommitter B <b@example.com> 1700000000 +0000\n"
                       "data 5\nbench\n";
  // The length comes from the content itself, since fast-import reads exactly that many bytes
  // before it looks for the next command. A wrong count would make it parse file text as commands.
  const auto add = [&](const std::string& path, const std::string& content) {
    stream += fmt::format("M 100644 inline {}\ndata {}\n{}\n", path, content.size(), content);
  };
  add("Cargo.toml", "[workspace]\nmembers = [\"crates/*\"]\n");
  for (int i = 0; i < files; ++i) {
    const int dir = i / 100;
    // The manifest goes in with the first source of each directory, so 20,000 files yield 200
    // crates, c0 to c199.
    if (i % 100 == 0)
      add(fmt::format("crates/c{}/Cargo.toml", dir),
          fmt::format("[package]\nname = \"c{}\"\n\n[dependencies]\ncore = {{ path = "
                      "\"../core\" }}\n\n[features]\ndefault = [\"std\"]\nstd = []\nslow = []\n",
                      dir));
    std::string body = fmt::format("//! module {}\n\npub fn f{}(x: u64) -> u64 {{\n", i, i);
    for (int line = 0; line < 30; ++line)
      body += fmt::format("    let v{} = x.wrapping_mul({}).rotate_left({});\n", line, line + 1,
                          line % 7);
    body += "    x\n}\n";
    // The marker is indented here, yet a substring search still finds it.
    if (i % 10 == 0)
      body += "\n#[cfg(feature = \"slow\")]\nmod slow_tests {\n    #[cfg(test)]\n"
              "    mod t {}\n}\n";
    // Multiples of 30 get both endings. With 20,000 files, 2000 + 6667 - 667 = 8000 sources
    // contain `#[cfg(test)]`.
    if (i % 3 == 0) body += "\n#[cfg(test)]\nmod tests {\n    #[test]\n    fn t() {}\n}\n";
    add(fmt::format("crates/c{}/src/m{}.rs", dir, i), body);
  }
  ovrin::bench::git(repo, {"fast-import", "--quiet"}, stream);
}

} // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/ovrin-bench-XXXXXX";
  const fs::path scratch = ::mkdtemp(pattern);

  {
    const fs::path home = scratch / "status";
    std::string registry = "root = \"~/src\"\n";
    for (int r = 0; r < 20; ++r) {
      const std::string name = fmt::format("repo-{:02}", r);
      const fs::path repo = scratch / "checkouts" / name;
      fs::create_directories(repo);
      ovrin::bench::git(repo, {"init", "-q", "-b", "main"});
      // The identity is passed on the command line so that the commit does not depend on the
      // user's git configuration.
      ovrin::bench::git(repo, {"-c", "user.name=B", "-c", "user.email=b@example.com", "commit",
                               "-q", "--allow-empty", "-m", "first"});
      registry += fmt::format("\n[repos.{}]\npath = \"{}\"\n", name, repo.string());
      // Counting from 1 to 2000 keeps every id at four digits.
      for (int i = 1; i <= 2000; ++i)
        ovrin::bench::write_fixture_file(
            home / "tasks" / name / fmt::format("{:04}-task-{}.md", i, i), task_text(i));
    }
    // Each repository gets 20 runs. For i = 27 the id ends in 1b, the repository is repo-07, the
    // day 28, the task 0028 and the escalations 0.
    for (int i = 0; i < 400; ++i)
      ovrin::bench::write_fixture_file(
          home / "runs" / fmt::format("{:016x}", i) / "run.json",
          fmt::format(R"({{"id": "{:016x}", "repo": "repo-{:02}", "mode": "task",
 "prompt": "p", "gate": "true", "branch": "ovrin", "model": "haiku", "status": "passed",
 "created_at": "2026-12-{:02}T10:00:00+00:00", "task": "{:04}", "task_kind": "bug",
 "task_effort": "small", "escalations": {}}})",
                      i, i % 20, 1 + i % 28, 1 + i % 2000, i % 3));
    ovrin::bench::write_fixture_file(home / "repos.toml", registry);
    ovrin::bench::write_fixture_file(home / "operator.toml", "[loop]\nenabled = true\n");
    const std::vector<std::pair<std::string, std::string>> env = {{"OVRIN_HOME", home.string()},
                                                                  {"GIT_CONFIG_NOSYSTEM", "1"}};
    const std::vector<ovrin::bench::TimedCommand> commands = {
        ovrin::bench::reused_buffer_cat("cat 40000 task files", "tasks/*/*.md", home),
        {"ovrin status (20 x 2000)", {OVRIN_BINARY, "status"}, env, home},
    };
    const auto timings = ovrin::bench::time_commands(commands, rounds);
    ovrin::bench::print_ratios(commands, timings);
    std::printf("\n");
  }

  {
    const fs::path home = scratch / "doctor";
    const fs::path repo = scratch / "big";
    fs::create_directories(repo);
    ovrin::bench::git(repo, {"init", "-q", "-b", "main"});
    commit_sources(repo, 20000);
    // A soft reset leaves the index and the working tree alone, so the sources exist only as
    // committed objects.
    ovrin::bench::git(repo, {"reset", "-q", "--soft", "main"});
    ovrin::bench::write_fixture_file(
        home / "repos.toml",
        fmt::format("root = \"~/src\"\n\n[repos.big]\npath = \"{}\"\n", repo.string()));
    ovrin::bench::write_fixture_file(home / "operator.toml",
                                     "[repos.big]\ngate = \"cargo test --workspace\"\n");
    const std::vector<std::pair<std::string, std::string>> env = {{"OVRIN_HOME", home.string()},
                                                                  {"GIT_CONFIG_NOSYSTEM", "1"}};
    // `-F` matters because the brackets would otherwise be read as a character class. Naming
    // `main` makes grep read the commit, as no source is checked out.
    const std::vector<ovrin::bench::TimedCommand> commands = {
        {"git grep (20000 files)",
         {"git", "-C", repo.string(), "grep", "-F", "-c", "#[cfg(test)]", "main", "--", "*.rs"},
         {},
         scratch},
        {"ovrin doctor (20000 files)", {OVRIN_BINARY, "doctor"}, env, scratch},
    };
    const auto timings = ovrin::bench::time_commands(commands, rounds);
    ovrin::bench::print_ratios(commands, timings);
  }
  // Both blocks keep their fixtures under this directory, so it goes only after the last timing.
  fs::remove_all(scratch);
  return 0;
}
