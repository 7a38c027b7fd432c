/*
 * Loads the workspace, then uses `std::visit` to send the parsed command to the handler written
 * for its type. The lambdas are merged into a single overload set, so a command alternative that
 * none of them accepts is a compile error rather than a silent no-op. The handlers share the one
 * workspace by reference, and `forget` among them takes it mutable. No result comes back: a
 * handler either returns or throws through this function.
 */
#include "cli/dispatch.hpp"

#include "base/error.hpp"
#include "cli/adopt.hpp"
#include "cli/config.hpp"
#include "cli/daemon.hpp"
#include "cli/daemon_setup.hpp"
#include "cli/doctor.hpp"
#include "cli/forget.hpp"
#include "cli/loop.hpp"
#include "cli/merge.hpp"
#include "cli/plan.hpp"
#include "cli/records.hpp"
#include "cli/repos.hpp"
#include "cli/run.hpp"
#include "cli/status.hpp"
#include "cli/sync.hpp"
#include "cli/tasks.hpp"
#include "cli/transcript.hpp"
#include "workspace/workspace.hpp"

#include <fmt/format.h>

namespace ovrin::cli {

namespace {

// Inherits from every lambda passed in. The using-declaration puts their call operators in one
// scope; without it a call would be ambiguous between the bases.
template <class... Ts> struct Handlers : Ts... { using Ts::operator()...; };
// Lets `Handlers{...}` work out its base types from the lambdas, whose types cannot be written by
// hand.
template <class... Ts> Handlers(Ts...) -> Handlers<Ts...>;

} // namespace

void dispatch_command(Cli cli) {
  // Comes before any look at the command, so a failure to load stops even `daemon --init`.
  workspace::Workspace ws = workspace::load_workspace();
  std::visit(Handlers{
                 [&](const command::Add& c) { add_command(ws, c); },
                 [&](const command::List&) { list_command(ws); },
                 [&](const command::Forget& c) { forget_command(ws, c); },
                 [&](const command::Adopt& c) { adopt_command(ws, c); },
                 [&](const command::Config& c) { config_command(ws, c); },
                 [&](const command::Status& c) { status_command(ws, c); },
                 [&](const command::Sync& c) { sync_command(ws, c); },
                 [&](const command::Run& c) { run_command(ws, c); },
                 [&](const command::Task& c) { run_task_command(ws, c.command); },
                 [&](const command::Loop& c) { loop_command(ws, c); },
                 [&](const command::Triage& c) { triage_command(ws, c); },
                 [&](const command::Plan& c) { plan_command(ws, c); },
                 [&](const command::Merge& c) { merge_command(ws, c); },
                 [&](const command::Runs& c) { runs_command(ws, c.limit); },
                 [&](const command::Log& c) { log_command(ws, c.id); },
                 [&](const command::Transcript& c) { transcript_command(ws, c.what); },
                 [&](const command::Watch& c) { watch_command(ws, c.id); },
                 [&](const command::Daemon& c) {
                   // The first switch given decides: --init, then --stop, then --install.
                   if (c.init) return write_starter_config(ws.home);
                   if (c.stop) return stop_daemon(ws.home, c.force);
                   if (c.install) return install_launchd_job(ws.home);
                   // Reached only with none of the three switches; `once` has no effect beside
                   // them, just as `force` counts only with `--stop`.
                   run_daemon(ws, c.once);
                 },
                 [&](const command::Doctor&) { doctor_command(ws); },
                 [&](const command::Gc& c) { gc_command(ws, c.keep); },
                 [&](const command::Cancel& c) { cancel_command(ws, c.id); },
                 [&](const command::Usage& c) { usage_command(ws, c.repo); },
                 [&](const command::Metrics& c) { metrics_command(ws, c.repo); },
             },
             cli.command);
}

} // namespace ovrin::cli
