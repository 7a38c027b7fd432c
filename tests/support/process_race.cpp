#include "support/process_race.hpp"

#include <cerrno>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace ovrin::testing {

namespace {

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    read_end = fds[0];
    write_end = fds[1];
  }
};

// Blocks until every writer of `fd` has closed it.
void wait_for_end_of_file(int fd) {
  char byte;
  while (::read(fd, &byte, 1) > 0) {
  }
}

[[noreturn]] void run_racer(const Pipe& go, const Pipe& done, const Pipe& results,
                            const std::function<char()>& attempt) {
  ::close(go.write_end);
  ::close(done.write_end);
  ::close(results.read_end);
  // End of file on `go` is the starting shot.
  wait_for_end_of_file(go.read_end);
  char answer = 'e';
  try {
    answer = attempt();
  } catch (...) {
  }
  (void)::write(results.write_end, &answer, 1);
  wait_for_end_of_file(done.read_end);
  // Leaves without unwinding: what the racer holds stays held until now, and
  // nothing of the parent's state is torn down twice.
  ::_exit(0);
}

} // namespace

RaceOutcome race_processes(int racers, const std::function<char()>& attempt,
                           const std::function<void()>& while_all_hold) {
  const Pipe go, done, results;
  RaceOutcome outcome;
  for (int i = 0; i < racers; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) run_racer(go, done, results, attempt);
    outcome.racers.push_back(pid);
  }
  ::close(go.read_end);
  ::close(done.read_end);
  ::close(results.write_end);
  ::close(go.write_end);
  for (int i = 0; i < racers; ++i) {
    char answer = 0;
    if (::read(results.read_end, &answer, 1) != 1) answer = 0;
    outcome.won += answer == 'y';
    outcome.refused += answer == 'n';
    outcome.failed += answer != 'y' && answer != 'n';
  }
  while_all_hold();
  ::close(done.write_end);
  ::close(results.read_end);
  for (const pid_t racer : outcome.racers)
    ::waitpid(racer, nullptr, 0);
  return outcome;
}

} // namespace ovrin::testing
