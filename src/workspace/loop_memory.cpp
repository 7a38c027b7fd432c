#include "workspace/loop_memory.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "base/time.hpp"

#include <limits>

namespace ovrin::workspace {

namespace {

using json::Json;
using json::OrderedJson;

// Lenient on what is missing or unknown, strict on what is there: a member
// of the wrong type throws, and the caller then drops the whole file.
TaskMemory read_entry(const Json& value) {
  const json::JsonObject entry(value);
  TaskMemory m;
  const auto text = [&](std::string_view key) {
    const Json* v = entry.find(key);
    return v == nullptr ? std::string() : json::as_string(*v);
  };
  if (const Json* v = entry.find("attempts")) m.attempts = json::as_u32(*v);
  m.last_run = text("last_run");
  m.last_status = workspace::StoredRunStatus::from_word(text("last_status"));
  m.last_at = text("last_at");
  m.branch = text("branch");
  m.verdict = text("verdict");
  m.last_model = text("last_model");
  return m;
}

TaskMemories parse_tasks(std::string_view file_text) {
  const Json doc = json::parse_strict(file_text);
  const json::JsonObject root(doc);
  if (const Json* repo = root.find("repo")) json::as_string(*repo); // type check only
  TaskMemories tasks;
  if (const Json* v = root.find("tasks")) {
    for (const auto& [id, entry] : json::as_object(*v))
      tasks.emplace(id, read_entry(entry));
  }
  return tasks;
}

std::string render(const TaskState& state) {
  OrderedJson tasks = OrderedJson::object();
  for (const auto& [id, m] : state.tasks) {
    OrderedJson entry = OrderedJson::object();
    entry["attempts"] = m.attempts;
    entry["last_run"] = m.last_run;
    entry["last_status"] = std::string(m.last_status.word());
    entry["last_at"] = m.last_at;
    entry["branch"] = m.branch;
    entry["verdict"] = m.verdict;
    entry["last_model"] = m.last_model;
    tasks[id] = std::move(entry);
  }
  OrderedJson root = OrderedJson::object();
  root["repo"] = state.repo;
  root["tasks"] = std::move(tasks);
  return json::dump_json(root, 2);
}

} // namespace

TaskState load_task_state(const fs::path& home, std::string_view repo) {
  TaskState state;
  state.repo = repo;
  if (!is_usable_repo_name(repo)) return state;
  state.path = repo_memory_path(home, repo);
  try {
    state.tasks = parse_tasks(files::read_text_file(state.path));
  } catch (const std::exception&) {
    // Missing, unreadable or damaged: the memory starts over, and the next
    // save replaces the file.
    state.tasks.clear();
  }
  return state;
}

void save_task_state(const TaskState& state) {
  if (state.path.empty()) {
    require_usable_repo_name(state.repo);
    throw Error("the loop memory has no file to be saved to");
  }
  files::make_directories(state.path.parent_path());
  try {
    files::write_file_atomic(state.path, render(state));
  } catch (const Error& e) {
    // The writer names the file it failed on; this layer promises the bare
    // operating-system error and leaves the wording to its callers.
    throw Error(e.chain().back(), e.os_code());
  }
}

TaskMemory task_memory_entry(const TaskMemories& tasks, std::string_view task_id) {
  const auto it = tasks.find(task_id);
  return it == tasks.end() ? TaskMemory{} : it->second;
}

void remember_run(const fs::path& home, std::string_view repo, std::string_view task_id,
                  const RunRecord& record) {
  TaskState state = load_task_state(home, repo);
  TaskMemory& m = state.tasks[std::string(task_id)];
  // A misconfigured run says nothing about the task itself, so it does not
  // use up one of the task's attempts. A count at its maximum stays there.
  if (record.status != workspace::RunStatus::misconfigured &&
      m.attempts < std::numeric_limits<std::uint32_t>::max())
    ++m.attempts;
  m.last_run = record.id;
  m.last_status = record.status;
  m.last_at = time::now_rfc3339();
  m.branch = record.pushed ? record.branch : std::string();
  m.verdict = record.verdict.word();
  m.last_model = record.turns.empty() ? record.model : record.turns.back().model;
  try {
    save_task_state(state);
  } catch (const Error& e) {
    log::get("ovrin::loop")
        .warn("loop memory not saved: {} — attempts will not be counted, and this task can be "
              "picked again",
              e.render());
  }
}

} // namespace ovrin::workspace
