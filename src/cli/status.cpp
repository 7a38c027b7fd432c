#include "cli/status.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/load.hpp"
#include "base/output.hpp"
#include "base/signals.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "cli/loop.hpp"
#include "git/branches.hpp"
#include "git/registered.hpp"
#include "loop/pick_and_start.hpp"
#include "tasks/store.hpp"
#include "tasks/writing.hpp"
#include "workspace/daemon_state.hpp"
#include "workspace/loop_memory.hpp"
#include "workspace/metrics_report.hpp"
#include "workspace/operator_config.hpp"
#include "workspace/run_hold.hpp"
#include "workspace/run_record.hpp"
#include "workspace/run_record_reader.hpp"
#include "workspace/stale_runs.hpp"
#include "workspace/status_labels.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <fmt/format.h>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

namespace ovrin::cli {

namespace {

// One repository's line of the table and its share of the review section.
struct RepoStatusRow {
  std::string name;
  bool loop = false;
  std::uint64_t open = 0;
  std::uint64_t waiting = 0;
  std::string last;
  std::string next;
  std::uint64_t proposals = 0;
  std::uint64_t questions = 0;
  std::uint64_t stuck = 0;
};

bool is_intake_held(const tasks::Task& task) {
  return tasks::is_claimable_status(task.status) &&
         text::equals_ignore_ascii_case(text::trim(task.assignee), "human") &&
         task.note.rfind("intake:", 0) == 0;
}

std::string next_column(const loop::NextTask& next, std::uint64_t open) {
  if (next.task) {
    std::string text = fmt::format("{} {}", text::printable(next.task->id),
                                   text::printable(text::truncate_one_line(next.task->title, 44)));
    if (!next.skipped.empty()) text += fmt::format(" (+{} held)", next.skipped.size());
    return text;
  }
  if (!next.skipped.empty()) return workspace::held_note(next.skipped.front(), next.skipped.size());
  if (open == 0) return "-";
  return "nothing assigned to the ovrin";
}

// A repository's row but its `last` column, which the run history fills.
RepoStatusRow gather_row(const workspace::Workspace& ws, const std::string& name,
                         const workspace::Operator& config) {
  RepoStatusRow row;
  row.name = name;
  // Nothing here shows a task's body, and bodies are most of a store's bytes.
  const tasks::TaskList list = tasks::load_repo_tasks(ws.home, name, tasks::Bodies::skip);
  for (const tasks::Task& task : list.tasks) {
    if (tasks::is_claimable_status(task.status)) ++row.open;
    if (tasks::is_open_proposal(task)) ++row.proposals;
    if (task.status == tasks::TaskStatus::paused) ++row.questions;
    if (task.status == tasks::TaskStatus::blocked || is_intake_held(task)) ++row.stuck;
  }
  const loop::NextTask next =
      loop::next_task(ws, name, list, workspace::load_task_state(ws.home, name).tasks, config);
  for (const std::string& skipped : next.skipped)
    if (skipped.find("misconfigured") != std::string::npos ||
        skipped.find("attempts already") != std::string::npos)
      ++row.stuck;
  row.next = next_column(next, row.open);

  if (const workspace::RepoSettings* stanza = config.stanza(name)) row.loop = stanza->loop;
  try {
    row.waiting = git::list_run_branches(workspace::repo_checkout(ws, name)).size();
  } catch (const Error&) {
    row.waiting = 0;
  }
  return row;
}

void fill_last_column(RepoStatusRow& row,
                      const std::map<std::string, workspace::RunRecord>& newest) {
  const auto it = newest.find(row.name);
  row.last = it == newest.end() ? "-" : workspace::run_state_label(it->second);
}

std::string in_flight_line(const workspace::RunRecord& record, std::size_t repo_width) {
  const std::string& model = record.turns.empty() ? record.model : record.turns.back().model;
  std::string line = fmt::format("  {}  {}  {}  turn {} {} {}  {}", text::printable(record.id),
                                 text::pad_right(text::printable(record.repo), repo_width),
                                 text::pad_right(text::printable(record.mode.word()), 8),
                                 text::pad_right(std::to_string(record.iteration), 3),
                                 text::pad_right(text::printable(model), 8),
                                 text::pad_left(workspace::format_age(record.created_at), 4),
                                 workspace::run_label(record));
  if (!workspace::is_live_run(record)) line += "  (stale — its process is gone)";
  return line + "\n";
}

std::string table(const std::vector<RepoStatusRow>& rows) {
  std::size_t name_width = 4, last_width = 4;
  for (const RepoStatusRow& row : rows) {
    name_width = std::max(name_width, text::char_count(row.name));
    last_width = std::max(last_width, text::char_count(row.last));
  }
  std::string out =
      fmt::format("\n{}  loop  open  waiting  {}  next\n", text::pad_right("repo", name_width),
                  text::pad_right("last", last_width));
  for (const RepoStatusRow& row : rows)
    out += fmt::format("{}  {}  {}  {}  {}  {}\n", text::pad_right(row.name, name_width),
                       text::pad_right(row.loop ? "on" : "off", 4),
                       text::pad_left(std::to_string(row.open), 4),
                       text::pad_left(row.waiting == 0 ? "-" : std::to_string(row.waiting), 7),
                       text::pad_right(row.last, last_width), row.next);
  return out;
}

std::string review_lines(const RepoStatusRow& row) {
  std::string out;
  const std::string& n = row.name;
  if (row.proposals != 0)
    out += fmt::format("  {}: {} proposal{} await your review — ovrin task list {}\n", n,
                       row.proposals, row.proposals == 1 ? "" : "s", n);
  if (row.questions != 0)
    out += fmt::format("  {}: {} — ovrin task show {} <id>, then ovrin task resume {} <id>\n", n,
                       row.questions == 1
                           ? std::string("1 question awaits your answer")
                           : fmt::format("{} questions await your answer", row.questions),
                       n, n);
  if (row.stuck != 0)
    out += fmt::format("  {}: {} stuck (blocked, intake-held, or given up) — `ovrin task list {} "
                       "--all`, then `ovrin task retry {} <id>`\n",
                       n, row.stuck, n, n);
  return out;
}

// Whether `record` is one of today's runs of the loop's own kinds; prompts
// and planning sessions are the person's.
bool counts_today(const workspace::RunRecord& record, std::string_view today) {
  const bool counted =
      record.mode == workspace::RecordMode::task || record.mode == workspace::RecordMode::triage ||
      record.mode == workspace::RecordMode::fix || record.mode == workspace::RecordMode::incident;
  return counted && record.created_at.starts_with(today);
}

// What the screen shows of the run history, gathered in one pass that reads
// each record once and keeps only this: at thousands of records, keeping
// them all whole would cost far more than reading them.
struct RunHistory {
  std::vector<workspace::RunRecord> in_flight; // whole, newest first
  std::size_t live = 0;
  // Each repository's newest run, with what its state label needs.
  std::map<std::string, workspace::RunRecord> newest;
  std::uint32_t today = 0;
  std::vector<workspace::TaskType> tuning;
};

RunHistory read_run_history(const std::filesystem::path& home) {
  static const workspace::RecordFields fields = [] {
    workspace::RecordFields f{"repo", "mode", "status", "created_at", "pid", "pid_started"};
    f.add(workspace::EscalationTally::fields());
    return f;
  }();
  const std::string today = time::format_date(time::now());
  RunHistory history;
  workspace::EscalationTally tally;
  std::vector<std::string> in_flight_created;
  // Made on the reading threads, each from its file's one text: a run in
  // flight is read whole, since its line shows its prompt and its last turn.
  const auto read = [](std::string_view text) {
    workspace::RunRecord record = workspace::parse_run_record(text, fields);
    if (record.status == workspace::RunStatus::running) return workspace::parse_run_record(text);
    return record;
  };
  workspace::for_each_run_entry(
      workspace::runs_dir(home), read,
      [&](workspace::RunEntry&& entry) {
        workspace::RunRecord& record = entry.record;
        // Every run of the day, the ones started by hand too: "runs N today"
        // read as 0 after a day of prompt runs says the runner sat idle.
        if (record.created_at.starts_with(today)) ++history.today;
        tally.add(record);
        if (record.status == workspace::RunStatus::running) {
          if (workspace::is_live_run(record)) ++history.live;
          history.in_flight.push_back(record);
          in_flight_created.push_back(record.created_at);
        }
        // The newest of a repository, the first found among equals.
        const auto [it, added] = history.newest.try_emplace(record.repo, record);
        if (!added && record.created_at > it->second.created_at) it->second = std::move(record);
      },
      workspace::ReadOn::a_few_threads);
  std::vector<workspace::RunRecord> ordered;
  for (const std::size_t i : workspace::newest_first(in_flight_created))
    ordered.push_back(std::move(history.in_flight[i]));
  history.in_flight = std::move(ordered);
  history.tuning = tally.pathological();
  return history;
}

// The run history, read on a thread of its own (with its readers) while
// `meanwhile` runs on this one: the repositories' rows read their task files
// and git while the records are read, so the two share the processors
// instead of waiting on each other. When no thread can be started, the
// history is read after.
RunHistory read_run_history_beside(const std::filesystem::path& home,
                                   const std::function<void()>& meanwhile) {
  RunHistory history;
  std::exception_ptr failure;
  std::jthread reader;
  try {
    // Every thread must inherit the blocked signals (base/signals.hpp).
    signals::start_signal_thread();
    reader = std::jthread([&] {
      try {
        history = read_run_history(home);
      } catch (...) {
        failure = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    meanwhile();
    return read_run_history(home);
  }
  meanwhile();
  reader.join();
  if (failure) std::rethrow_exception(failure);
  return history;
}

// Each repository's row but its `last` column, the repositories shared out
// over a few threads: a row reads the repository's task files and git, and
// nothing another row reads. Should rows fail, the first repository's
// failure in `names`' order is thrown, as a pass in order would throw it.
std::vector<RepoStatusRow> gather_rows(const workspace::Workspace& ws,
                                       const std::vector<std::string>& names,
                                       const workspace::Operator& config) {
  std::vector<RepoStatusRow> rows(names.size());
  std::vector<std::exception_ptr> failures(names.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < names.size(); i = next++) {
      try {
        rows[i] = gather_row(ws, names[i], config);
      } catch (...) {
        failures[i] = std::current_exception();
      }
    }
  };
  std::vector<std::jthread> workers;
  const std::size_t threads = std::min(load::worker_threads(4), names.size());
  try {
    // Every thread must inherit the blocked signals (base/signals.hpp).
    if (threads > 1) signals::start_signal_thread();
    for (std::size_t i = 1; i < threads; ++i)
      workers.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads do the same work.
  }
  work();
  for (std::jthread& worker : workers)
    worker.join();
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
  return rows;
}

} // namespace

std::uint32_t count_runs_today(const std::filesystem::path& home) {
  static const workspace::RecordFields fields{"mode", "created_at"};
  const std::string today = time::format_date(time::now());
  std::uint32_t count = 0;
  workspace::for_each_run_entry(workspace::runs_dir(home), fields,
                                [&](workspace::RunEntry&& entry) {
                                  if (counts_today(entry.record, today)) ++count;
                                });
  return count;
}

// `daemon --install` writes a launchd job, which only macOS loads; elsewhere
// the daemon runs under the person's own service manager, as the README
// shows for systemd.
#ifdef __APPLE__
constexpr const char* daemon_not_running =
    "daemon     not running — `ovrin daemon --install`, or `ovrin loop` by hand\n";
#else
constexpr const char* daemon_not_running =
    "daemon     not running — start `ovrin daemon` under your service manager (e.g. a systemd "
    "user unit), or `ovrin loop` by hand\n";
#endif

std::string status_screen(const workspace::Workspace& ws, const std::vector<std::string>& repos) {
  // Configuration: a file that does not load leaves the defaults in force,
  // and the screen says why first.
  std::optional<std::string> note;
  workspace::Operator config;
  try {
    config = workspace::load_operator(ws.home);
  } catch (const Error&) {
    config = workspace::default_operator();
    note = files::path_exists(workspace::operator_toml_path(ws.home))
               ? "⚠ operator.toml does not parse — a running daemon keeps its last good copy; "
                 "`ovrin daemon --once` says why"
               : "no operator.toml yet — `ovrin daemon --init`";
  }
  const std::vector<std::string> names = git::select_repos(ws, repos);

  std::vector<RepoStatusRow> rows;
  const RunHistory history =
      read_run_history_beside(ws.home, [&] { rows = gather_rows(ws, names, config); });
  for (RepoStatusRow& row : rows)
    fill_last_column(row, history.newest);
  const std::vector<workspace::RunRecord>& in_flight = history.in_flight;
  const std::size_t live = history.live;
  const std::vector<workspace::TaskType>& tuning = history.tuning;
  const std::optional<long long> daemon = workspace::read_daemon_pid(ws.home);
  const std::uint32_t today = history.today;

  std::string out;
  if (note) out += *note + "\n";
  if (rows.empty() && ws.registry.repos.empty())
    return out + "no repositories yet — add one with `ovrin add <name> --from <path-or-url>`\n";
  out += daemon ? fmt::format("daemon     running (pid {}) — every {}s, loop {}\n", *daemon,
                              pass_interval_secs(config.daemon.interval_secs),
                              config.loop.enabled ? "on" : "off")
                : daemon_not_running;
  if (const std::optional<std::string> hold = workspace::unattended_runs_hold(ws.home))
    out += fmt::format("⚠ {}\n", text::printable(workspace::hold_refusal(ws.home, *hold)));
  const std::string stale =
      in_flight.size() > live
          ? fmt::format(" · {} stale — `ovrin gc` clears them", in_flight.size() - live)
          : "";
  out += fmt::format("runs       {} today · {} in flight{}\n", today, live, stale);
  if (!in_flight.empty()) {
    std::size_t repo_width = 0;
    for (const workspace::RunRecord& record : in_flight)
      repo_width = std::max(repo_width, text::char_count(text::printable(record.repo)));
    out += "\nin flight\n";
    for (const workspace::RunRecord& record : in_flight)
      out += in_flight_line(record, repo_width);
  }
  out += table(rows);
  if (!tuning.empty()) {
    out += "\ntuning candidates\n";
    for (const auto& [kind, effort] : tuning)
      out += fmt::format("  {}/{} escalates in ≥50% of its runs — `ovrin metrics` for details, "
                         "`[models] start` or the task's effort/model to tune\n",
                         text::printable(kind), text::printable(effort));
  }
  std::string review;
  for (const RepoStatusRow& row : rows)
    review += review_lines(row);
  if (!review.empty()) out += "\nreview\n" + review;
  return out;
}

void status_command(const workspace::Workspace& ws, const command::Status& command) {
  out::print(status_screen(ws, command.repos));
}

} // namespace ovrin::cli
