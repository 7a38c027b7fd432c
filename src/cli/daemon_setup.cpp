/*
 * Prepares a home for the daemon in two independent steps: writing a commented starter
 * configuration, and writing a launchd property list that keeps the daemon running on macOS. The
 * first refuses to touch a configuration that is already there. The second gathers HOME, the
 * binary's path and the log path, renders them into the property list, and prints the commands
 * that load it, since nothing here talks to launchd itself.
 */
#include "cli/daemon_setup.hpp"

#include "base/error.hpp"
#include "base/escapes.hpp"
#include "base/files.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "workspace/workspace.hpp"

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>

#ifdef __APPLE__
#include <climits>
#include <cstdint>
#include <mach-o/dyld.h>
#endif

namespace ovrin::cli {

namespace fs = std::filesystem;

namespace {

// Written out byte for byte, comments included. An existing configuration is never rewritten from
// it, so a change here reaches only homes that have none yet.
constexpr std::string_view kStarter =
    R"toml(# ~/.ovrin/operator.toml — what the daemon works on, and what it may do on its own.
# Every key is validated when the file is read: a typo is a hard error, not a silent default.

[daemon]
interval_secs = 600 # seconds between ticks
# Uncomment to let the daemon propose new tasks once a night, at this hour (UTC).
# triage_hour_utc = 3

# What a run does with whatever remote a repository has (GitHub, GitLab, any git URL).
[remote]
push = true # a passed daemon run lands on the repository's remote, for review
sync = true # each checkout is fast-forwarded from its remote before a run

# The continuous task loop: it works the queued tasks, cheapest model first.
[loop]
enabled = false          # turn it on once there are tasks worth working
interval_secs = 900
# One task per repository per pass. A queue emptied in an afternoon is a
# usage window spent in an afternoon.
max_tasks_per_pass = 1
max_attempts = 3         # runs one task may get before it is left for a human
retry_after_secs = 3600
triage_when_idle = true  # a repository with nothing to do proposes its own next tasks
parallel = 1             # most overlapping runs, one per repository; 1 is a serial walk
cpu_high_water = 0.75    # no new run starts while the load average per core is above this
gate_slots = 2           # build-sized gates running at once, across every run

# What happens to the NEXT: proposals runs leave behind when nobody reads them.
# All of it is off by default.
[proposals]
auto_promote_kinds = [] # e.g. ["docs", "test", "chore"]: filed with assignee `ovrin` directly
auto_promote_max_effort = "small"
stale_days = 0          # e.g. 14: unread proposals older than this are closed as `wontfix`
max_open = 0            # e.g. 20: triage stops proposing past this many open ones

# Where a run starts and how far it may climb when a turn buys nothing. The
# subscription's limit is a rolling usage window: a cheap turn here leaves an
# expensive one for when something breaks. A repository's own `model =` pins every rung.
[models]
ladder = ["haiku", "sonnet", "opus"] # cheapest to most capable; add "fable" to go higher
default = "sonnet"
triage = "haiku"  # it proposes tasks a person curates anyway
plan = "fable"    # `ovrin plan` is attended, so the strongest model is the point
patience = 2      # unproductive turns at one rung before climbing
# incident = "opus" # start an incident run high
# ceiling = "opus"  # never escalate past this

# One [repos.<name>] block per registered repository the daemon operates. A
# repository added with `--from` needs nothing here for its remote; `remote`
# and `host` are overrides. `pr = true` asks for a pull request (`gh`) or a
# merge request (`glab`) after a passed run pushes its branch.
#
# [repos.website]
# remote = "git@github.com:telvarine/website.git"
# loop = true
# pr = true
#
# [repos.engine]
# loop = true            # works its tasks
# triage = false         # whether it may propose new tasks
# merge = "manual"       # or "auto": a passed run's branch lands on the default branch by itself
# merge_kinds = ["docs"] # with manual merging, the kinds whose passed runs land anyway
# siblings = ["~/telvarine/protocol", "~/telvarine/assets"]
)toml";

// Serves as the job's Label, the property list's file name and the target of the printed
// `launchctl` commands, which must all agree. After a change, those commands would no longer
// unload a job installed under the former label.
constexpr std::string_view kLabel = "com.telvarine.ovrin";

// Paths are the person's own text; a HOME holding '&' or '<' must still give
// a property list that parses. Only XML's own three are escaped: the diagram
// labels' escaper hides `#` and markdown marks for Mermaid as well, which a
// property list would keep as written.
std::string xml_escaped(std::string_view value) {
  // Going byte by byte is fine for UTF-8: the bytes of a multi-byte character are all above the
  // ASCII range, so none can be mistaken for a character that needs an entity.
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (const std::string_view entity = text::markup_entity(c); !entity.empty())
      out += entity;
    else
      out += c;
  }
  return out;
}

// Both failures carry the same message and differ in their cause. The encoding is checked because
// the value ends up in a property list declared as UTF-8, which other bytes would make unparsable.
std::string user_home_variable() {
  const char* raw = std::getenv("HOME");
  if (raw == nullptr) throw Error("HOME is unset", Error("environment variable not found"));
  if (!text::is_valid_utf8(raw))
    throw Error("HOME is unset", Error("environment variable was not valid unicode"));
  return raw;
}

// The path comes from the system, not from `argv[0]`, which may be a bare name found on PATH.
// Symlinks are resolved, so the job names the real file and does not follow a link that is
// repointed later.
fs::path running_executable() {
  return with_context("resolving the ovrin binary path", [] {
#ifdef __APPLE__
    std::uint32_t size = 0;
    // With a zero size this call fails on purpose and stores the size needed, terminator included;
    // the second call then fills a buffer of that size.
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) throw os_error(ENAMETOOLONG);
    char resolved[PATH_MAX];
    // `c_str()` matters here: the buffer may hold trailing NUL bytes, and `realpath` stops at the
    // first.
    if (::realpath(buffer.c_str(), resolved) == nullptr) throw os_error(errno);
    return fs::path(resolved);
#else
    std::error_code error;
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (error) throw os_error(error.value());
    return exe;
#endif
  });
}

} // namespace

std::string_view starter_operator_toml() {
  return kStarter;
}

// Creates the file or fails; an existing configuration is left as it was.
void write_starter_config(const fs::path& home) {
  const fs::path path = workspace::operator_toml_path(home);
  const auto already_there = [&] {
    return Error(fmt::format("{} already exists — edit it instead", files::path_text(path)));
  };
  // The symlink test also refuses a link whose target is missing, where the place is taken though
  // no file can be read.
  if (files::path_exists(path) || files::is_symlink(path)) throw already_there();
  try {
    files::create_exclusive(path, kStarter);
  } catch (const Error& e) {
    // A file may appear between the check above and the creation. That case gets the same message
    // as the early check; other errors pass through unchanged.
    if (e.os_code() == EEXIST) throw already_there();
    throw;
  }
  out::print(fmt::format("wrote {} — edit it, then `ovrin daemon`\n", files::path_text(path)));
}

// Takes raw text and escapes it here, so callers must not escape first. KeepAlive makes launchd
// start the daemon again whenever it exits, even after `ovrin daemon --stop`; unloading the job is
// what ends it for good.
std::string launchd_plist(std::string_view executable, std::string_view log,
                          std::string_view user_home) {
  const std::string home = xml_escaped(user_home);
  // launchd does not read the shell's profile, so the tools a run needs must be found through this
  // PATH. A home of `/Users/me` puts `/Users/me/.cargo/bin` first, then `/Users/me/.local/bin`,
  // ahead of the system directories.
  const std::string path_value = fmt::format(
      "{0}/.cargo/bin:{0}/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin", home);
  const std::string log_value = xml_escaped(log);
  return fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                     "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                     "<plist version=\"1.0\">\n"
                     "<dict>\n"
                     "  <key>Label</key><string>{0}</string>\n"
                     "  <key>ProgramArguments</key>\n"
                     "  <array>\n"
                     "    <string>{1}</string>\n"
                     "    <string>daemon</string>\n"
                     "  </array>\n"
                     "  <key>RunAtLoad</key><true/>\n"
                     "  <key>KeepAlive</key><true/>\n"
                     "  <key>StandardOutPath</key><string>{2}</string>\n"
                     "  <key>StandardErrorPath</key><string>{2}</string>\n"
                     "  <key>EnvironmentVariables</key>\n"
                     "  <dict>\n"
                     "    <key>PATH</key><string>{3}</string>\n"
                     "  </dict>\n"
                     "</dict>\n"
                     "</plist>\n",
                     kLabel, xml_escaped(executable), log_value, path_value);
}

// The lookups that can fail come before the first write, so a missing HOME or an unresolved binary
// leaves nothing behind.
void install_launchd_job(const fs::path& home) {
  const std::string user_home = user_home_variable();
  const fs::path executable = running_executable();
  // launchd resolves a relative path against "/", not against where the
  // person ran this.
  const fs::path log = fs::absolute(home / "daemon.log").lexically_normal();
  // The log path is absolute and normalised by now: a home given as `./h` from `/w` becomes
  // `/w/h/daemon.log`, both in the property list and in the printed text.
  const std::string plist =
      launchd_plist(files::path_text(executable), files::path_text(log), user_home);

  const fs::path agents = fs::path(user_home) / "Library" / "LaunchAgents";
  files::make_directories(agents);
  const fs::path target = agents / fmt::format("{}.plist", kLabel);
  files::write_file(target, plist);

  // The lines are for pasting into a shell: each path goes in as one word,
  // so a HOME holding spaces, quotes or `$(...)` runs nothing.
  const std::string plist_word = text::shell_quote(files::path_text(target));
  // The old job is booted out first because a label that is already loaded cannot be bootstrapped
  // again. The `;` lets the second command run even when there was nothing to unload, as on a
  // first install. `$(id -u)` is left for the person's shell to expand.
  out::print(fmt::format("wrote {0}\n"
                         "(re)load it:\n"
                         "  launchctl bootout gui/$(id -u)/{1} 2>/dev/null; \\\n"
                         "  launchctl bootstrap gui/$(id -u) {2}\n"
                         "unload it:  launchctl bootout gui/$(id -u)/{1}\n"
                         "log:        {3}\n",
                         files::path_text(target), kLabel, plist_word,
                         text::shell_quote(files::path_text(log))));
}

} // namespace ovrin::cli
