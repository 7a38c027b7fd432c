// The commands of the unattended operator: the daemon and its check-up.

#include "cli/grammar_dsl.hpp"

namespace ovrin::cli::grammar {

// Adds `daemon` and `doctor` to the root group while the grammar is built; the parse itself comes
// later, once every family has been declared.
void declare_daemon_commands(Group<Commands>& group) {
  using namespace command;
  {
    // Each flag keeps a reference to its field in `r` and writes it during the parse, after this
    // function has returned, so the record must outlive this block.
    auto [r, a] = group.command<Daemon>(
        "daemon", "The operator daemon: works each repository's queue on a schedule");
    a.flag("--once", r.once, "One tick, then exit (for cron and for testing)");
    a.flag("--stop", r.stop,
           "Stop the running daemon: SIGTERM the pid in `daemon.lock`. It exits between "
           "ticks, so a run in flight finishes first. A launchd job stays loaded (its "
           "`KeepAlive` starts the daemon again): unload it with `launchctl bootout`");
    a.flag("--force", r.force,
           "With `--stop`: SIGKILL it when it has not gone in 30s, losing whatever the run "
           "in flight had not committed");
    // Finds both flags by name, so it must follow their declarations. `daemon --force` alone ends
    // as a usage error with status 2; `--stop` alone parses.
    a.needs("--force", "--stop");
    a.flag("--init", r.init, "Write a starter `operator.toml` and exit");
    a.flag("--install", r.install,
           "Write the launchd agent (`~/Library/LaunchAgents/com.telvarine.ovrin.plist`) "
           "so the daemon runs at login and is kept alive, then print how to load it");
  }
  group.command<Doctor>("doctor",
                        "Check every registered repository's setup, and say what is wrong");
}

} // namespace ovrin::cli::grammar
