// What the guard costs per tool call: the hook as a run lays it (the entry
// running the deny script's bytecode, with the hook's interpreter options)
// judging one event, against a bare `python3 -I -S -B -c pass` on the same
// interpreter in the same run. The yardstick starts the way the hook does:
// with site enabled, a machine whose site-packages imports a package at
// every start would make the hook look cheaper than it is. The assistant
// starts the hook once for every file and shell tool call, so the
// difference is paid on each of them. The deny script run from its source,
// as the hook ran before it was compiled, and `python3 -c pass` with site
// enabled are shown beside it. Runs are interleaved, and each median is
// reported as a ratio to the bare interpreter's; the slowest hook case goes
// to the summary.

#include "base/process.hpp"
#include "command_timing.hpp"
#include "run/guard/guard.hpp"
#include "run/guard/guard_files.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace ovrin;

namespace {

struct Case {
  std::string name;
  std::vector<std::string> argv;
  std::string input;
};

double run_once_ms(const Case& c) {
  process::SpawnOptions options;
  options.argv = c.argv;
  options.cwd = fs::temp_directory_path();
  options.in = process::Stdio::Pipe;
  const auto start = std::chrono::steady_clock::now();
  const process::Output output = process::run(options, c.input);
  const auto end = std::chrono::steady_clock::now();
  if (!output.status.success()) {
    std::fprintf(stderr, "%s failed: %s\n%s", c.name.c_str(), output.status.describe().c_str(),
                 output.err.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(end - start).count();
}

std::string event(const std::string& tool, const nlohmann::json& input) {
  return nlohmann::json{{"session_id", "5f0c"},
                        {"cwd", "/home/me/.ovrin/runs/0123456789abcdef/app"},
                        {"hook_event_name", "PreToolUse"},
                        {"tool_name", tool},
                        {"tool_input", input}}
      .dump();
}

// The interpreter `python3` resolves to, so a version manager's launcher
// script is not part of either figure.
std::string python3() {
  process::SpawnOptions options;
  options.argv = {"python3", "-c", "import sys; print(sys.executable)"};
  options.cwd = fs::temp_directory_path();
  std::string path = process::run(options).out;
  path.erase(path.find_last_not_of('\n') + 1);
  if (path.empty()) {
    std::fprintf(stderr, "python3 is not on the PATH\n");
    std::exit(1);
  }
  return path;
}

} // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 60;
  char pattern[] = "/tmp/ovrin-bench-XXXXXX";
  const fs::path scratch = ::mkdtemp(pattern);
  const fs::path script = scratch / std::string(run::deny_script_name);
  const fs::path bytecode = scratch / std::string(run::deny_bytecode_name);
  const fs::path entry = scratch / std::string(run::hook_entry_name);
  const std::string python = python3();
  const std::string text = run::write_deny_script(
      "main", {"/home/me/src", "/home/me/src/app", "~/src/app", "/home/me/src/lib", "~/src/lib"},
      {"/home/me/.ovrin", {"/home/me/.ovrin/runs/0123456789abcdef/app"}});
  std::ofstream(script) << text;
  const std::string compiled = run::compile_deny_script(python, text, script);
  if (compiled.empty()) {
    std::fprintf(stderr, "%s could not compile the deny script\n", python.c_str());
    return 1;
  }
  std::ofstream(bytecode, std::ios::binary) << compiled;
  // The entry as the hook's command carries it, and as a file beside it.
  const std::string entry_text = run::write_hook_entry(bytecode, compiled);
  std::ofstream(entry) << entry_text;

  // The hook's command line as the settings name it, but for the shell.
  const auto hook = [&](std::vector<std::string> then) {
    std::vector<std::string> argv = {python};
    std::string_view options = run::hook_interpreter_options;
    while (!options.empty()) {
      const std::size_t space = options.find(' ');
      argv.emplace_back(options.substr(0, space));
      options = space == std::string_view::npos ? "" : options.substr(space + 1);
    }
    argv.insert(argv.end(), then.begin(), then.end());
    return argv;
  };
  const std::string commit = "git add -A && git commit -m \"$(cat <<'EOF'\n"
                             "Read the gate's output once\n\n"
                             "The gate ran twice when its output was long; now it is read once "
                             "and kept.\n\nCo-Authored-By: the assistant\nEOF\n)\"";
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"Read of a source file",
       event("Read", {{"file_path", "/home/me/.ovrin/runs/0123456789abcdef/app/src/main.rs"}})},
      {"Bash: status and diff",
       event("Bash", {{"command", "git status --short && git diff --stat | tail -5"}})},
      {"Bash: heredoc commit", event("Bash", {{"command", commit}})},
      {"Bash: push to main (denied)", event("Bash", {{"command", "git push origin main"}})},
  };
  std::vector<Case> cases = {
      {"python3 -I -S -B -c pass", hook({"-c", "pass"}), ""},
      {"python3 -c pass (site enabled)", {python, "-c", "pass"}, ""},
  };
  const std::size_t first_hook = cases.size();
  for (const auto& [name, input] : calls)
    cases.push_back({name, hook({"-c", entry_text}), input});
  const std::size_t first_source = cases.size();
  for (const auto& [name, input] : calls)
    cases.push_back({"from source: " + name, hook({script.string()}), input});

  std::vector<std::vector<double>> samples(cases.size());
  for (int round = 0; round < rounds; ++round)
    for (std::size_t i = 0; i < cases.size(); ++i)
      samples[i].push_back(run_once_ms(cases[i]));

  std::printf("%-42s %10s %10s %8s\n", "tool call", "median ms", "min ms", "ratio");
  double floor = 0;
  double slowest_hook = 0;
  double slowest_source = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::sort(samples[i].begin(), samples[i].end());
    const double median = samples[i][samples[i].size() / 2];
    if (i == 0) floor = median;
    const double ratio = median / floor;
    if (i >= first_hook && i < first_source) slowest_hook = std::max(slowest_hook, ratio);
    if (i >= first_source) slowest_source = std::max(slowest_source, ratio);
    std::printf("%-42s %10.2f %10.2f %8.2f\n", cases[i].name.c_str(), median, samples[i].front(),
                ratio);
  }
  std::printf("slowest call: %.2f compiled, %.2f from source\n", slowest_hook, slowest_source);
  bench::note_for_summary("guard hook per call, slowest", slowest_hook);
  fs::remove_all(scratch);
  return 0;
}
