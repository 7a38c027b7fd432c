/*
 * Runs programs to their end for the tests and hands back what they printed and how they finished.
 * Scratch::ovrin and Scratch::shell each build an argument list, take their variables from env()
 * and go through run_with_env, so both see the same scratch homes and start in the scratch
 * directory. A failing command there is an ordinary result for the test to inspect, whereas run_ok
 * reports it as a test failure.
 */
#include "support/ovrin_runner.hpp"

#include "base/process.hpp"
#include "support/git_fixture.hpp"

#include <chrono>
#include <gtest/gtest.h>

namespace ovrin::testing {

namespace {

CommandResult to_result(const process::Output& output) {
  CommandResult result;
  // Folds both ways of ending into one number, as shells do: killed by signal 9 gives 137, a plain
  // exit with 3 stays 3.
  result.status = output.status.signal != 0 ? 128 + output.status.signal : output.status.code;
  result.out = output.out;
  result.err = output.err;
  return result;
}

CommandResult run_with_env(std::vector<std::string> argv,
                           std::vector<std::pair<std::string, std::string>> env,
                           const std::filesystem::path& cwd, const std::string& input) {
  process::SpawnOptions options;
  options.argv = std::move(argv);
  options.cwd = cwd;
  // Keeps the machine's own values away from the command. env() supplies the first two again; a
  // test that wants NO_COLOR or OVRIN_LOG passes it as an extra variable.
  options.env_remove = {"OVRIN_HOME", "HOME", "NO_COLOR", "OVRIN_LOG"};
  options.env_set = std::move(env);
  options.in = process::Stdio::Pipe;
  return to_result(process::run(options, input, std::chrono::minutes(2)));
}

} // namespace

Scratch::Scratch() {
  std::filesystem::create_directories(user_home());
}

Scratch::Scratch(const std::filesystem::path& base) : dir_(base) {
  std::filesystem::create_directories(user_home());
}

std::vector<std::pair<std::string, std::string>>
Scratch::env(std::vector<std::pair<std::string, std::string>> extra) const {
  std::vector<std::pair<std::string, std::string>> env = {{"OVRIN_HOME", home().string()},
                                                          {"HOME", user_home().string()}};
  for (auto& kv : extra)
    env.push_back(std::move(kv));
  return env;
}

CommandResult Scratch::ovrin(const std::vector<std::string>& args, const std::string& input,
                             std::vector<std::pair<std::string, std::string>> extra_env) const {
  std::vector<std::string> argv = {OVRIN_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_with_env(std::move(argv), env(std::move(extra_env)), dir(), input);
}

CommandResult Scratch::shell(const std::string& script,
                             std::vector<std::pair<std::string, std::string>> extra_env) const {
  // Handing the paths over as variables lets a script quote them like any other, with no need to
  // paste them into its text.
  extra_env.emplace_back("OVRIN", OVRIN_BINARY);
  extra_env.emplace_back("SCRATCH", dir().string());
  return run_with_env({"/bin/bash", "-c", script}, env(std::move(extra_env)), dir(), "");
}

void Scratch::write_registry(const std::string& text) const {
  write_text(home() / "repos.toml", text);
}

void Scratch::write_operator(const std::string& text) const {
  write_text(home() / "operator.toml", text);
}

std::string run_ok(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
  process::SpawnOptions options;
  options.argv = argv;
  options.cwd = cwd;
  options.env_set = {{"GIT_CONFIG_NOSYSTEM", "1"}};
  const auto output = process::run(options, "", std::chrono::minutes(1));
  // An EXPECT does not stop the test, so the caller still gets whatever output there was and
  // carries on.
  EXPECT_TRUE(output.status.success()) << argv.front() << ": " << output.err;
  return output.out;
}

void make_git_repo(const std::filesystem::path& path,
                   const std::optional<std::string>& origin_url) {
  std::filesystem::create_directories(path);
  git(path, {"init", "-q"});
  if (origin_url) git(path, {"remote", "add", "origin", *origin_url});
}

} // namespace ovrin::testing
