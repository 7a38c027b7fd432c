#pragma once
// Many processes started together, each trying once for something only one
// may have (a lock file): what each got, counted once every one has tried.

#include <functional>
#include <sys/types.h>
#include <vector>

namespace ovrin::testing {

// What the racers of `race_processes` said.
struct RaceOutcome {
  std::vector<pid_t> racers;
  int won = 0;     // said 'y'
  int refused = 0; // said 'n'
  int failed = 0;  // said anything else, or threw
};

// Forks `racers` processes and lets them go at once. Each runs `attempt`,
// which says 'y' when it won and 'n' when it was refused; whatever it took
// stays held in that process (it leaves by `_exit`, unwinding nothing, so
// what `attempt` stored outside itself lives on) until every racer has
// answered and `while_all_hold` has run here. Then the racers end and are
// reaped. Throws std::system_error when a pipe or a fork cannot be made.
RaceOutcome race_processes(int racers, const std::function<char()>& attempt,
                           const std::function<void()>& while_all_hold);

} // namespace ovrin::testing
