#include "cli/adopt.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/lock_file.hpp"
#include "base/output.hpp"
#include "base/strict_toml.hpp"
#include "base/text.hpp"
#include "git/branches.hpp"
#include "git/copy_branch.hpp"
#include "git/default_branch.hpp"
#include "git/origin.hpp"
#include "git/prepare.hpp"
#include "git/repository.hpp"
#include "git/revisions.hpp"
#include "workspace/daemon_state.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <system_error>

namespace ovrin::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view origin_suffix = ".git";

std::string shown(const fs::path& path) {
  return text::printable(files::path_text(path));
}

// Sorted names of the entries of `dir`; throws `context` over the failure.
std::vector<std::string> entry_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) throw Error(fmt::format("listing {}", shown(dir)), os_error(ec.value()));
  std::sort(names.begin(), names.end());
  return names;
}

// Both refusals come before anything is read or written: a daemon tick or a
// run working a checkout while it is being prepared would see it half done.
void refuse_while_busy(const fs::path& home) {
  if (const auto pid = workspace::read_daemon_pid(home))
    throw Error(fmt::format("the daemon is running (pid {}) — stop it before adopting, or a tick "
                            "will run against a half-migrated workspace",
                            *pid));
  if (const auto lock = live_run_lock(home))
    throw Error(fmt::format("a run is in flight (pid {}, {}) — wait for it to finish", lock->pid,
                            shown(lock->path)));
}

// What adopting one repository came to.
struct Adopted {
  std::vector<std::string> notes;
  // Something the person must look at: reported on the repository's line.
  bool attention = false;
  // Commits only the bare origin holds, so it must not be thrown away.
  bool origin_holds_work = false;
};

struct Adoption {
  const command::Adopt& command;
  fs::path root;
  std::vector<std::string> registered;
  int attention = 0;
  bool origins_hold_work = false;
  // Some old origin could not be read: what it holds is not known.
  bool origins_unread = false;
};

// Why the bare origin cannot be read; nothing when it opens as a repository
// of its own. One that cannot be opened (an extension this version does not
// know, a missing HEAD) must never pass for an origin without branches.
std::optional<std::string> unreadable_origin(const fs::path& origin) {
  try {
    std::error_code ec;
    if (!fs::equivalent(git::repo_git_dir(origin), origin, ec))
      return std::string("it is not a repository of its own");
  } catch (const Error& e) {
    return e.render();
  }
  return std::nullopt;
}

// The local path a remote URL names ("/path", "file:///path" or a path
// relative to the checkout); nothing for a URL that reaches over a network.
std::optional<fs::path> local_remote_path(const std::string& url, const fs::path& checkout) {
  std::string_view path = url;
  constexpr std::string_view file_scheme = "file://";
  if (path.starts_with(file_scheme)) {
    path.remove_prefix(file_scheme.size());
  } else if (path.find("://") != std::string_view::npos ||
             path.find(':') < std::min(path.find('/'), path.size())) {
    return std::nullopt; // a scheme, or scp-like host:path
  }
  if (path.empty()) return std::nullopt;
  const fs::path named{std::string(path)};
  return named.is_absolute() ? named : checkout / named;
}

// Whether the checkout's `origin` is the bare origin about to be moved away,
// as git would find it (the path as written, or with ".git" added).
bool origin_is_bare_origin(const fs::path& checkout, const fs::path& origin) {
  const std::optional<std::string> url = git::origin_url(checkout);
  if (!url) return false;
  const std::optional<fs::path> path = local_remote_path(*url, checkout);
  if (!path) return false;
  std::error_code ec;
  fs::path with_suffix = *path;
  with_suffix += std::string(origin_suffix);
  return fs::equivalent(*path, origin, ec) || fs::equivalent(with_suffix, origin, ec);
}

// Copies into the checkout every branch only the bare origin has, and notes
// every branch both have where the bare origin's holds commits the
// checkout's lacks: that work would otherwise be noticed by nobody.
void rescue_branches(const std::string& name, const fs::path& origin, const fs::path& checkout,
                     bool dry_run, Adopted& adopted) {
  int rescued = 0;
  int failed = 0;
  std::vector<std::string> ahead;
  for (const std::string& branch : git::list_branches(origin)) {
    const std::string ref = "refs/heads/" + branch;
    if (!git::branch_tip(checkout, branch).empty()) {
      const std::string tip = git::branch_tip(origin, branch);
      if (!tip.empty() && !git::is_ancestor(checkout, tip, ref))
        ahead.push_back(fmt::format("`{}`", text::printable(branch)));
      continue;
    }
    if (dry_run) {
      ++rescued;
      continue;
    }
    try {
      git::copy_branch(origin, checkout, branch);
      ++rescued;
    } catch (const Error& e) {
      out::print(
          fmt::format("{}: could not rescue {}: {}\n", name, text::printable(branch), e.render()));
      ++failed;
    }
  }
  if (rescued > 0)
    adopted.notes.push_back(
        fmt::format("rescued {} branch(es) the checkout did not have", rescued));
  if (failed > 0)
    adopted.notes.push_back(
        fmt::format("{} branch(es) could not be rescued and stay in the old origin", failed));
  if (!ahead.empty())
    adopted.notes.push_back(fmt::format("{} branch(es) with commits only the old origin has: {}",
                                        ahead.size(), text::join(ahead, " ")));
  if (failed > 0 || !ahead.empty()) adopted.attention = adopted.origin_holds_work = true;
}

// Readies the checkout for runs as `add` does. A checkout whose old origin
// never had a HEAD gets one, so its default branch can be found from it.
void prepare_checkout(const fs::path& checkout, const std::string& branch, Adopted& adopted) {
  try {
    git::set_origin_head(checkout, branch);
  } catch (const Error&) {
    // Only a help for finding the default branch later; it is recorded anyway.
  }
  const git::HookInstall hook = git::prepare_for_runs(checkout, branch);
  if (const auto* skipped = std::get_if<git::HookSkipped>(&hook)) {
    adopted.notes.push_back(fmt::format("NOT protected — {}; {}", skipped->what, skipped->why));
    adopted.attention = true;
  } else {
    adopted.notes.push_back("protected");
  }
}

void skip(Adoption& run, const std::string& name, std::string_view why) {
  out::print(fmt::format("{}: SKIPPED — {}\n", name, why));
  ++run.attention;
}

void adopt_one(Adoption& run, const fs::path& origins, const std::string& raw_name) {
  const std::string name = text::printable(raw_name);
  // Checked before the name is joined to a path or written to the registry:
  // "..", a space or a dot would lead elsewhere or break the file.
  if (!workspace::is_usable_repo_name(raw_name))
    return skip(run, name,
                "not a usable repository name (letters, digits, - _ . only, no leading dot, "
                "≤64 chars)");
  const fs::path checkout = run.root / raw_name;
  if (!git::is_repository_top(checkout))
    return skip(run, name, fmt::format("no checkout at {}", shown(checkout)));

  const bool dry_run = run.command.dry_run;
  const fs::path origin = origins / (raw_name + std::string(origin_suffix));
  Adopted adopted;
  if (const std::optional<std::string> why = unreadable_origin(origin)) {
    adopted.notes.push_back(
        fmt::format("the old origin cannot be read ({}) — its branches were not looked at", *why));
    adopted.attention = true;
    run.origins_unread = true;
  } else {
    rescue_branches(name, origin, checkout, dry_run, adopted);
  }
  if (origin_is_bare_origin(checkout, origin)) {
    adopted.notes.push_back(
        fmt::format("its `origin` is the old bare origin, which moves away — point it at the real "
                    "remote: `git -C {} remote set-url origin <url>`",
                    text::printable(text::shell_quote(files::path_text(checkout)))));
    adopted.attention = true;
  }
  // Asked after the rescue: a rescued `main` may be what decides it.
  const std::string branch = git::default_branch(checkout);
  adopted.notes.insert(adopted.notes.begin(), fmt::format("default {}", text::printable(branch)));
  if (!dry_run) prepare_checkout(checkout, branch, adopted);

  out::print(fmt::format("{}: {} ({})\n", name, shown(checkout), text::join(adopted.notes, ", ")));
  run.registered.push_back(raw_name);
  if (adopted.attention) ++run.attention;
  run.origins_hold_work = run.origins_hold_work || adopted.origin_holds_work;
}

// The registry is replaced whole through a temporary file, under the lock
// every other registry writer takes, so no reader ever sees half of it.
void write_registry(const fs::path& home, const std::string& text) {
  const LockFile lock =
      LockFile::acquire(workspace::registry_lock_path(home), std::chrono::minutes(1));
  files::write_file_atomic(workspace::registry_path(home), text);
}

fs::path retire_origins(const fs::path& origins) {
  const fs::path retired = origins.parent_path() / retired_origins_name(time::now());
  if (std::rename(origins.c_str(), retired.c_str()) != 0)
    throw Error(fmt::format("renaming {} out of the way", shown(origins)), os_error(errno));
  return retired;
}

} // namespace

std::vector<std::string> bare_origin_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const std::string& entry : entry_names(dir)) {
    if (entry.size() <= origin_suffix.size() || !entry.ends_with(origin_suffix)) continue;
    if (!text::is_valid_utf8(entry)) continue;
    names.push_back(entry.substr(0, entry.size() - origin_suffix.size()));
  }
  return names;
}

std::string adopt_registry_text(std::string_view root, const std::vector<std::string>& names) {
  std::string text = fmt::format("root = {}\n\n[repos]\n", strict_toml::quote_string(root));
  for (const std::string& name : names)
    text += fmt::format("{} = {{}}\n", strict_toml::quote_key(name));
  return text;
}

std::string retired_origins_name(time::TimePoint at) {
  std::string stamp = time::format_utc_seconds_z(at);
  std::erase(stamp, ':');
  return "repos.retired-" + stamp;
}

std::optional<LiveLock> live_run_lock(const fs::path& home) {
  const fs::path locks = home / "locks";
  std::vector<std::string> names;
  try {
    names = entry_names(locks);
  } catch (const Error&) {
    return std::nullopt;
  }
  for (const std::string& name : names) {
    std::string text;
    try {
      text = files::read_file(locks / name);
    } catch (const Error&) {
      continue;
    }
    const LockOwner owner = parse_lock_owner(text);
    if (lock_owner_alive(owner)) return LiveLock{locks / name, owner.pid};
  }
  return std::nullopt;
}

void adopt_command(const workspace::Workspace& ws, const command::Adopt& command) {
  const fs::path origins = ws.home / "repos";
  if (!files::path_exists(origins)) {
    out::print(fmt::format("nothing to adopt — {} does not exist\n", shown(origins)));
    return;
  }
  if (!command.dry_run) refuse_while_busy(ws.home);
  const std::vector<std::string> names = bare_origin_names(origins);
  if (names.empty()) {
    out::print(fmt::format("nothing to adopt — no bare origins in {}\n", shown(origins)));
    return;
  }

  // A relative root is made absolute: the registry is read from wherever a
  // later command runs.
  const std::string root = workspace::stored_path(command.root);
  Adoption run{command, workspace::expand_home(root), {}, 0, false, false};
  for (const std::string& name : names)
    adopt_one(run, origins, name);
  // A wrong root skips every repository: a registry of none would leave
  // every later command with nothing to work on.
  if (run.registered.empty())
    throw Error(fmt::format("nothing was adopted: no bare origin has a checkout under {} — is "
                            "`--root` right?",
                            shown(run.root)));

  const std::string registry = adopt_registry_text(root, run.registered);
  const fs::path registry_file = workspace::registry_path(ws.home);
  if (command.dry_run) {
    out::print(fmt::format("\n--dry-run: would write {}\n\n{}", shown(registry_file), registry));
    return;
  }
  write_registry(ws.home, registry);
  out::print(fmt::format("\nwrote {}\n", shown(registry_file)));
  const fs::path retired = retire_origins(origins);
  out::print(fmt::format("moved the old bare origins to {}\n", shown(retired)));
  if (run.origins_hold_work)
    out::print("keep that directory: branches in it hold commits no checkout has — see above\n");
  else if (run.origins_unread)
    out::print("keep that directory: an old origin in it could not be read, so what it holds is "
               "not known — see above\n");
  else
    out::print("check `ovrin status`, then remove that directory yourself when you are happy\n");
  if (run.attention > 0)
    out::print(fmt::format("\n⚠ {} repositor(ies) need attention — see above\n", run.attention));
}

} // namespace ovrin::cli
