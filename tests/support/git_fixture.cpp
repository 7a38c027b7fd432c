#include "support/git_fixture.hpp"

#include "base/process.hpp"
#include "git/work_checkout.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <gtest/gtest.h>

namespace ovrin::testing {

namespace {
// git as the fixtures run it: no system or global configuration, a fixed
// identity, never a prompt.
process::SpawnOptions fixture_git(const std::filesystem::path& repo,
                                  const std::vector<std::string>& args) {
  process::SpawnOptions options;
  options.argv = {"git", "-C", repo.string()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = std::filesystem::current_path();
  options.env_remove = {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_CONFIG_PARAMETERS"};
  options.env_set = {
      {"GIT_CONFIG_NOSYSTEM", "1"},      {"GIT_CONFIG_GLOBAL", "/dev/null"},
      {"GIT_AUTHOR_NAME", "Fixture"},    {"GIT_AUTHOR_EMAIL", "fixture@example.invalid"},
      {"GIT_COMMITTER_NAME", "Fixture"}, {"GIT_COMMITTER_EMAIL", "fixture@example.invalid"},
      {"GIT_TERMINAL_PROMPT", "0"}};
  return options;
}
} // namespace

CommandResult git_result(const std::filesystem::path& repo, const std::vector<std::string>& args) {
  process::SpawnOptions options = fixture_git(repo, args);
  const auto output = process::run(options, "", std::chrono::minutes(2));
  CommandResult result;
  result.status = output.status.signal != 0 ? 128 + output.status.signal : output.status.code;
  result.out = output.out;
  result.err = output.err;
  return result;
}

std::string git(const std::filesystem::path& repo, const std::vector<std::string>& args) {
  CommandResult result = git_result(repo, args);
  std::string command = "git";
  for (const auto& arg : args)
    command += " " + arg;
  EXPECT_EQ(result.status, 0) << command << " in " << repo << ": " << result.err;
  if (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
  return result.out;
}

std::string refs_of(const std::filesystem::path& repo) {
  return git(repo, {"for-each-ref", "--format=%(refname) %(objectname) %(symref)"});
}

void init_repo(const std::filesystem::path& path, const std::string& branch) {
  std::filesystem::create_directories(path);
  git(path, {"init", "-q", "-b", branch});
}

std::string commit_file(const std::filesystem::path& repo, const std::string& file,
                        const std::string& contents, const std::string& message) {
  write_text(repo / file, contents);
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "--allow-empty", "-m", message});
  return git(repo, {"rev-parse", "HEAD"});
}

} // namespace ovrin::testing

#include <cstdio>

namespace ovrin::testing {

std::string git_with_input(const std::filesystem::path& repo, const std::vector<std::string>& args,
                           const std::string& input) {
  process::SpawnOptions options = fixture_git(repo, args);
  options.in = process::Stdio::Pipe;
  const auto output = process::run(options, input, std::chrono::minutes(2));
  EXPECT_TRUE(output.status.success())
      << "git " << args.front() << " in " << repo << ": " << output.err;
  std::string out = output.out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string commit_many_files(const std::filesystem::path& repo, const std::string& branch,
                              int files) {
  const std::string content = "content\n";
  std::string stream = "blob\nmark :1\ndata " + std::to_string(content.size()) + "\n" + content +
                       "\ncommit refs/heads/" + branch +
                       "\nmark :2\ncommitter Fixture <fixture@example.invalid> 1700000000 +0000\n"
                       "data 5\nmany\n";
  for (int i = 0; i < files; ++i) {
    char path[64];
    std::snprintf(path, sizeof path, "d%03d/f%06d.txt", i / 1000, i);
    stream += std::string("M 100644 :1 ") + path + "\n";
  }
  stream += "\n";
  git_with_input(repo, {"fast-import", "--quiet"}, stream);
  return git(repo, {"rev-parse", "refs/heads/" + branch});
}

void make_run_checkout(const std::filesystem::path& person, const std::filesystem::path& checkout) {
  git::create_run_checkout(person.string(), checkout, "ovrin", "refs/heads/main");
  write_text(checkout / ".claude" / "settings.local.json", "{\"hooks\":{}}");
  write_text(checkout / ".git" / "info" / "exclude",
             read_text(checkout / ".git" / "info" / "exclude") +
                 "\n# skav — not part of this repository\n.claude/settings.local.json\n");
}

} // namespace ovrin::testing
