/*
 * Examines the registered repositories one after another and turns each fault it finds into a line
 * of text with a remedy. `write_doctor_report` resolves a repository's checkout and its
 * operator.toml stanza, gives both to a `RepoCheck`, and emits either the problems that `run`
 * collected or an ok line with notes. Within a `RepoCheck` the order of calls matters: the default
 * branch is found first because later checks read it, and the settings check records whether
 * branches exist under `ovrin/` before the hook check words its advice. All text leaves through a
 * callback, so the printed report and the one returned as a string come from the same code.
 */
#include "cli/doctor.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "git/committed_blobs.hpp"
#include "git/default_branch.hpp"
#include "git/doctor_facts.hpp"
#include "git/pre_receive_hook.hpp"
#include "git/repository.hpp"
#include "git/revisions.hpp"
#include "run/gate/gate.hpp"
#include "run/gate/gate_scans.hpp"
#include "run/gate/gate_sources.hpp"
#include "run/guard/guard_files.hpp"
#include "tasks/intake.hpp"
#include "tasks/repair.hpp"
#include "tasks/store.hpp"
#include "workspace/operator_config.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <tuple>

namespace ovrin::cli {

namespace {

namespace fs = std::filesystem;

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test has to come first: with a suffix longer than `s` the subtraction would wrap
  // around and `substr` would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The last component of a path as written, trailing separators ignored.
std::string last_component(std::string_view path) {
  // Stops at one character so that `/` itself survives; `/src/app//` gives `app`, while `/` gives
  // an empty string, which callers must expect.
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// One repository's checks, in the order their problems are listed.
class RepoCheck {
public:
  // Keeps a reference to `ws` and a bare pointer to `stanza`, so both must outlive the object;
  // `stanza` may be null. `where_` is built from the member `checkout_`, which is sound only while
  // `checkout_` is declared before it.
  RepoCheck(const workspace::Workspace& ws, std::string name, fs::path checkout,
            const workspace::RepoSettings* stanza)
      : ws_(ws), name_(std::move(name)), checkout_(std::move(checkout)),
        where_(files::path_text(checkout_)), stanza_(stanza) {}

  // Meant to be called once per object, since the collected problems are moved out at the end. A
  // checkout that is not a git repository skips the settings and hook checks, but its tasks, gate
  // and task store are still looked at.
  std::vector<std::string> run() {
    const bool is_git = git::is_git_repository(checkout_);
    // The default branch is discovered from the checkout's files each time;
    // "main" is the answer when nothing can be read.
    branch_ = git::default_branch(checkout_);
    if (is_git) {
      check_settings();
    } else {
      problem(fmt::format("{} is not a git repository — put the repository back there, or "
                          "`ovrin forget {}`",
                          where_, name_));
    }
    check_committed_tasks();
    check_sources(is_git);
    check_task_store();
    return std::move(problems_);
  }

private:
  void problem(std::string text) { problems_.push_back(std::move(text)); }

  void check_settings() {
    git::DoctorGitFacts facts;
    try {
      // If this throws, `facts` keeps its default-constructed values and the checks below carry on
      // with those, so one unreadable repository does not end the report.
      facts = git::doctor_git_facts(checkout_);
    } catch (const Error&) {
    }
    if (text::trim(facts.recorded_default_branch).empty())
      problem(fmt::format("ovrin.defaultBranch is unset — `{}` was discovered, not recorded; "
                          "`git -C {} config --local ovrin.defaultBranch {}` to pin it",
                          branch_, quoted_where(), text::shell_quote(branch_)));
    // Must be set before `check_hook`, whose advice goes through `prepare_again` and changes when
    // such branches exist.
    has_run_subbranches_ = facts.has_run_subbranches;
    check_default_branch_exists();
    check_hook();
    // ovrin itself never pushes into the checkout (publishing copies objects
    // in-process), but a person's push from another clone runs receive-pack
    // here, and its gc would repack under the work checkouts that borrow
    // this object store.
    if (text::trim(facts.receive_autogc) != "false")
      problem(fmt::format("receive.autogc is not false — a push into this checkout from another "
                          "clone can start a gc in it while runs borrow its objects: `git -C {} "
                          "config --local receive.autogc false`",
                          quoted_where()));
    if (facts.has_run_subbranches)
      problem(fmt::format("branches exist under `ovrin/` — they make the `ovrin` run branch "
                          "impossible (git's directory/file ref conflict), so no run can publish "
                          "its work: rename each of `git -C {0} branch --list 'ovrin/*'` with "
                          "`git -C {0} branch -m ovrin/<name> <new-name>`",
                          quoted_where()));
  }

  std::string quoted_where() const { return text::shell_quote(where_); }

  // A default branch renamed or deleted since `add` fails every run, and the
  // hook then guards a name nothing uses.
  void check_default_branch_exists() {
    if (git::branch_can_be_default(checkout_, branch_)) return;
    problem(fmt::format("the default branch `{0}` is not in {1} — every run fails to find its "
                        "base; record and guard the branch you use: `ovrin forget {2} && ovrin "
                        "add {2} --path {3} --default-branch <branch>`{4}",
                        text::printable(branch_), where_, name_, quoted_where(), forget_note()));
  }

  // `add` refuses a name that is registered, and it is what lays the hook:
  // the repository is prepared again by forgetting it and adding it back.
  // `add` also refuses a repository with branches under `ovrin/`, and by
  // then `forget` has let it go: those are renamed first.
  std::string prepare_again() const {
    const std::string again =
        fmt::format("`ovrin forget {0} && ovrin add {0} --path {1}`", name_, quoted_where());
    // "Below" in this text holds because `check_settings` lists the `ovrin/` branches only after
    // `check_hook` has returned; moving that problem earlier would make the wording wrong.
    if (!has_run_subbranches_) return again;
    return "once the branches under `ovrin/` are renamed (below; `add` refuses them, which would "
           "leave the repository unregistered), " +
           again;
  }

  // What forgetting costs, said where it is suggested.
  std::string forget_note() const {
    if (stanza_ == nullptr) return " — forget also drops its loop memory";
    return fmt::format(" — forget also drops its loop memory and its `[repos.{0}]` stanza "
                       "(`ovrin config {0}` shows it, to write back)",
                       name_);
  }

  // Sorts the hook into one of three cases: no readable script, a script of ovrin's own, or
  // somebody else's. The execute permission is tested separately afterwards, so one hook can
  // produce two problems.
  void check_hook() {
    fs::path dir;
    try {
      dir = git::hooks_dir(checkout_);
    } catch (const Error& e) {
      problem(fmt::format("cannot locate the hooks dir: {} — `git -C {} config --local --unset "
                          "core.hooksPath` returns it to `.git/hooks`",
                          e.render(), quoted_where()));
      // Without a directory there is no hook path to read or test, so this one problem stands for
      // the whole check.
      return;
    }
    const fs::path hook = dir / "pre-receive";
    const std::string shown = files::path_text(hook);
    std::optional<std::string> script;
    try {
      script = files::read_text_file(hook);
    } catch (const Error&) {
    }
    if (!script) {
      problem(fmt::format("no pre-receive hook at {} — the default branch is UNPROTECTED; {}",
                          shown, install_hook_fix(dir)));
    } else if (git::is_own_pre_receive_hook(*script)) {
      // An own hook names the branch it guards in a `B=` assignment. The quotes are part of the
      // text searched for, so a hook for `main2` is not taken for one that guards `main`.
      if (script->find("B=" + text::shell_quote_always(branch_)) == std::string::npos)
        problem(fmt::format("the pre-receive hook protects a different branch than `{}` — "
                            "reinstall it: {}{}",
                            branch_, prepare_again(), forget_note()));
    } else {
      problem(fmt::format("{} was not written by ovrin — left alone, and the default branch is "
                          "UNPROTECTED; to have ovrin protect it, move "
                          "yours aside (`mv {} {}.mine`), then {}{}",
                          shown, text::shell_quote(shown), text::shell_quote(shown),
                          prepare_again(), forget_note()));
    }
    struct stat st {};
    // `stat` follows symbolic links, so the mode is that of the script actually run. Any one
    // execute bit is enough: 0644 & 0111 is 0 and gets reported, 0744 & 0111 is 0100 and does not.
    // When nothing is there, `stat` fails and the missing hook is not reported twice.
    if (::stat(hook.c_str(), &st) == 0 && (st.st_mode & 0111) == 0)
      problem(fmt::format("{} is not executable — it never runs: `chmod +x {}`", shown,
                          text::shell_quote(shown)));
  }

  // A hooks directory outside the git directory is shared with other
  // repositories, and `add` writes no hook there.
  std::string install_hook_fix(const fs::path& hooks) const {
    bool shared = false;
    try {
      // Both paths are resolved through symbolic links before they are compared. For a git
      // directory `/src/app/.git`, the hooks at `/src/app/.git/hooks` become `hooks`, which is
      // inside, while `/opt/hooks` becomes a path starting with `..`, which is outside. If either
      // cannot be resolved, `shared` stays false and the ordinary advice is given.
      const fs::path git_dir = fs::weakly_canonical(git::repo_git_dir(checkout_));
      const fs::path relative = fs::weakly_canonical(hooks).lexically_relative(git_dir);
      shared = relative.empty() || *relative.begin() == "..";
    } catch (const std::exception&) {
    }
    if (shared)
      return fmt::format("that hooks directory is shared with other repositories: `git -C {} "
                         "config --local core.hooksPath .git/hooks`, then {}{}",
                         quoted_where(), prepare_again(), forget_note());
    return prepare_again() + " installs it" + forget_note();
  }

  // Spelled out in full so that git cannot pick a tag of the same name instead of the branch.
  std::string tree_revision() const { return "refs/heads/" + branch_; }

  // Looks at the files committed on the default branch, not at those lying in the checkout, and
  // reports them only while the workspace holds no tasks for this repository.
  void check_committed_tasks() {
    std::size_t committed = 0;
    for (const std::string& path : git::read_tree_files(checkout_, tree_revision(), "tasks")) {
      std::string upper = path;
      // Folds ASCII letters only, whatever the locale, so `Readme.md` and `readme.md` are both
      // left out. The extension is compared in the original spelling, so `.MD` does not count.
      std::transform(upper.begin(), upper.end(), upper.begin(),
                     [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; });
      if (ends_with(path, ".md") && upper.find("README") == std::string::npos) ++committed;
    }
    if (committed != 0 && !has_workspace_tasks())
      problem(fmt::format("a committed tasks/ tree ({} file(s)) but no workspace tasks — the loop "
                          "reads {}; run `ovrin task import {}`",
                          committed,
                          text::printable(files::path_text(
                              workspace::repo_tasks_dir(ws_.home, name_).parent_path())),
                          name_));
  }

  bool has_workspace_tasks() const {
    try {
      std::error_code ec;
      const fs::directory_iterator listing(workspace::repo_tasks_dir(ws_.home, name_), ec);
      // The error code turns a missing or unreadable directory into "no tasks" instead of an
      // exception. Any entry at all counts, whatever its name.
      return !ec && listing != fs::directory_iterator();
    } catch (const std::exception&) {
      return false;
    }
  }

  // Settles which gate applies and reads the committed files through a single scan that serves
  // both the sibling checks and the gate checks. A gate in the stanza wins unless it is blank;
  // otherwise one is inferred.
  void check_sources(bool is_git) {
    std::string gate;
    if (stanza_ != nullptr && !text::trim(stanza_->gate).empty())
      gate = stanza_->gate;
    else
      gate = run::infer_gate(ws_, name_);

    run::GateSourceScan scan(!gate.empty());
    if (is_git)
      git::for_each_committed_blob(
          checkout_, tree_revision(), [&](std::string_view path) { return scan.wants(path); },
          [&](std::string_view path, std::string_view content) { scan.add(path, content); });
    // Placed before the gate is judged, because the early return below would otherwise hide
    // sibling problems in a repository with no gate.
    check_siblings(scan.climbing_dependencies());
    check_sibling_manifests(scan.climbing_dependencies());

    if (gate.empty()) {
      // A missing gate is a problem only where the stanza turns the loop on. Either way the checks
      // after this need a gate to examine, so the method ends here.
      if (stanza_ != nullptr && stanza_->loop)
        problem(fmt::format("no gate, and none can be inferred — no manifest at the root of `{}`, "
                            "so every unattended run is refused: pin one with `ovrin config {} "
                            "--gate '<command>'`",
                            branch_, name_));
      return;
    }
    if (!run::gate_runs_tests(gate))
      problem(fmt::format("the gate runs no tests (`{}`) — a run reports `passed` on code the "
                          "project's own suite rejects: name one that does with `ovrin config {} "
                          "--gate '<command>'`",
                          text::printable(gate), name_));
    const std::vector<std::string> hidden = run::cargo_feature_args(gate, scan.hiding_features());
    if (!hidden.empty()) {
      std::vector<std::string> quoted;
      for (const std::string& feature : hidden)
        quoted.push_back(fmt::format("`{}`", text::printable(feature)));
      problem(fmt::format(
          "the gate never enables {} — the modules behind those features hold tests, and they are "
          "not compiled rather than skipped, so they report nothing at all: no count, no `filtered "
          "out`, no warning. Add them to whichever cargo command in the gate covers their crate",
          text::join(quoted, ", ")));
    }
  }

  // Matches dependencies to declared siblings by directory name alone, not by full path: a
  // declared `/work/lib/` covers any dependency whose sibling is `lib`.
  void check_siblings(const std::vector<run::ClimbingDependency>& climbing) {
    std::set<std::string> declared;
    if (stanza_ != nullptr)
      for (const std::string& sibling : stanza_->siblings)
        declared.insert(last_component(files::path_text(workspace::expand_home(sibling))));
    std::string own = last_component(where_);
    // The last component is empty when the checkout is `/`; the registered name then stands in. A
    // path that climbs out and comes back into this same directory is not a sibling.
    if (own.empty()) own = name_;
    // Each sibling by the directory beside this checkout its path leads to:
    // where the manifests say the code is, on this machine.
    std::map<std::string, std::string> undeclared;
    // The map keeps one entry per sibling, however many manifests reach it, and makes the order of
    // the options stable. With a checkout at `/src/app`, sibling `lib` becomes `/src/app/../lib`,
    // normalised to `/src/lib`.
    for (const run::ClimbingDependency& dependency : climbing)
      if (dependency.sibling != own && declared.count(dependency.sibling) == 0)
        undeclared.emplace(
            dependency.sibling,
            files::path_text((checkout_ / ".." / dependency.sibling).lexically_normal()));
    if (undeclared.empty()) return;
    std::vector<std::string> options;
    for (const auto& [sibling, dir] : undeclared)
      options.push_back(fmt::format("--sibling {}", text::printable(text::shell_quote(dir))));
    problem(fmt::format("path deps reach {} sibling checkout(s) [repos.{}] does not declare — a "
                        "run's gate cannot resolve them: `ovrin config {} {}`",
                        undeclared.size(), name_, name_, text::join(options, " ")));
  }

  // Tests what is on disk beside the checkout, for declared siblings as well: declaring one does
  // not put its code there. The set drops repeats of the same manifest, dependency and directory,
  // and sorts what remains by manifest first.
  void check_sibling_manifests(const std::vector<run::ClimbingDependency>& climbing) {
    std::set<std::tuple<std::string, std::string, std::string>> missing;
    for (const run::ClimbingDependency& dependency : climbing) {
      const fs::path dir = checkout_ / dependency.relative;
      if (!files::is_file(dir / "Cargo.toml"))
        missing.emplace(dependency.manifest, dependency.dependency, files::path_text(dir));
    }
    for (const auto& [manifest, dependency, dir] : missing)
      problem(fmt::format("{}: path dep `{}` resolves to {} — no Cargo.toml there, so every cargo "
                          "command in this repo fails at manifest load: put a checkout of that "
                          "repository where the path leads",
                          text::printable(manifest), text::printable(dependency),
                          text::printable(dir)));
  }

  // Task files the loop cannot load are invisible to it: say which, and
  // whether `task repair` can mend them.
  void check_task_store() {
    std::vector<tasks::TaskFileProblem> found;
    try {
      found = tasks::diagnose_task_files(ws_.home, name_, std::nullopt);
    } catch (const Error& e) {
      // The failure becomes a problem like any other, so the remaining repositories are still
      // reported.
      problem(fmt::format("cannot read the task store: {} — make {} a directory you can read",
                          e.render(),
                          files::path_text(workspace::repo_tasks_dir(ws_.home, name_))));
      return;
    }
    for (const tasks::TaskFileProblem& file : found) {
      const std::string shown = last_component(files::path_text(file.path));
      // `repair` holds a value only when the diagnosis has a mend to offer; otherwise the file's
      // full path is shown, since a person has to open it.
      const std::string remedy =
          file.repair ? fmt::format("`ovrin task repair {} --write` can fix it", name_)
                      : fmt::format("needs a person: mend or remove {}",
                                    text::printable(files::path_text(file.path)));
      problem(fmt::format("{}: {} — the loop cannot see this task ({})", text::printable(shown),
                          text::printable(file.message), remedy));
    }
  }

  const workspace::Workspace& ws_;
  std::string name_;
  fs::path checkout_;
  std::string where_;
  // Not owned. Null when operator.toml has no stanza for the repository or could not be loaded, so
  // each use tests it first.
  const workspace::RepoSettings* stanza_;
  // Empty until `run` fills it, which it does before the first check.
  std::string branch_;
  // Stays false for a checkout that is not a git repository, because only `check_settings` sets
  // it.
  bool has_run_subbranches_ = false;
  std::vector<std::string> problems_;
};

// The notes under a clean repository's ok line; they are not problems.
std::string clean_notes(const workspace::Workspace& ws, const std::string& name,
                        const workspace::RepoSettings* stanza) {
  // Loaded once for both kinds of note. Blocked tasks share a single line, while the screening
  // below adds one line for each task it would hold back.
  const tasks::TaskList list = tasks::load_repo_tasks(ws.home, name);
  std::vector<std::string> blocked;
  for (const tasks::Task& task : list.tasks)
    if (task.status == tasks::TaskStatus::blocked) blocked.push_back(text::printable(task.id));
  std::string out;
  if (!blocked.empty())
    out += fmt::format("  ⚠ {} blocked task(s) ({}) — their recorded causes may be stale; reopen "
                       "with `ovrin task close {} <id> --status open`\n",
                       blocked.size(), text::join(blocked, ", "), name);
  const std::vector<std::string> registered = workspace::repo_names(ws);
  const std::vector<std::string> nested =
      stanza != nullptr ? stanza->content : std::vector<std::string>();
  for (const tasks::Task& task : list.tasks) {
    // Tasks that the loop would not pick up are passed over, since intake's verdict on them would
    // change nothing.
    if (!tasks::is_loop_work(task)) continue;
    const auto hold = tasks::intake_screen(task, name, ws.registry.root, registered, nested);
    if (hold)
      out += fmt::format("  ℹ task {} would be handed to a person by intake ({}): {}\n",
                         text::printable(task.id), tasks::intake_kind_name(hold->kind),
                         text::printable(hold->message));
  }
  return out;
}

} // namespace

// Calls `emit` once for each repository, then for the total and the interpreter warning where they
// apply. A repository whose checkout cannot be resolved does not stop the others.
void write_doctor_report(const workspace::Workspace& ws,
                         const std::function<void(std::string_view)>& emit) {
  const std::vector<std::string> names = workspace::repo_names(ws);
  if (names.empty()) emit("no repositories registered\n");
  // Declared outside the loop because the stanza pointers given to each `RepoCheck` come from it.
  // If loading fails it stays empty, and every repository is checked as one without a stanza.
  std::optional<workspace::Operator> config;
  try {
    config = workspace::load_operator(ws.home);
  } catch (const Error&) {
  }
  std::size_t to_fix = 0;
  for (const std::string& name : names) {
    fs::path checkout;
    try {
      checkout = workspace::repo_checkout(ws, name);
    } catch (const Error& e) {
      emit(fmt::format("{}: {}\n", name, e.render()));
      // Counts as one thing to fix, since none of the other checks can run without a checkout.
      ++to_fix;
      continue;
    }
    const workspace::RepoSettings* stanza = config ? config->stanza(name) : nullptr;
    const std::vector<std::string> problems = RepoCheck(ws, name, checkout, stanza).run();
    if (problems.empty()) {
      // The ok line and its notes go out as one piece of text. The notes do not add to the total,
      // so a run with nothing but notes prints no "to fix" line.
      emit(fmt::format("{}: ok  ({})\n", name, files::path_text(checkout)) +
           clean_notes(ws, name, stanza));
      continue;
    }
    std::string block = fmt::format("{}: {}\n", name, files::path_text(checkout));
    for (const std::string& text : problems)
      block += fmt::format("  ⚠ {}\n", text);
    emit(block);
    // Adds problems, not repositories: one with three problems and another with no usable checkout
    // make 4.
    to_fix += problems.size();
  }
  if (to_fix != 0) emit(fmt::format("\n{} thing(s) to fix\n", to_fix));
  // Concerns the machine rather than any repository, so it is asked once, after the loop. It is
  // left out of the total and appears even when nothing is registered.
  if (const run::HookInterpreter hook = run::choose_hook_interpreter(); hook.changeable)
    emit(run::changeable_interpreter_warning(hook.path) + "\n");
}

std::string doctor_report(const workspace::Workspace& ws) {
  // The callback appends to this local by reference, which works because the report is finished
  // before the function returns.
  std::string out;
  write_doctor_report(ws, [&](std::string_view text) { out += text; });
  return out;
}

void doctor_command(const workspace::Workspace& ws) {
  write_doctor_report(ws, [](std::string_view text) { out::print(text); });
}

} // namespace ovrin::cli
