#pragma once
// Internal to the process helper: setting up a child before it runs — its
// environment, the program found on its PATH, its streams, its process group
// — and the list of groups still to end should ovrin be ended by a signal.

#include "base/fd.hpp"
#include "base/process/child.hpp"

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace ovrin::process::internal {

// Closes `fd` unless it is -1, and makes it -1.
void close_fd(int& fd);

// A pipe whose ends both close on exec and sit above the standard streams.
std::pair<fd::UniqueFd, fd::UniqueFd> make_pipe();
// A connected pair of stream sockets, closing on exec, above the standard
// streams.
std::pair<fd::UniqueFd, fd::UniqueFd> make_socket_pair();

// Refuses options that cannot start anything: no program, no working
// directory, or one that is not a directory.
void check_options(const SpawnOptions& options);
// Our environment minus `env_remove` and the names `env_set` overrides, then
// `env_set` itself, the last pair for a name winning.
std::vector<std::string> child_environment(const SpawnOptions& options);
// The program to exec, found the way execvp would find it but on the child's
// PATH: the first regular executable file wins; EACCES when only unusable
// candidates exist, else ENOENT. The result may be relative: the child
// resolves it after changing to `cwd`, which is where we check it too.
std::string resolve_program(const std::string& name, const std::vector<std::string>& env,
                            const std::filesystem::path& cwd);
// The strings as the null-terminated array exec takes; they must outlive it.
std::vector<char*> c_strings(const std::vector<std::string>& strings);

// A program started by `spawn_program`, with our ends of its piped streams.
struct Started {
  pid_t pid = -1;
  fd::UniqueFd in, out, err;
};
// Starts `program` as `options` say, listing its group when it leads one.
Started spawn_program(const SpawnOptions& options, const std::string& program,
                      const std::vector<std::string>& env);

// The process groups of children not yet reaped, and the lock that guards
// them. A group leaves the set only while its leader is still an unreaped
// zombie, so a listed id is never recycled.
extern std::mutex live_groups_mutex;
std::set<pid_t>& live_groups();

} // namespace ovrin::process::internal
