#include "cli/forget.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/lock_file.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "git/branches.hpp"
#include "git/pre_receive_hook.hpp"
#include "git/registered.hpp"
#include "workspace/operator_config.hpp"
#include "workspace/run_record.hpp"
#include "workspace/stanza_editor.hpp"

#include <cerrno>
#include <fmt/format.h>
#include <limits>
#include <unistd.h>

namespace ovrin::cli {

namespace fs = std::filesystem;

namespace {

// A name the registry holds but that no path under the home can be built
// from (the registry is hand-editable): nothing of ours can exist under it.
bool has_home_files(std::string_view name) {
  return workspace::is_usable_repo_name(name);
}

std::size_t count_runs(const fs::path& home, std::string_view name) {
  try {
    std::size_t count = 0;
    for (const workspace::RunRecord& record :
         workspace::list_runs(workspace::runs_dir(home), std::numeric_limits<std::size_t>::max()))
      if (record.repo == name) ++count;
    return count;
  } catch (const Error&) {
    return 0;
  }
}

std::size_t count_task_files(const fs::path& home, std::string_view name) {
  if (!has_home_files(name)) return 0;
  std::error_code ec;
  fs::directory_iterator it(workspace::repo_tasks_dir(home, name), ec);
  std::size_t count = 0;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".md") ++count;
  return ec ? 0 : count;
}

bool has_stanza(const fs::path& home, std::string_view name) {
  try {
    return workspace::load_operator(home).stanza(name) != nullptr;
  } catch (const Error&) {
    return false;
  }
}

// Another entry the hook of `checkout` protects too: one of the same
// checkout, or of another worktree of its repository, whose hook is the very
// same file. nullopt when there is none.
struct HookSharer {
  std::string name;
  bool other_worktree = false;
};

std::optional<HookSharer> hook_sharer(const workspace::Registry& registry, const fs::path& checkout,
                                      const std::string& name) {
  if (std::optional<std::string> other =
          workspace::other_entry_with_checkout(registry, checkout, name))
    return HookSharer{std::move(*other), false};
  if (std::optional<std::string> other = git::other_entry_sharing_git_dir(registry, checkout, name))
    return HookSharer{std::move(*other), true};
  return std::nullopt;
}

// Why the hook stays, after "the pre-receive hook kept — ".
std::string hook_kept_reason(const std::string& other, bool other_worktree) {
  return other_worktree ? fmt::format("`{}` shares its git directory", other)
                        : fmt::format("`{}` uses the same checkout", other);
}

// Whether something is at `path`, a dangling symbolic link included.
bool entry_exists(const fs::path& path) {
  return files::path_exists(path) || files::is_symlink(path);
}

bool has_memory(const fs::path& home, std::string_view name) {
  return has_home_files(name) && entry_exists(workspace::repo_memory_path(home, name));
}

ForgetPlan draw_up_plan(const workspace::Workspace& ws, const std::string& name) {
  ForgetPlan plan;
  plan.name = name;
  plan.checkout = workspace::repo_checkout(ws, name);
  if (const std::optional<long long> pid = live_lock_pid(ws.home, name))
    throw Error(fmt::format("a run for `{}` is in flight (pid {}) — wait for it, or `ovrin cancel`",
                            name, *pid));
  plan.unmerged = git::list_run_branches(plan.checkout).size();
  plan.runs = count_runs(ws.home, name);
  plan.tasks = count_task_files(ws.home, name);
  plan.stanza = has_stanza(ws.home, name);
  plan.memory = has_memory(ws.home, name);
  plan.hook = git::find_own_pre_receive_hook(plan.checkout).has_value();
  if (plan.hook) {
    if (std::optional<HookSharer> sharer = hook_sharer(ws.registry, plan.checkout, name)) {
      plan.hook_kept_for = std::move(sharer->name);
      plan.hook_kept_for_worktree = sharer->other_worktree;
    }
  }
  return plan;
}

void remove_memory(const fs::path& home, const std::string& name, std::vector<std::string>& done) {
  if (!has_memory(home, name)) return;
  const fs::path file = workspace::repo_memory_path(home, name);
  with_context([&] { return fmt::format("removing {}", file.string()); },
               [&] {
                 if (::unlink(file.c_str()) != 0 && errno != ENOENT) throw os_error(errno);
               });
  done.emplace_back("the loop's memory removed");
}

// `registry` is the one the deregistration left, read under its lock: a name
// registered for the same checkout meanwhile keeps the hook too.
void remove_hook(const workspace::Registry& registry, const std::string& name,
                 const fs::path& checkout, std::vector<std::string>& done) {
  const std::optional<git::OwnHook> hook = git::find_own_pre_receive_hook(checkout);
  if (!hook || !hook->removable) return;
  if (const std::optional<HookSharer> sharer = hook_sharer(registry, checkout, name)) {
    done.push_back(fmt::format("the pre-receive hook kept — {}",
                               hook_kept_reason(sharer->name, sharer->other_worktree)));
    return;
  }
  if (::unlink(hook->file.c_str()) == 0) {
    done.emplace_back("the pre-receive hook removed");
    return;
  }
  done.push_back(fmt::format(
      "⚠ the pre-receive hook is still in {} ({}) — it will keep refusing pushes to the default "
      "branch",
      checkout.string(), os_error(errno).render()));
}

} // namespace

std::vector<std::string> forget_plan_lines(const ForgetPlan& plan) {
  std::vector<std::string> lines{"registry     repos.toml — the entry"};
  if (plan.stanza)
    lines.push_back(fmt::format("config       operator.toml — [repos.{}]", plan.name));
  if (plan.memory)
    lines.push_back(
        fmt::format("memory       memory/{}.json — attempts, pending branches", plan.name));
  if (plan.hook && !plan.hook_kept_for)
    lines.emplace_back("hook         the pre-receive protecting the default branch");
  lines.push_back(fmt::format("kept         {} — untouched", plan.checkout.string()));
  if (plan.hook && plan.hook_kept_for)
    lines.push_back(
        fmt::format("kept         the pre-receive hook — {}",
                    hook_kept_reason(*plan.hook_kept_for, plan.hook_kept_for_worktree)));
  if (plan.runs > 0)
    lines.push_back(
        fmt::format("kept         {} run record(s) — history, not registry", plan.runs));
  if (plan.tasks > 0)
    lines.push_back(fmt::format("kept         tasks/{} — {} task file(s), the work list", plan.name,
                                plan.tasks));
  if (plan.unmerged > 0)
    lines.push_back(fmt::format(
        "⚠ {} run branch(es) are unmerged — that work is only in the checkout", plan.unmerged));
  return lines;
}

std::optional<long long> live_lock_pid(const fs::path& home, std::string_view name) {
  if (!has_home_files(name)) return std::nullopt;
  std::string text;
  try {
    text = files::read_file(workspace::repo_lock_path(home, name));
  } catch (const Error&) {
    return std::nullopt;
  }
  const LockOwner owner = parse_lock_owner(text);
  if (!lock_owner_alive(owner)) return std::nullopt;
  return owner.pid;
}

void forget_command(workspace::Workspace& ws, const command::Forget& command) {
  const std::string& name = command.name;
  const ForgetPlan plan = draw_up_plan(ws, name);
  if (command.dry_run) {
    std::string text = fmt::format("forget `{}` — nothing was written:\n", name);
    for (const std::string& line : forget_plan_lines(plan))
      text += fmt::format("  {}\n", line);
    out::print(text);
    return;
  }

  // Each step stands on its own: a later failure does not put back what an
  // earlier one removed, and the done lines are printed only once all ran.
  std::vector<std::string> done;
  if (has_home_files(name) && workspace::remove_repo_stanza(ws.home, name))
    done.push_back(fmt::format("[repos.{}] removed from operator.toml", name));
  remove_memory(ws.home, name, done);
  if (workspace::forget_registry_entry(ws, name))
    done.push_back(fmt::format("`{}` deregistered — the operator no longer sees it", name));
  remove_hook(ws.registry, name, plan.checkout, done);

  std::string text;
  for (const std::string& line : done)
    text += line + "\n";
  if (plan.unmerged > 0)
    text += fmt::format("⚠ {} run branch(es) in {} were never merged — that work is only there\n",
                        plan.unmerged, plan.checkout.string());
  // Named by its path: `add` with a name alone would make a new, empty
  // repository under the root instead of taking this checkout back.
  text += fmt::format("re-add it with `ovrin add {} --path {}`\n", name,
                      text::shell_quote(files::path_text(plan.checkout)));
  out::print(text);
}

} // namespace ovrin::cli
