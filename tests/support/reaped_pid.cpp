/*
 * Spawns a shell that exits at once and waits for it before handing back the pid it had.
 */
#include "support/reaped_pid.hpp"

#include "base/process.hpp"

namespace ovrin::testing {

long long reaped_pid() {
  process::SpawnOptions options;
  options.argv = {"/bin/sh", "-c", "exit 0"};
  options.cwd = "/";
  process::Child child = process::Child::spawn(options);
  const long long pid = child.pid();
  child.wait();
  return pid;
}

} // namespace ovrin::testing
