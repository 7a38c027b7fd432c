#include "run/preparation.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "git/checkout_pin.hpp"
#include "git/default_branch.hpp"
#include "git/repository.hpp"
#include "git/revisions.hpp"
#include "git/sync.hpp"
#include "git/work_checkout.hpp"
#include "run/gate/gate_sandbox.hpp"
#include "run/guard/guard.hpp"
#include "run/guard/guard_files.hpp"
#include "run/guard/guard_proof.hpp"
#include "run/sandbox_places.hpp"
#include "workspace/run_log.hpp"
#include "workspace/workspace.hpp"

#include <array>
#include <cerrno>
#include <fmt/format.h>
#include <optional>
#include <sys/stat.h>

namespace ovrin::run {

namespace fs = std::filesystem;

namespace {

// What the run keeps in its own directory, beside the work checkout and the
// siblings.
constexpr std::array<std::string_view, 8> run_dir_entries = {
    "run.json",       "log.txt",          "transcript.jsonl", "cancel",
    deny_script_name, deny_bytecode_name, hook_entry_name,    settings_file_name,
};

// The directory name a sibling is copied under: the last component of its
// expanded path, trailing separators and "." left aside. None for a path
// that ends at the root or in "..", or a name that is not UTF-8.
std::optional<std::string> sibling_dir_name(const fs::path& expanded) {
  std::string last;
  for (const fs::path& part : expanded) {
    const std::string& name = part.native();
    if (name.empty() || name == "." || part == expanded.root_directory()) continue;
    last = name;
  }
  if (last.empty() || last == ".." || !text::is_valid_utf8(last)) return std::nullopt;
  return last;
}

void copy_siblings(RunContext& context) {
  for (const std::string& sibling : context.spec.siblings) {
    const fs::path source = workspace::expand_home(sibling);
    const std::optional<std::string> name = sibling_dir_name(source);
    if (!name) throw Error(fmt::format("sibling `{}` has no usable directory name", sibling));
    if (is_run_dir_entry_name(*name)) {
      workspace::append_run_log(
          context.run_dir,
          fmt::format("sibling `{}` skipped — `{}` is a file of the run itself", sibling, *name));
      continue;
    }
    const fs::path destination = context.run_dir / *name;
    // The repository itself, or an earlier sibling of the same name.
    if (files::path_exists(destination) || files::is_symlink(destination)) continue;
    with_context(fmt::format("cloning sibling {}", sibling),
                 [&] { git::create_sibling_checkout(source.string(), destination); });
    context.sibling_copies.push_back(destination);
    workspace::append_run_log(context.run_dir, fmt::format("cloned sibling {}", *name));
  }
}

// `path` made absolute and normal, as the deny script compares paths.
std::string absolute_text(const fs::path& path) {
  return fs::absolute(path).lexically_normal().string();
}

// The guard's files as this run lays them before every turn: the deny
// script protecting `protected_branch`, the registry's checkouts and the
// runner's home around the run's own copies, its bytecode and the entry
// that runs it (compiled by the interpreter the hook names), the settings
// naming the hook, and the commit-msg hook.
GuardFiles build_guard(const RunContext& context, std::string_view protected_branch) {
  const std::vector<std::string> roots = workspace::registry_paths(context.workspace->registry);
  const fs::path run_dir = fs::absolute(context.run_dir);
  const fs::path script = run_dir / std::string(deny_script_name);
  RunPlaces places;
  places.home = absolute_text(context.workspace->home);
  places.own_copies.push_back(absolute_text(context.checkout));
  for (const fs::path& copy : context.sibling_copies)
    places.own_copies.push_back(absolute_text(copy));
  GuardFiles guard;
  guard.deny_script = write_deny_script(protected_branch, roots, places);
  const HookInterpreter chosen = choose_hook_interpreter();
  if (chosen.changeable)
    workspace::append_run_log(context.run_dir, changeable_interpreter_warning(chosen.path));
  const std::string& interpreter = chosen.path;
  guard.deny_bytecode = compile_deny_script(interpreter, guard.deny_script, script);
  std::string command = guard_hook_command(interpreter, script);
  if (!guard.deny_bytecode.empty()) {
    guard.hook_entry =
        write_hook_entry(run_dir / std::string(deny_bytecode_name), guard.deny_bytecode);
    command = guard_entry_command(interpreter, guard.hook_entry);
  }
  guard.settings = write_guard_settings(
      command, context.spec.sandbox, context.spec.sandbox ? sandbox_hidden(context, roots) : roots);
  guard.commit_msg_hook = commit_msg_hook_text(context.record.id, context.record.task);
  return guard;
}

} // namespace

std::string commit_msg_hook_text(std::string_view run_id, std::string_view task_id) {
  std::string trailers =
      " --trailer " + text::shell_quote_always(fmt::format("Ovrin-Run: {}", run_id));
  if (!task_id.empty())
    trailers += " --trailer " + text::shell_quote_always(fmt::format("Ovrin-Task: {}", task_id));
  return fmt::format("#!/bin/sh\n# written by ovrin for this run only\nexec git interpret-trailers "
                     "--in-place --if-exists addIfDifferent{} \"$1\"\n",
                     trailers);
}

void write_executable(const fs::path& path, std::string_view text) {
  with_context([&] { return fmt::format("writing {}", files::path_text(path)); },
               [&] { files::write_file(path, text); });
  if (::chmod(path.c_str(), 0755) != 0) throw os_error(errno);
}

bool is_run_dir_entry_name(std::string_view name) {
  for (const std::string_view entry : run_dir_entries) {
    if (name == entry) return true;
    // A record's temporary sibling: `run.json.tmp`, `run.json.tmp.4242`.
    if (name.size() > entry.size() && name.substr(0, entry.size()) == entry &&
        name.substr(entry.size()).starts_with(".tmp"))
      return true;
  }
  return false;
}

void prepare_work_checkout(RunContext& context) {
  if (!context.workspace) throw Error("the run has no workspace to find its repository in");
  const fs::path source = workspace::repo_checkout(*context.workspace, context.repo);
  // The person's repository, opened once for everything the preparation asks
  // of it and does in it.
  const git::Repository person =
      git::run_git_operation([&] { return git::open_repository(source); });

  if (context.spec.sync_remote) {
    try {
      const git::SyncReport report = git::sync_repo(*person, source, *context.spec.sync_remote);
      workspace::append_run_log(context.run_dir,
                                fmt::format("sync: {}", git::sync_status_line(report)));
    } catch (const Error& e) {
      workspace::append_run_log(
          context.run_dir, fmt::format("remote sync failed, using the local base: {}", e.render()));
    }
  }

  workspace::append_run_log(context.run_dir, fmt::format("cloning {}", context.repo));
  const std::string branch = git::default_branch(source, *person);
  const std::string base_ref = "refs/heads/" + branch;
  const git::MadeCheckout made = with_context(
      [&] {
        return fmt::format("making the work checkout on {} from {}", context.record.branch,
                           base_ref);
      },
      [&] {
        return git::make_run_checkout(*person, source.string(), context.checkout,
                                      context.record.branch, base_ref, exclude_lines);
      });
  context.base = git::oid_hex(made.base);
  context.borrowed_objects = git::common_dir(*person) / "objects";
  const std::string tip = git::rev_parse(*person, "refs/heads/" + context.record.branch);
  context.earlier_tip = tip.empty() ? std::nullopt : std::optional<std::string>(tip);
  // Pinned by what was made, not by what its path names now: every later
  // step, the guard's files first, refuses any other checkout.
  context.pin = git::pin_made_checkout(
      context.checkout, {made.top, made.git_dir},
      {{"info/exclude", made.exclude}, {"objects/info/alternates", made.alternates}});

  copy_siblings(context);

  context.guard = build_guard(context, branch);
  lay_guard(context);
  context.memory = git::remember_fresh_checkout(*git::open_pinned_checkout(*context.pin));

  prove_guard(guard_settings_path(context.run_dir), context.checkout, branch);
  // A run that asked for the sandbox gets a confined gate or none at all.
  if (context.spec.sandbox && !text::trim(context.spec.gate).empty())
    prove_gate_sandbox(gate_sandbox(context));
}

} // namespace ovrin::run
