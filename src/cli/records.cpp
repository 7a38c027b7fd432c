#include "cli/records.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "workspace/run_id.hpp"
#include "workspace/run_log.hpp"

#include <chrono>
#include <fmt/format.h>
#include <limits>
#include <thread>

namespace ovrin::cli {

namespace {

std::optional<std::string_view> as_view(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  return std::string_view(*id);
}

} // namespace

std::string run_listing_line(const workspace::RunRecord& record) {
  const std::string purpose =
      record.task.empty()
          ? text::truncate_one_line(record.prompt, 40)
          : fmt::format("#{} {}", record.task, text::truncate_one_line(record.prompt, 34));
  return fmt::format(
      "{}  {} {} it{} {} {}\n", text::printable(record.id),
      text::pad_right(text::printable(record.status.word()), 10),
      text::pad_right(text::printable(record.repo), 12), record.iteration,
      text::pad_right(text::printable(text::join(workspace::run_models(record), " → ")), 20),
      text::printable(purpose));
}

void runs_command(const workspace::Workspace& ws, std::size_t limit) {
  const auto records = workspace::list_runs(workspace::runs_dir(ws.home), limit);
  if (records.empty()) {
    out::print("no runs yet\n");
    return;
  }
  std::string listing;
  for (const auto& record : records)
    listing += run_listing_line(record);
  out::print(listing);
}

void log_command(const workspace::Workspace& ws, const std::optional<std::string>& id) {
  const std::string run_id = workspace::resolve_run_id(ws, as_view(id));
  out::print(text::printable(workspace::read_run_log(workspace::run_dir(ws.home, run_id)),
                             text::Breaks::keep));
  out::flush();
}

void watch_command(const workspace::Workspace& ws, const std::optional<std::string>& id) {
  const std::string run_id = workspace::resolve_run_id(ws, as_view(id));
  const auto dir = workspace::run_dir(ws.home, run_id);
  std::size_t offset = 0;
  const auto print_new = [&] {
    const auto tail = workspace::read_log_since(dir, offset);
    if (!tail.text.empty()) {
      out::print(text::printable(tail.text, text::Breaks::keep));
      out::flush();
    }
    offset = tail.length;
  };
  for (;;) {
    print_new();
    if (workspace::run_is_over(dir)) {
      print_new();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }
}

void cancel_command(const workspace::Workspace& ws, const std::string& id) {
  if (!workspace::is_run_id(id)) throw Error("not a run id");
  const auto dir = workspace::run_dir(ws.home, id);
  if (!files::is_dir(dir) && !files::is_symlink(dir)) throw Error("no such run");
  with_context("writing the cancel flag", [&] { files::create_flag(dir, "cancel"); });
  out::print(fmt::format("cancel requested — {} stops after its current turn\n", id));
}

} // namespace ovrin::cli
