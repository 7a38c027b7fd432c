#pragma once
// Notices to the person about events nobody is watching: a task that waits on
// an answer, a task that is blocked, a finished run. Every notice goes
// through one sink, which takes a title, a body and a flag (the event went
// well). On Linux the sink shows nothing; callers that want to see what would
// have been shown put their own sink in its place.

#include "tasks/task.hpp"
#include "workspace/run_record.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ovrin::run {

using Notifier = std::function<void(std::string_view title, std::string_view body, bool good)>;

// The sink: takes the notice and returns at once. On Linux it shows nothing.
void send_notification(std::string_view title, std::string_view body, bool good);

struct Notice {
  std::string title;
  std::string body;
  bool good = false; // the event went well (a run passed)
  bool operator==(const Notice&) const = default;
};

// The notice a task's status asks for once a run has settled it: a `paused`
// task ("ovrin: {repo} task {id} needs you", the question of its note and how
// to answer it) or a `blocked` one ("ovrin: {repo} task {id} is blocked", its
// note on one line of at most 200 characters and how to reopen it); nothing
// for any other status.
std::optional<Notice> task_notice(std::string_view repo, const tasks::Task& task);

// The notice of a finished run, sent after every run the loop, triage or the
// `run` command carried to its end, whatever its status. Title "ovrin: {repo}
// {status}"; body "{commits} commits[, pushed {branch}] · ${cost:.2}\n{detail}";
// good only for a passed run.
Notice finished_run_notice(const workspace::RunRecord& record);

// Hands the finished-run notice to `notify` (the sink when none is given).
// Never fails.
void notify_run_finished(const workspace::RunRecord& record,
                         const Notifier& notify = send_notification);

} // namespace ovrin::run
