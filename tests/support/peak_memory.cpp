/*
 * Spawns a program, waits for that one child and reports its exit status with its peak resident
 * memory. The arguments and environment are first built as strings owned by the calling function,
 * then exposed as the null-ended pointer arrays that posix_spawn takes. The memory figure comes
 * from the same wait4 call that reaps the child, so other children of the test process do not add
 * to it.
 */
#include "support/peak_memory.hpp"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ovrin::testing {

namespace {

std::vector<std::string> environment(const std::vector<std::string>& remove,
                                     const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const std::string_view name = text.substr(0, text.find('='));
    bool dropped = false;
    for (const std::string& r : remove)
      dropped = dropped || name == r;
    // A name about to be set is dropped from the inherited entries as well, so it appears once:
    // HOME=/a inherited and HOME=/b set leaves just HOME=/b.
    for (const auto& kv : set)
      dropped = dropped || name == kv.first;
    if (!dropped) env.emplace_back(text);
  }
  for (const auto& [name, value] : set)
    env.push_back(name + "=" + value);
  return env;
}

// The result points into `texts`, which must stay alive and unchanged until the spawn call has
// returned.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts)
    out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

} // namespace

MeasuredRun run_measuring_memory(const std::vector<std::string>& argv,
                                 const std::filesystem::path& cwd,
                                 const std::vector<std::string>& env_remove,
                                 const std::vector<std::pair<std::string, std::string>>& env_set) {
  std::vector<std::string> args = argv;
  std::vector<std::string> env = environment(env_remove, env_set);
  std::vector<char*> arg_pointers = pointers(args), env_pointers = pointers(env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The child changes directory before it executes the program, and posix_spawn does not search
  // PATH, so a relative `argv[0]` is looked up from `cwd`.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  const int err = posix_spawn(&pid, arg_pointers[0], &actions, nullptr, arg_pointers.data(),
                              env_pointers.data());
  // Released before `err` is checked, so the throwing path frees them too.
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) throw std::runtime_error("spawning " + argv.front() + " failed");

  int status = 0;
  struct rusage usage {};
  // A signal arriving in this process can interrupt the wait, which is then simply repeated.
  while (::wait4(pid, &status, 0, &usage) < 0)
    if (errno != EINTR) throw std::runtime_error("waiting for " + argv.front() + " failed");
  MeasuredRun run;
  run.status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  // Linux gives the peak in kibibytes.
  run.peak_rss = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
  return run;
}

} // namespace ovrin::testing
