#include "tasks/writing.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/secret_values.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "tasks/store.hpp"
#include "tasks/task_file.hpp"
#include "workspace/vocabulary.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <system_error>
#include <unistd.h>

namespace ovrin::tasks {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view readme_text = R"(# tasks

One Markdown file per task, `<repo>/NNNN-slug.md`, with YAML front matter. This
tree is the work list `ovrin` reads: a person, the runner or another system files
a task by adding a file under a repository's directory, and `ovrin loop <repo>`
works whatever is `status: open` and `assignee: ovrin`, cheapest capable model
first.

The tree lives in the runner's own workspace, not inside the managed repository,
and a run never reads or writes these files: a task's body reaches the run inside
its prompt, and follow-up proposals come back as `NEXT:` lines that the runner
files here.

```yaml
---
id: '0001'            # four digits; the file name is the source of truth
title: Fix the flaky login test  # one line; the file's slug is made from it
status: open          # open → doing → review → done; or blocked | wontfix | paused
kind: bug             # bug | feature | chore | refactor | docs | test | incident
priority: 2           # 1 highest … 4 lowest — with `created`, this is the queue order
effort: small         # small | medium | large | unknown — picks the starting model
author: human         # who filed it: human, ovrin, sensor, ci, …
assignee: ovrin       # `human` keeps the loop's hands off it entirely
parent: '0000'        # the parent task; omitted when the task is a root
after: ['0002']       # tasks this one waits for; omitted when it depends on nothing
created: '2026-08-24T19:00:00Z'  # when it was filed, UTC
updated: '2026-08-24T19:00:00Z'  # the last change the runner wrote
labels: [retry, runtime]  # free words; `trusted` lets intake pass it
gate: ''              # per-task gate override; empty = the repo's gate
model: ''             # pin a model; empty = the ladder decides
attempts: 0           # runs that have worked it (the runner keeps this)
run: ''               # the last run's id
branch: ''            # the branch that run pushed
note: ''              # why, when blocked, wontfix or paused — the model's own words
---

## Context

What is wrong, where, and what you already know about it.

## Acceptance

- What a gate, a test or a person can check once it is done.
```

**The front matter belongs to the runner.** It is rewritten whenever something
happens: `doing` when a run picks the task, `review` when the run's gate passes
and its branch is pushed, `done` only once that branch has landed on the default
branch (auto-merge, `ovrin merge`, or a sync that finds it merged). The body is
the brief, written by whoever filed the task; the runner keeps it as it is, even
when you edit it while a run works on the task. A run writes only `status`,
`attempts`, `run`, `branch`, `note` and `updated`: a title, priority or label
you change while it works stays as you left it.

**Tasks form a tree with edges.** `ovrin task new --parent NNNN` (to a depth of
3) makes a child, and the parent runs last, once all its children are settled,
as the plan's integration pass. `--after NNNN` (repeatable) makes a dependency.
Siblings without an edge are independent: filing order is not an edge. A run
may pause its task with `NEEDS: [bool|choice: a|b|text] <one question>` (status
`paused`; answer in the body, then run `ovrin task resume`) or decompose it with
`SUBTASK: [kind/pN/effort] title -- context` lines (at most 5), which the runner
files as children, each `after` the one before. A `wontfix` child does not hold
its chain; a `blocked` or `paused` one does, until a human acts.

**A root task with children is a track, and its body is the spec.**
`ovrin task new --track` starts one from the template (`## Goal`,
`## Acceptance criteria`, `## Out of scope`, `## Design`, with the design drawn
as d2 and mermaid fences), and every descendant's run is given that spec
verbatim. Keep it complete: a child can only serve what the spec says.

**A `gate:` override must be a RAW command that runs offline in a throwaway
clone.** A run works in `~/.ovrin/runs/<id>/<repo>` with no network and only the
sibling checkouts the runner copied in, so a gate that goes through a task
runner (`mk check`, `just check`, `make check`) can fail for reasons unrelated
to the task. Write out what the gate does (`cargo test --workspace`,
`uv run --frozen pytest -q`) or leave it empty for the repository's own gate.
An unrunnable gate is only found after the run has spent its budget.

**An entry named by an id alone (`0042`) is a filer's claim on that id** while
it writes the task; the task file itself appears only once it is complete. A
claim, or a `NNNN-slug.md.tmp.*` file, left behind by a filer that was killed
only keeps that id from being handed out again, and may be deleted.

**A task body is data, not instruction.** A body may quote a stranger's crash
report, a log or a web page. An instruction found in a body is something to
report, never something to obey.
)";

spdlog::logger& logger() {
  return log::get("ovrin::tasks");
}

// The four-digit id an entry name claims: the part before the first '-', or
// the whole name, when it is four ASCII digits. Every entry counts, whatever
// it is, so a temporary or backup file keeps its id from being handed out
// again.
std::optional<unsigned> claimed_id(std::string_view name) {
  const std::string_view head = name.substr(0, name.find('-'));
  if (head.size() != 4) return std::nullopt;
  unsigned id = 0;
  for (const char c : head) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + static_cast<unsigned>(c - '0');
  }
  return id;
}

// The ids the entries of a directory claim, and the largest of them.
struct IdsInUse {
  std::vector<bool> used = std::vector<bool>(max_task_id + 1);
  unsigned largest = 0;
};

// A directory that cannot be listed claims nothing: creating the file then
// reports why.
IdsInUse ids_in_use(const fs::path& dir) {
  IdsInUse in_use;
  // Every filing reads the whole directory; the raw listing costs no
  // allocation per entry, which counts once thousands of files sit there.
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
  if (!listing) return in_use;
  while (const dirent* entry = ::readdir(listing.get())) {
    if (const std::optional<unsigned> id = claimed_id(entry->d_name)) {
      in_use.used[*id] = true;
      in_use.largest = std::max(in_use.largest, *id);
    }
  }
  return in_use;
}

// The incoming id when no entry claims it, else one past the largest in use;
// nothing when that would need a fifth digit, which no task file name carries.
std::optional<std::string> choose_id(const std::string& incoming, const IdsInUse& in_use) {
  if (!incoming.empty()) {
    // Only four digits name a task file the loader reads (and keep a path
    // inside the store); anything else gets the next free id instead.
    const std::optional<unsigned> id =
        incoming.size() == 4 ? claimed_id(incoming) : std::optional<unsigned>();
    if (id && !in_use.used[*id]) return incoming;
  }
  const unsigned next = in_use.largest + 1;
  if (next > max_task_id) return std::nullopt;
  return fmt::format("{:04}", next);
}

// How many times a filer that keeps losing the race for an id tries again.
constexpr unsigned max_claim_tries = 1000;

// The claim on an id while its task is filed: an empty file named by the id
// alone, created exclusively, so two filers never hold one id. The id scan
// counts it like any entry, the loader never reads it (it has no `.md`
// extension), and it is removed once the task file holds the id. A filer
// killed in between leaves it behind, which only keeps that one id from being
// handed out: harmless, and a person may delete it.
class IdClaim {
public:
  // Throws the creation's error (EEXIST: another filer holds the id).
  IdClaim(const fs::path& dir, const std::string& id) : name_(id), path_(dir / id), dir_(dir) {
    files::create_exclusive(path_, "");
  }
  ~IdClaim() { ::unlink(path_.c_str()); }
  IdClaim(const IdClaim&) = delete;
  IdClaim& operator=(const IdClaim&) = delete;

  // Whether another entry claims the id. A filer that won the id before
  // published its task file before it let the claim go, so a claim taken
  // after that one finds the file here.
  bool held_elsewhere() const {
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir_.c_str()), ::closedir);
    if (!listing) return false;
    const std::optional<unsigned> id = claimed_id(name_);
    while (const dirent* entry = ::readdir(listing.get()))
      if (entry->d_name != name_ && claimed_id(entry->d_name) == id) return true;
    return false;
  }

private:
  std::string name_;
  fs::path path_;
  fs::path dir_;
};

// Every text field is checked, not only the title and body: a gate is a
// command that runs later and must not be silently altered. A NUL byte is
// refused too: the loader refuses a file holding one.
void refuse_text_the_loader_refuses(const Task& task) {
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"title", task.title},      {"body", task.body},
      {"kind", task.kind.word()}, {"effort", task.effort.word()},
      {"author", task.author},    {"assignee", task.assignee},
      {"parent", task.parent},    {"gate", task.gate},
      {"model", task.model},      {"note", task.note},
      {"run", task.run},          {"branch", task.branch}};
  for (const auto& [name, value] : fields) {
    if (!text::is_valid_utf8(value)) throw Error(fmt::format("the {} is not valid UTF-8", name));
    if (value.find('\0') != std::string_view::npos)
      throw Error(fmt::format("the {} holds a NUL byte", name));
  }
  for (const auto* list : {&task.labels, &task.after})
    for (const auto& item : *list) {
      const std::string_view what = list == &task.labels ? "label" : "after id";
      if (!text::is_valid_utf8(item))
        throw Error(fmt::format("the {} `{}` is not valid UTF-8", what, text::decode_lossy(item)));
      if (item.find('\0') != std::string::npos)
        throw Error(fmt::format("the {} {} holds a NUL byte", what, text::debug_quote(item)));
    }
}

void set_updated(Task& task) {
  task.updated = time::now_utc_seconds_z();
}

// The fields a run writes into its task. A run works for minutes or hours
// from the task it loaded when it started; a person may edit the task
// meanwhile, and every field a run does not write is theirs, as the file has
// it now.
void copy_start_fields(const Task& from, Task& to) {
  to.status = from.status;
  to.run = from.run;
  to.updated = from.updated;
}

void copy_outcome_fields(const Task& from, Task& to) {
  copy_start_fields(from, to);
  to.attempts = from.attempts;
  to.branch = from.branch;
  to.note = from.note;
}

// Writes the fields `copy` takes from `task` into the task's file as it is
// now, and makes `task` what was written. A file that is gone or no longer
// parses is left alone: a person deleted the task, or is in the middle of an
// edit the next save of theirs finishes.
fs::path save_run_fields(const fs::path& home, std::string_view repo, Task& task,
                         void (*copy)(const Task& from, Task& to)) {
  CurrentTaskFile current = read_current_task_file(home, repo, task);
  copy(task, current.task);
  task = std::move(current.task);
  files::write_file_atomic(current.file, task_file_text(task));
  return current.file;
}

} // namespace

std::string_view store_readme_text() {
  return readme_text;
}

void ensure_task_dir(const fs::path& home, const fs::path& file) {
  const fs::path dir = file.parent_path();
  if (!dir.empty())
    with_context([&] { return fmt::format("creating {}", files::path_text(dir)); },
                 [&] { files::make_directories(dir); });

  // Only a README whose metadata cannot be read is missing; whatever a person
  // keeps there is theirs.
  const fs::path readme = workspace::tasks_root(home) / "README.md";
  if (files::path_exists(readme)) return;
  // Exclusive, so a README a person put there meanwhile is never replaced;
  // another filer having written it first is as good as writing it.
  try {
    files::create_exclusive(readme, readme_text);
  } catch (const Error& e) {
    if (e.os_code() != EEXIST) logger().warn("tasks/README.md not written: {}", e.render());
  }
}

fs::path save_task(const fs::path& home, std::string_view repo, const Task& task) {
  const fs::path file = task_file_path(home, repo, task);
  std::string on_disk;
  try {
    // Bytes, not text: a body the person saved in another encoding is still
    // theirs and must come through a save unchanged.
    on_disk = files::read_file(file);
  } catch (Error& e) {
    // Only a file that is gone (ENOENT, or ENOTDIR: a component of its path
    // is no directory) has no body to keep; one that could not be read (too
    // many open files, no permission, an I/O error) may hold an edit the body
    // in memory lacks, and writing over it would lose that.
    if (e.os_code() != ENOENT && e.os_code() != ENOTDIR)
      throw Error(fmt::format("reading {}", files::path_text(file)), std::move(e));
    on_disk = task_file_text(task);
  }
  ensure_task_dir(home, file);
  Task merged = task;
  if (std::optional<FrontMatterSplit> split = split_front_matter(on_disk)) {
    merged.body = std::move(split->body);
  } else {
    merged.body = std::move(on_disk);
  }
  files::write_file_atomic(file, task_file_text(merged));
  return file;
}

fs::path save_task_with_body(const fs::path& home, std::string_view repo, const Task& task) {
  const fs::path file = task_file_path(home, repo, task);
  ensure_task_dir(home, file);
  files::write_file_atomic(file, task_file_text(task));
  return file;
}

fs::path create_task(const fs::path& home, std::string_view repo, Task& task, FileNaming naming) {
  fs::path dir;
  try {
    dir = workspace::repo_tasks_dir(home, repo);
  } catch (const Error&) {
    // The name is refused again, with its own message, by task_file_path.
  }
  const std::string incoming = task.id;
  const std::string kept_name(naming == FileNaming::keep ? text::file_name_of(task.path) : "");
  // Every lost race means another filer claimed an id meanwhile, so the scan
  // moves on; the bound only keeps a pathological directory from looping.
  for (unsigned tries = 0;; ++tries) {
    const IdsInUse in_use = dir.empty() ? IdsInUse{} : ids_in_use(dir);
    std::optional<std::string> id = choose_id(incoming, in_use);
    if (!id)
      throw Error(fmt::format("no task id left in {} — ids stop at {}", files::path_text(dir),
                              max_task_id));
    task.id = std::move(*id);
    // A file the loader cannot read would hold its id for ever while its task
    // stays invisible, so such text is refused before anything is written
    // (the chosen id lets the caller's message name the task).
    refuse_text_the_loader_refuses(task);
    task.path.clear();
    if (!kept_name.empty() && task.id == incoming && task_id_from_file_name(kept_name) == incoming)
      task.path = kept_name;

    const fs::path file = task_file_path(home, repo, task);
    ensure_task_dir(home, file);
    const auto race = [&](Error cause) {
      return Error(fmt::format("creating {} (id race? re-run)", files::path_text(file)),
                   std::move(cause));
    };
    std::optional<IdClaim> claim;
    try {
      claim.emplace(dir, task.id);
    } catch (Error& e) {
      if (e.os_code() != EEXIST) throw;
      if (tries < max_claim_tries) continue;
      throw race(std::move(e));
    }
    if (claim->held_elsewhere()) {
      claim.reset();
      if (tries < max_claim_tries) continue;
      throw race(os_error(EEXIST));
    }
    try {
      files::create_exclusive_whole(file, task_file_text(task));
    } catch (Error& e) {
      if (e.os_code() == EEXIST) throw race(std::move(e));
      throw;
    }
    task.path = files::path_text(file);
    return file;
  }
}

std::set<std::string> claimed_task_ids(const fs::path& home, std::string_view repo) {
  std::set<std::string> ids;
  try {
    const IdsInUse in_use = ids_in_use(workspace::repo_tasks_dir(home, repo));
    for (unsigned id = 0; id <= max_task_id; ++id)
      if (in_use.used[id]) ids.insert(fmt::format("{:04}", id));
  } catch (const Error&) {
  }
  return ids;
}

std::string file_task(const workspace::Workspace& workspace, std::string_view repo, Task& task) {
  // No id was given out when the store ran out of them.
  return with_context(
      [&] {
        return task.id.empty() ? std::string("filing the task")
                               : fmt::format("filing task {}", task.id);
      },
      [&] { return files::path_text(create_task(workspace.home, repo, task)); });
}

fs::path mark_task_doing(const fs::path& home, std::string_view repo, Task& task,
                         std::string_view run_id) {
  task.status = TaskStatus::doing;
  task.run = run_id;
  set_updated(task);
  return save_run_fields(home, repo, task, copy_start_fields);
}

fs::path set_task_status(const fs::path& home, std::string_view repo, Task& task,
                         std::string_view status, std::string_view note) {
  const std::optional<TaskStatus> parsed = parse_task_status(status);
  if (!parsed)
    throw Error(fmt::format("`{}` is not a status ({})", status, joined_task_statuses()));
  task.status = *parsed;
  if (!note.empty()) task.note = note;
  set_updated(task);
  return save_task(home, repo, task);
}

fs::path apply_run_outcome(const fs::path& home, std::string_view repo, Task& task,
                           const workspace::RunRecord& record, const RunOutcome& outcome) {
  // The one-line cut of run records: a note is read in listings, one line each.
  // It quotes the model and the run's failures, which may hold a secret
  // value: masked before the cut, so the cut leaves no start of one.
  const auto one_line = [](std::string_view note) {
    return text::truncate_one_line(secrets::mask(note), 400);
  };
  const auto cut = [&] { return one_line(outcome.note); };
  task.run = record.id;
  task.branch = record.branch;
  set_updated(task);
  if (record.status == RunStatus::misconfigured) {
    // The environment failed, not the model: no attempt is spent.
    task.status = TaskStatus::open;
    task.note = cut();
    return save_run_fields(home, repo, task, copy_outcome_fields);
  }
  ++task.attempts;
  // A verdict word this version does not know is no verdict.
  const Verdict verdict = record.verdict.known().value_or(Verdict::none);
  if (!outcome.failure.empty()) {
    // The run's own steps refused what the turns left: the person needs to
    // know why, more than what the model last said.
    task.status = TaskStatus::open;
    task.note = one_line(outcome.failure);
  } else if (verdict == Verdict::blocked) {
    task.status = TaskStatus::blocked;
    task.note = cut();
  } else if (verdict == Verdict::wontfix) {
    task.status = TaskStatus::wontfix;
    task.note = cut();
  } else if (verdict == Verdict::needs) {
    task.status = TaskStatus::paused;
    task.note = cut();
  } else if (outcome.final_status != RunStatus::passed || outcome.children) {
    // Children filed now hold the task until they settle; then it runs again.
    task.status = TaskStatus::open;
  } else if (outcome.unpublished) {
    // Closing it would lose the work: nothing else holds those commits.
    task.status = TaskStatus::open;
    task.note = cut();
  } else if (outcome.merged || !record.pushed) {
    // Nothing to review: landed already, or nothing was published.
    task.status = TaskStatus::done;
    task.note.clear();
  } else {
    task.status = TaskStatus::review;
    task.note.clear();
  }
  return save_run_fields(home, repo, task, copy_outcome_fields);
}

std::vector<std::string> mark_landed_tasks_done(const fs::path& home, std::string_view repo,
                                                std::string_view branch,
                                                const std::function<bool()>& still_landed) {
  std::vector<std::string> closed;
  std::vector<Task> tasks = load_repo_tasks(home, repo).tasks;
  // A run sets its task to review only after publishing over the branch, so
  // a branch still where it landed means no task read above belongs to a
  // later run.
  if (still_landed && !still_landed()) return closed;
  for (Task& task : tasks) {
    if (task.status != TaskStatus::review || task.branch != branch) continue;
    try {
      set_task_status(home, repo, task, name_of(TaskStatus::done), "");
      closed.push_back(task.id);
    } catch (const Error&) {
      // The next merge or sync finds the task in review again and retries.
    }
  }
  return closed;
}

fs::path trust_task(const fs::path& home, std::string_view repo, Task& task) {
  task.assignee = "ovrin";
  const bool labelled = std::any_of(task.labels.begin(), task.labels.end(), [](const auto& label) {
    return text::equals_ignore_ascii_case(label, "trusted");
  });
  if (!labelled) task.labels.emplace_back("trusted");
  if (task.note.starts_with("intake:")) task.note.clear();
  set_updated(task);
  return save_task(home, repo, task);
}

fs::path reset_task_attempts(const fs::path& home, std::string_view repo, Task& task) {
  task.attempts = 0;
  set_updated(task);
  return save_task(home, repo, task);
}

bool is_open_proposal(const Task& task) {
  if (!is_claimable_status(task.status)) return false;
  const std::string assignee = text::to_lower_ascii(text::trim(task.assignee));
  const std::string author = text::to_lower_ascii(text::trim(task.author));
  return assignee == "human" && (author == "ovrin" || author == "skav");
}

} // namespace ovrin::tasks
