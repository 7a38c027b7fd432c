#include "workspace/report_line.hpp"

#include "base/files.hpp"
#include "base/strict_json.hpp"
#include "base/text.hpp"

#include <cmath>
#include <fmt/format.h>

namespace ovrin::workspace {

namespace {

using json::Json;

// Enough of a long final message to see how the run ended, without one
// chatty run swelling the history file.
constexpr std::size_t kFinalTextChars = 4000;

// A number that is not finite has no JSON form: null says so plainly.
Json cost(double value) {
  return std::isfinite(value) ? Json(value) : Json(nullptr);
}

// `Json` keeps object members sorted by name, which is exactly the member
// order of a report line.
std::string render_report_line(const RunRecord& r) {
  Json usage = Json::object();
  usage["input_tokens"] = r.usage.input_tokens;
  usage["output_tokens"] = r.usage.output_tokens;
  usage["cache_read_tokens"] = r.usage.cache_read_tokens;
  usage["cache_creation_tokens"] = r.usage.cache_creation_tokens;
  usage["list_usd"] = cost(r.usage.list_usd);

  Json line = Json::object();
  line["branch"] = r.branch;
  line["commits"] = r.commits;
  line["cost_usd"] = cost(r.cost_usd);
  line["created_at"] = r.created_at;
  line["ended_at"] = r.ended_at ? Json(*r.ended_at) : Json(nullptr);
  line["escalations"] = r.escalations;
  line["final_text"] = std::string(text::cut_chars(r.final_text, kFinalTextChars));
  line["id"] = r.id;
  line["iterations"] = r.iteration;
  line["mode"] = std::string(r.mode.word());
  line["models"] = run_models(r);
  line["next_filed"] = r.next_filed;
  line["pr_url"] = r.pr_url ? Json(*r.pr_url) : Json(nullptr);
  line["pushed"] = r.pushed;
  line["remote_pushed"] = r.remote_pushed;
  line["repo"] = r.repo;
  line["status"] = std::string(r.status.word());
  line["subtasks_filed"] = r.subtasks_filed;
  line["task"] = r.task;
  line["task_effort"] = std::string(r.task_effort.word());
  line["task_kind"] = std::string(r.task_kind.word());
  line["usage"] = std::move(usage);
  line["verdict"] = std::string(r.verdict.word());
  std::string text = json::dump_json(line);
  text += '\n';
  return text;
}

} // namespace

void append_run_report(const fs::path& reports_dir, const RunRecord& record) {
  // The repository name becomes a file name: refuse one that could lead the
  // write out of the reports directory before anything is created.
  require_usable_repo_name(record.repo);
  files::make_directories(reports_dir);
  const std::string line = render_report_line(record);
  // The whole line in one write on an O_APPEND descriptor, so lines from two
  // writers never interleave.
  files::append_file(reports_dir / fmt::format("{}.jsonl", record.repo), line);
}

} // namespace ovrin::workspace
