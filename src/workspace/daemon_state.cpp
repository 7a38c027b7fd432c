/*
 * Reads and takes the daemon's lock file, and keeps the day stamps of its daily chores in a JSON
 * file next to it. The queries about a running daemon share one liveness test, so they agree on
 * what counts as running. The state goes through a parse and render pair that works on text alone,
 * with load and save adding the file access. Lookups and state handling turn failures into an
 * empty or false result; taking the lock throws.
 */
#include "workspace/daemon_state.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/strict_json.hpp"

#include <fmt/format.h>

namespace ovrin::workspace {

namespace {

// Whether /proc says `pid` has exited and waits only to be reaped. A process
// /proc cannot show is not called a zombie here: `process_alive` decides.
bool is_zombie(long long pid) {
  std::string stat;
  try {
    stat = files::read_file(fmt::format("/proc/{}/stat", pid));
  } catch (const Error&) {
    return false;
  }
  // The command name sits in parentheses and may itself hold ") "; the state
  // letter follows the last one.
  const std::size_t close = stat.rfind(')');
  // In "42 (a) b) Z 1" the last ')' is at index 8, so the state letter is at index 10. The size
  // check keeps a truncated line from being read past its end.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

} // namespace

std::filesystem::path daemon_lock_path(const std::filesystem::path& home) {
  return home / "daemon.lock";
}

bool daemon_owner_running(const LockOwner& owner) {
  // The zombie check is needed because an exited process keeps its pid until its parent reaps it.
  // It runs second, so /proc is read only for an owner that passed the first test.
  return lock_owner_alive(owner) && !is_zombie(owner.pid);
}

std::optional<LockOwner> read_daemon_owner(const std::filesystem::path& home) {
  std::string text;
  try {
    text = files::read_file(daemon_lock_path(home));
  } catch (const Error&) {
    return std::nullopt;
  }
  LockOwner owner = parse_lock_owner(text);
  if (!daemon_owner_running(owner)) return std::nullopt;
  return owner;
}

std::optional<long long> read_daemon_pid(const std::filesystem::path& home) {
  const std::optional<LockOwner> owner = read_daemon_owner(home);
  if (!owner) return std::nullopt;
  return owner->pid;
}

LockFile take_daemon_lock(const std::filesystem::path& home) {
  LockOwner holder;
  // When the lock is refused, `holder` supplies the pid for the message below. Failures to write
  // the file leave as exceptions from the call itself.
  std::optional<LockFile> lock =
      LockFile::try_acquire(daemon_lock_path(home), &holder, "writing the daemon lock");
  if (!lock) throw Error(fmt::format("a daemon is already running (pid {})", holder.pid));
  // Moved out explicitly, because returning `*lock` would ask for a copy of the lock object.
  return std::move(*lock);
}

std::filesystem::path daemon_state_path(const std::filesystem::path& home) {
  return home / "daemon-state.json";
}

DaemonState parse_daemon_state(std::string_view text) {
  const std::optional<json::Json> doc = json::parse_strict_or_none(text);
  if (!doc || !doc->is_object()) return {};
  // Both names feed the same field, so accepting both would let one silently overwrite the other.
  if (doc->contains("last_triage_day") && doc->contains("last_scout_day")) return {};
  // A missing key leaves the field empty, while a value of the wrong type throws and is caught
  // below.
  const auto day = [&](const char* key, std::string& into) {
    const auto it = doc->find(key);
    if (it != doc->end()) into = json::as_string(*it);
  };
  DaemonState state;
  try {
    day("last_triage_day", state.last_triage_day);
    day("last_scout_day", state.last_triage_day);
    day("last_review_day", state.last_review_day);
    day("last_review_debt_day", state.last_review_debt_day);
    day("last_pathological_day", state.last_pathological_day);
    day("last_stale_day", state.last_stale_day);
    const auto repos = doc->find("last_review_debt_repos");
    if (repos != doc->end())
      for (const json::Json& name : json::as_array(*repos))
        state.last_review_debt_repos.push_back(json::as_string(name));
  } catch (const Error&) {
    // Drops the fields already filled in, so a file that is bad halfway through never yields a
    // partly read state.
    return {};
  }
  return state;
}

std::string render_daemon_state(const DaemonState& state) {
  // The ordered object keeps the keys in the order they are assigned here. The old triage name is
  // not written, so the next save moves an older file to the new one.
  json::OrderedJson doc = json::OrderedJson::object();
  doc["last_triage_day"] = state.last_triage_day;
  doc["last_review_day"] = state.last_review_day;
  doc["last_review_debt_day"] = state.last_review_debt_day;
  doc["last_review_debt_repos"] = json::OrderedJson::array();
  for (const std::string& name : state.last_review_debt_repos)
    doc["last_review_debt_repos"].push_back(name);
  doc["last_pathological_day"] = state.last_pathological_day;
  doc["last_stale_day"] = state.last_stale_day;
  return json::dump_json(doc, 2);
}

DaemonState load_daemon_state(const std::filesystem::path& home) {
  try {
    return parse_daemon_state(files::read_file(daemon_state_path(home)));
  } catch (const Error&) {
    return {};
  }
}

bool save_daemon_state(const std::filesystem::path& home, const DaemonState& state) {
  std::string text;
  try {
    // Rendered before the file is touched, so a state that cannot be serialised leaves the
    // previous file in place. The catch is wider than `Error` to cover the JSON library's own
    // exceptions too.
    text = render_daemon_state(state);
  } catch (const std::exception&) {
    log::get("ovrin::daemon")
        .error("daemon state could not be serialised: {}",
               describe_failure(std::current_exception()));
    return false;
  }
  const std::filesystem::path path = daemon_state_path(home);
  try {
    files::write_file_atomic(path, text);
  } catch (const Error& e) {
    log::get("ovrin::daemon")
        .error("daemon state not saved to {}: {} — today's chores will repeat on every tick "
               "until this write succeeds",
               files::path_text(path), e.render());
    return false;
  }
  return true;
}

} // namespace ovrin::workspace
