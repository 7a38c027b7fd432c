#pragma once
// Whole-command timing: runs each command many times, interleaved so that the
// machine's noise falls on all of them alike, and reports each as a ratio to
// the first command (the floor it is measured against): the median of the
// ratios of the runs made side by side, one round at a time, so that a stretch
// of heavy load slows a pair alike instead of tilting one median. Ratios, not
// seconds, are what stay comparable on a shared, noisy machine.

#include "base/process.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace ovrin::bench {

struct TimedCommand {
  std::string name;
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> env;
  std::filesystem::path cwd = std::filesystem::current_path();
};

// The floor for "just reading the files": `cat` with its one read buffer
// kept by malloc from start to end. On this VM every fresh memory page costs
// about 10 µs, so plain `cat` mostly measures page faults of its own, which
// would hide a reader's real overhead.
inline TimedCommand reused_buffer_cat(std::string name, std::string shell_glob,
                                      std::filesystem::path cwd) {
  return {std::move(name),
          {"/bin/sh", "-c", "cat " + shell_glob + " > /dev/null"},
          {{"MALLOC_MMAP_THRESHOLD_", "4194304"}, {"MALLOC_TRIM_THRESHOLD_", "67108864"}},
          std::move(cwd)};
}

// The same for more files than one command line can name (100,000 paths
// pass the kernel's limit on arguments): the shell's own `printf` lists
// them and `xargs` hands them to as few `cat`s as fit.
inline TimedCommand reused_buffer_cat_many(std::string name, std::string shell_glob,
                                           std::filesystem::path cwd) {
  TimedCommand command = reused_buffer_cat(std::move(name), shell_glob, std::move(cwd));
  command.argv[2] = "printf '%s\\0' " + shell_glob + " | xargs -0 cat > /dev/null";
  return command;
}

// The one-process floor beside the glob's: the files `shell_glob` names in
// `cwd`, listed once beforehand (by the same shell, in the same order), read
// by one process through one reused buffer. Reading 10,000 records this way
// takes some 0.6 of the time of the glob's `cat`, whose shell matches and
// sorts every name and passes them all on first.
inline TimedCommand listed_files_floor(std::string name, const std::string& shell_glob,
                                       const std::filesystem::path& cwd) {
  const std::filesystem::path list = cwd / ".listed-files";
  process::SpawnOptions options;
  options.argv = {"/bin/sh", "-c", "printf '%s\\n' " + shell_glob + " > \"$0\"", list.string()};
  options.cwd = cwd;
  if (!process::Child::spawn(options).wait().success()) {
    std::fprintf(stderr, "could not list %s in %s\n", shell_glob.c_str(), cwd.c_str());
    std::exit(1);
  }
  const std::filesystem::path reader =
      std::filesystem::read_symlink("/proc/self/exe").parent_path() / "read_listed_files";
  return {std::move(name), {reader.string(), list.string()}, {}, cwd};
}

struct Timing {
  double median_ms = 0;
  double min_ms = 0;
  long peak_rss_kb = 0;
  std::vector<double> rounds_ms; // one run a round, in the order they were made
};

inline double run_once_ms(const TimedCommand& command) {
  process::SpawnOptions options;
  options.argv = command.argv;
  options.cwd = command.cwd;
  options.env_set = command.env;
  options.out = process::Stdio::Null;
  options.err = process::Stdio::Null;
  const auto start = std::chrono::steady_clock::now();
  auto child = process::Child::spawn(options);
  const auto status = child.wait();
  const auto end = std::chrono::steady_clock::now();
  if (!status.success()) {
    std::fprintf(stderr, "%s failed: %s\n", command.name.c_str(), status.describe().c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(end - start).count();
}

inline std::vector<Timing> time_commands(const std::vector<TimedCommand>& commands, int rounds) {
  std::vector<std::vector<double>> samples(commands.size());
  for (int round = 0; round < rounds; ++round)
    for (std::size_t i = 0; i < commands.size(); ++i)
      samples[i].push_back(run_once_ms(commands[i]));
  std::vector<Timing> timings;
  for (auto& s : samples) {
    std::vector<double> sorted = s;
    std::sort(sorted.begin(), sorted.end());
    timings.push_back({sorted[sorted.size() / 2], sorted.front(), 0, std::move(s)});
  }
  return timings;
}

// The median of `timing`'s runs each divided by the run of `floor` made in
// the same round.
inline double paired_ratio(const Timing& timing, const Timing& floor) {
  std::vector<double> ratios;
  for (std::size_t round = 0; round < timing.rounds_ms.size(); ++round)
    ratios.push_back(timing.rounds_ms[round] / floor.rounds_ms[round]);
  std::sort(ratios.begin(), ratios.end());
  return ratios[ratios.size() / 2];
}

// The peak resident memory of one run of `command`, in kilobytes: the high
// water mark of the program's own memory, read from /proc as it exits. The
// kernel's accounting of a child (wait4) would not do: a child forked from
// this benchmark keeps this benchmark's peak as its own through the exec,
// and after the in-process benchmarks that peak is larger than the command's.
inline long peak_rss_kb(const TimedCommand& command) {
  std::vector<char*> argv;
  for (const auto& a : command.argv)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    for (const auto& [name, value] : command.env)
      ::setenv(name.c_str(), value.c_str(), 1);
    if (::chdir(command.cwd.c_str()) != 0) ::_exit(126);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  long peak = 0;
  int status = 0;
  // The first stop comes after the exec; from there the child stops once
  // more as it exits, with its memory still there to be read.
  if (::waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT);
    ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    while (::waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
      int pass_on = 0;
      if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
        std::ifstream proc_status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(proc_status, line);)
          if (line.starts_with("VmHWM:")) peak = std::atol(line.c_str() + 6);
      } else {
        pass_on = WSTOPSIG(status); // a signal the command itself is sent
      }
      ::ptrace(PTRACE_CONT, pid, nullptr, pass_on);
    }
  }
  return peak;
}

// Appends "{label}\t{value}" to the file OVRIN_BENCH_SUMMARY names, when it
// names one: bench/run gathers the figures that have targets from there into
// one table at the end of the run.
inline void note_for_summary(const std::string& label, double value) {
  const char* file = std::getenv("OVRIN_BENCH_SUMMARY");
  if (file == nullptr || *file == '\0') return;
  if (std::FILE* out = std::fopen(file, "a")) {
    std::fprintf(out, "%s\t%.2f\n", label.c_str(), value);
    std::fclose(out);
  }
}

inline void print_ratios(const std::vector<TimedCommand>& commands,
                         const std::vector<Timing>& timings) {
  std::printf("%-28s %10s %10s %8s\n", "command", "median ms", "min ms", "ratio");
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const double ratio = paired_ratio(timings[i], timings[0]);
    std::printf("%-28s %10.2f %10.2f %8.2f\n", commands[i].name.c_str(), timings[i].median_ms,
                timings[i].min_ms, ratio);
    if (i != 0) note_for_summary(commands[i].name, ratio);
  }
}

// Each command's ratio to the one at `floor` as well, noted for the summary
// as "{floor's name} floor: {name}" (a label no command's own starts): the
// same runs, held against a second floor.
inline void print_ratios_to(const std::vector<TimedCommand>& commands,
                            const std::vector<Timing>& timings, std::size_t floor) {
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (i == floor || i == 0) continue;
    const double ratio = paired_ratio(timings[i], timings[floor]);
    std::printf("%-28s %8.2f of %s\n", commands[i].name.c_str(), ratio,
                commands[floor].name.c_str());
    note_for_summary(commands[floor].name + " floor: " + commands[i].name, ratio);
  }
}

} // namespace ovrin::bench
