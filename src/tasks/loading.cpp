#include "tasks/loading.hpp"

#include "base/text.hpp"
#include "tasks/queue_order.hpp"
#include "tasks/task_file.hpp"
#include "tasks/task_graph.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <unordered_map>

namespace ovrin::tasks {

namespace {

constexpr std::size_t none = no_task;

bool has_md_suffix(std::string_view name) {
  return name.size() >= 3 && name.substr(name.size() - 3) == ".md";
}

// Of two tasks claiming one id, the earlier filed stays: the smaller `created`
// text (an undated one smallest), then the smaller path.
bool stays_over(const Task& a, const Task& b) {
  if (a.created != b.created) return a.created < b.created;
  return a.path < b.path;
}

// The positions of `items` in the order `less` sorts them, equal ones in
// their given order: sorting positions moves no item.
template <class T, class Less>
std::vector<std::size_t> stable_order(const std::vector<T>& items, Less less) {
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return less(items[a], items[b]); });
  return order;
}

// Rearranges `items` in place so that item i is the one that was at
// `order[i]`, and drops those `order` does not name (positions are distinct).
// Each item moves at most once, by swaps within the memory it has: tasks are
// large, and moving them into fresh memory cost more than parsing them.
template <class T>
void keep_in_order(std::vector<T>& items, const std::vector<std::size_t>& order) {
  std::vector<std::size_t> at(items.size()), holds(items.size()); // where each is; who is where
  for (std::size_t i = 0; i < items.size(); ++i)
    at[i] = holds[i] = i;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::size_t from = at[order[i]];
    if (from == i) continue;
    std::swap(items[i], items[from]);
    const std::size_t displaced = holds[i];
    at[displaced] = from;
    holds[from] = displaced;
    at[order[i]] = i;
    holds[i] = order[i];
  }
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(order.size()), items.end());
}

} // namespace

TaskList load_tasks(std::vector<TaskEntry> entries) {
  TaskLoader loader;
  for (TaskEntry& entry : entries) {
    loader.add(std::move(entry.path), entry.text);
    entry.text = {}; // the text is in the task now; keep peak memory to one copy
  }
  entries = {};
  return loader.finish();
}

void TaskLoader::reserve(std::size_t files) {
  added_.reserve(files);
  tasks_.reserve(files);
}

void TaskLoader::add(std::string path, std::string_view text) {
  const std::string_view name = text::file_name_of(path);
  if (!has_md_suffix(name) || is_readme_like_name(name)) return;
  const auto refuse = [&](std::string warning) {
    added_.push_back(refused_bit | refused_.size());
    refused_.push_back({std::move(path), std::move(warning)});
  };
  if (!task_id_from_file_name(name)) {
    refuse(fmt::format("{}: file name must be `NNNN-slug.md`", path));
    return;
  }
  ParsedTaskFile result = parse_task_file(text, path, bodies_);
  if (!result.task) {
    refuse(std::move(result.error));
    return;
  }
  added_.push_back(tasks_.size());
  tasks_.push_back(std::move(*result.task));
}

TaskList TaskLoader::finish() {
  TaskList list;
  std::vector<std::string>& warnings = list.warnings;

  // In path order: first every file that gave no task, then one task per id.
  std::vector<Task> tasks = std::move(tasks_);
  {
    const auto path_of = [&](std::size_t added) -> const std::string& {
      return added & refused_bit ? refused_[added & ~refused_bit].path : tasks[added].path;
    };
    std::stable_sort(added_.begin(), added_.end(),
                     [&](std::size_t a, std::size_t b) { return path_of(a) < path_of(b); });
    for (const std::size_t added : added_)
      if (added & refused_bit)
        warnings.push_back(std::move(refused_[added & ~refused_bit].warning));
    std::vector<std::size_t> kept;
    kept.reserve(tasks.size());
    std::unordered_map<std::string_view, std::size_t> slot_of;
    slot_of.reserve(tasks.size());
    for (std::size_t task : added_) {
      if (task & refused_bit) continue;
      const auto [it, fresh] = slot_of.try_emplace(tasks[task].id, kept.size());
      if (fresh) {
        kept.push_back(task);
        continue;
      }
      std::size_t& holder = kept[it->second];
      // A later file can win and take the place of the one met first.
      if (stays_over(tasks[task], tasks[holder])) std::swap(task, holder);
      warnings.push_back(fmt::format("{}: duplicate id `{}` (also at {}); keeping the earlier one",
                                     tasks[task].path, tasks[task].id, tasks[holder].path));
    }
    slot_of.clear(); // it points into the tasks, which are moved now
    keep_in_order(tasks, kept);
    added_ = {};
    refused_ = {};
  }

  std::unordered_map<std::string_view, std::size_t> index_of;
  index_of.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i)
    index_of.emplace(tasks[i].id, i);
  const auto lookup = [&](std::string_view id) {
    const auto it = index_of.find(id);
    return it == index_of.end() ? none : it->second;
  };

  // Missing parents.
  std::vector<std::size_t> parent(tasks.size(), none);
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    Task& task = tasks[i];
    if (task.parent.empty()) continue;
    parent[i] = lookup(task.parent);
    if (parent[i] == none) {
      warnings.push_back(
          fmt::format("{}: parent {} does not exist — treated as a root", task.path, task.parent));
      task.parent.clear();
    }
  }

  // Parent cycles: all members are found before any parent is cleared.
  const std::vector<bool> in_parent_cycle = parent_cycle_members(parent);
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (!in_parent_cycle[i]) continue;
    warnings.push_back(fmt::format("{}: parent chain cycles through {} — treated as a root",
                                   tasks[i].path, tasks[i].parent));
    tasks[i].parent.clear();
  }

  // `after` edges that name nothing, the task itself, or no task.
  std::vector<std::vector<std::size_t>> edges(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    Task& task = tasks[i];
    std::vector<std::string>& after = task.after;
    const auto dangling = [&](const std::string& id) {
      return id.empty() || id == task.id || lookup(id) == none;
    };
    const auto kept_end = std::remove_if(after.begin(), after.end(), dangling);
    if (kept_end != after.end()) {
      warnings.push_back(fmt::format(
          "{}: an `after` id does not exist (or names the task itself) — edge dropped", task.path));
      after.erase(kept_end, after.end());
    }
    after.erase(std::unique(after.begin(), after.end()), after.end());
    edges[i].reserve(after.size());
    for (const std::string& id : after)
      edges[i].push_back(lookup(id));
  }

  // `after` cycles: every task that can reach itself loses all its edges.
  const std::vector<bool> in_after_cycle = after_cycle_members(edges);
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (!in_after_cycle[i]) continue;
    warnings.push_back(fmt::format("{}: `after` edges cycle through {} — edges dropped",
                                   tasks[i].path, text::join(tasks[i].after, ", ")));
    tasks[i].after.clear();
  }

  index_of.clear(); // it points into the tasks, which are moved now
  keep_in_order(tasks, stable_order(tasks, task_less));
  list.tasks = std::move(tasks);
  return list;
}

std::optional<Task> take_task_with_id(std::vector<Task> tasks, std::string_view id) {
  for (Task& task : tasks)
    if (task.id == id) return std::move(task);
  return std::nullopt;
}

std::vector<std::string> unsettled_task_titles(std::vector<Task> tasks) {
  std::vector<std::string> titles;
  for (Task& task : tasks)
    if (!is_settled_status(task.status)) titles.push_back(std::move(task.title));
  return titles;
}

std::optional<std::filesystem::directory_entry>
next_markdown_entry(std::filesystem::directory_iterator& listing) {
  std::error_code ec;
  const std::filesystem::directory_iterator end;
  while (listing != end) {
    std::filesystem::directory_entry entry = *listing;
    listing.increment(ec);
    if (ec) listing = end; // the listing cannot go on; what was read stands
    if (entry.path().extension() == ".md") return entry;
  }
  return std::nullopt;
}

} // namespace ovrin::tasks
