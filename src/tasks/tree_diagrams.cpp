#include "tasks/tree_diagrams.hpp"

#include "base/text.hpp"
#include "tasks/diagram_text.hpp"
#include "tasks/queue_order.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <unordered_map>

namespace ovrin::tasks {

namespace {

using Children = std::unordered_map<std::string_view, std::vector<const Task*>>;

// The tasks that have a parent, grouped by it, each group in list order.
Children children_by_parent(const std::vector<const Task*>& tasks) {
  Children children;
  for (const Task* task : tasks)
    if (!task->parent.empty()) children[task->parent].push_back(task);
  return children;
}

// A task's children in queue order, taken out of the index: each id is
// expanded once, so tasks sharing an id (only in lists the loader did not
// make) can never lead the walk round in a circle.
std::vector<const Task*> take_children(Children& children, std::string_view id) {
  const auto found = children.find(id);
  if (found == children.end()) return {};
  std::vector<const Task*> kids = std::move(found->second);
  children.erase(found);
  std::stable_sort(kids.begin(), kids.end(),
                   [](const Task* a, const Task* b) { return task_less(*a, *b); });
  return kids;
}

std::string_view status_fill(TaskStatus status) {
  switch (status) {
  case TaskStatus::doing:
    return "\"#d6e4ff\"";
  case TaskStatus::review:
    return "\"#e3f0dc\"";
  case TaskStatus::paused:
    return "\"#f6ecd2\"";
  case TaskStatus::blocked:
    return "\"#f6e3dd\"";
  case TaskStatus::done:
    return "\"#dfeddf\"";
  case TaskStatus::wontfix:
    return "\"#e6e6e6\"";
  default:
    return "\"#ffffff\"";
  }
}

std::string mindmap_node(const Task& task, std::size_t level) {
  std::string text = fmt::format("{} {} ({})", task.id, task.title, name_of(task.status));
  if (!task.after.empty()) text += " after " + text::join(task.after, ",");
  return fmt::format("{}t{}[\"{}\"]\n", indent_text(level), task.id, mermaid_label(text));
}

} // namespace

std::string mermaid_mindmap(std::string_view title, const std::vector<Task>& tasks, bool all) {
  std::string out = "mindmap\n";
  out += fmt::format("  root(({}))\n", mermaid_label(title));

  std::vector<const Task*> shown;
  shown.reserve(tasks.size());
  for (const Task& task : tasks)
    if (all || !is_settled_status(task.status)) shown.push_back(&task);
  Children children = children_by_parent(shown);

  // Depth first with an explicit stack: a hand-edited chain may be as deep
  // as the store is long.
  std::vector<std::pair<const Task*, std::size_t>> stack;
  for (auto it = shown.rbegin(); it != shown.rend(); ++it)
    if ((*it)->parent.empty()) stack.emplace_back(*it, 2);
  while (!stack.empty()) {
    const auto [task, level] = stack.back();
    stack.pop_back();
    out += mindmap_node(*task, level);
    const std::vector<const Task*> kids = take_children(children, task->id);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it)
      stack.emplace_back(*it, level + 1);
  }
  return out;
}

std::string d2_tree(std::string_view title, const std::vector<Task>& tasks, bool all) {
  std::string out = "direction: down\n";
  out += d2_title_block(title, "tasks");

  std::vector<const Task*> shown;
  shown.reserve(tasks.size());
  for (const Task& task : tasks)
    if (all || !is_settled_status(task.status)) shown.push_back(&task);
  const auto roots = static_cast<std::size_t>(std::count_if(
      shown.begin(), shown.end(), [](const Task* task) { return task->parent.empty(); }));
  out += fmt::format("grid-columns: {}\ngrid-gap: 24\n",
                     roots == 0 ? 1 : std::min<std::size_t>(roots, 4));

  Children children = children_by_parent(shown);
  // The full path of every drawn task, made as the walk reaches it: a task
  // the walk never reaches (under a hidden parent, or under a parent that is
  // no task) has none, so no edge names it.
  std::unordered_map<std::string_view, std::string> paths;
  struct Frame {
    const Task* task;
    std::size_t level;
    const std::string* parent_path; // null for a root
    bool closing;
  };
  std::vector<Frame> stack;
  for (auto it = shown.rbegin(); it != shown.rend(); ++it)
    if ((*it)->parent.empty()) stack.push_back({*it, 0, nullptr, false});
  while (!stack.empty()) {
    const Frame frame = stack.back();
    stack.pop_back();
    const std::string indent = indent_text(frame.level);
    if (frame.closing) {
      out += indent + "}\n";
      continue;
    }
    const Task& task = *frame.task;
    const std::string key = "t" + task.id;
    const auto [at, added] =
        paths.try_emplace(task.id, frame.parent_path ? *frame.parent_path + "." + key : key);
    const std::string label =
        d2_escape(fmt::format("{} {}\n{}", task.id, task.title, name_of(task.status)));
    out += fmt::format("{}{}: {} {{\n{}  style.fill: {}\n", indent, key, label, indent,
                       status_fill(task.status));
    stack.push_back({frame.task, frame.level, nullptr, true});
    const std::vector<const Task*> kids = take_children(children, task.id);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it)
      stack.push_back({*it, frame.level + 1, &at->second, false});
  }

  for (const Task* task : shown) {
    const auto to = paths.find(task->id);
    if (to == paths.end()) continue;
    for (const std::string& after : task->after) {
      const auto from = paths.find(after);
      if (from != paths.end()) out += fmt::format("{} -> {}: after\n", from->second, to->second);
    }
  }
  return out;
}

} // namespace ovrin::tasks
