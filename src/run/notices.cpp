#include "run/notices.hpp"

#include "base/text.hpp"
#include "tasks/needs.hpp"

#include <fmt/format.h>

namespace ovrin::run {

namespace {

// Where a person answers or reopens a task without the command line.
constexpr std::string_view kDashboardPointer = "the Needs you pane of the ovrin dashboard";
constexpr std::size_t kBlockedNoteChars = 200;

} // namespace

void send_notification(std::string_view, std::string_view, bool) {
  // No desktop notifier on this platform: the run log and the records say
  // everything a notice would.
}

std::optional<Notice> task_notice(std::string_view repo, const tasks::Task& task) {
  if (task.status == tasks::TaskStatus::paused) {
    const tasks::NeedsQuestion question = tasks::parse_needs_question(task.note);
    const std::vector<std::string> options = tasks::needs_answer_options(question);
    const std::string hint =
        options.empty()
            ? fmt::format("answer: ovrin task edit {} {} (write it in the body), then `ovrin task "
                          "resume {} {}`",
                          repo, task.id, repo, task.id)
            : fmt::format("answer: one of {} — {}, or `ovrin task resume {} {}` after writing it "
                          "in the body",
                          text::join(options, " / "), kDashboardPointer, repo, task.id);
    return Notice{fmt::format("ovrin: {} task {} needs you", repo, task.id),
                  fmt::format("{}\n{}", question.question, hint)};
  }
  if (task.status == tasks::TaskStatus::blocked) {
    return Notice{fmt::format("ovrin: {} task {} is blocked", repo, task.id),
                  fmt::format("{}\nreopen: {}, or `ovrin task retry {} {}`",
                              text::truncate_one_line(task.note, kBlockedNoteChars),
                              kDashboardPointer, repo, task.id)};
  }
  return std::nullopt;
}

Notice finished_run_notice(const workspace::RunRecord& record) {
  // "pushed" only for a branch that left the machine.
  const std::string pushed =
      record.remote_pushed ? fmt::format(" commits, pushed {}", record.branch)
      : record.pushed      ? fmt::format(" commits, on {} in your checkout", record.branch)
                           : std::string(" commits");
  return Notice{
      fmt::format("ovrin: {} {}", record.repo, record.status.word()),
      fmt::format("{}{} · ${:.2f}\n{}", record.commits, pushed, record.cost_usd, record.detail),
      record.status == workspace::RunStatus::passed};
}

void notify_run_finished(const workspace::RunRecord& record, const Notifier& notify) {
  if (!notify) return;
  const Notice notice = finished_run_notice(record);
  try {
    notify(notice.title, notice.body, notice.good);
  } catch (...) {
    // A notice is a courtesy; the run is over and recorded either way.
  }
}

} // namespace ovrin::run
