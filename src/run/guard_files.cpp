#include "run/guard_files.hpp"

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "git/local_config.hpp"
#include "git/work_checkout.hpp"
#include "run/child_env.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace ovrin::run {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kExecutable = 0755;
constexpr mode_t kReadable = 0644;
// git answers a configuration question at once; one that hangs (an include
// of a FIFO, say) must not hold the run for ever.
constexpr std::chrono::seconds kGitAnswerTimeout{30};

std::string shown(const fs::path& path) {
  return files::path_text(path);
}

Error not_through_a_link(const fs::path& path) {
  return Error(
      fmt::format("{} is a symbolic link or no directory — not writing through it", shown(path)));
}

// The directory `name` in `dir` (AT_FDCWD for a path as it stands), opened
// without following a symbolic link at its last component.
fd::UniqueFd open_directory(int dir, const fs::path& name, const fs::path& path) {
  int raw;
  do {
    raw = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw >= 0) return fd::UniqueFd(raw);
  const int err = errno;
  if (err == ELOOP || err == ENOTDIR) throw not_through_a_link(path);
  throw Error(fmt::format("opening {}", shown(path)), os_error(err));
}

// The work checkout, each component below the run's directory opened
// without following a link.
fd::UniqueFd open_checkout(int run_dir, const RunContext& context) {
  const fs::path relative = context.checkout.lexically_relative(context.run_dir);
  if (relative.empty() || *relative.begin() == "..")
    throw Error(fmt::format("the work checkout {} is not inside the run's directory {}",
                            shown(context.checkout), shown(context.run_dir)));
  fd::UniqueFd dir(::dup(run_dir));
  if (dir.get() < 0) throw os_error(errno);
  fs::path path = context.run_dir;
  for (const fs::path& part : relative) {
    path /= part;
    dir = open_directory(dir.get(), part, path);
  }
  return dir;
}

// `.git/hooks`, made anew unless it is a directory: a link put in its place
// (to the person's own hooks, say) is removed, never written through.
fd::UniqueFd own_hooks_directory(int git_dir, const fs::path& path) {
  struct stat st {};
  if (::fstatat(git_dir, "hooks", &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
      ::unlinkat(git_dir, "hooks", 0) != 0)
    throw Error(fmt::format("removing {}", shown(path)), os_error(errno));
  if (::mkdirat(git_dir, "hooks", 0777) != 0 && errno != EEXIST)
    throw Error(fmt::format("creating {}", shown(path)), os_error(errno));
  return open_directory(git_dir, "hooks", path);
}

// The file `name` in `dir` as it stands, and its permission bits.
std::string read_back(int dir, const std::string& name, const fs::path& path, mode_t& mode) {
  struct stat st {};
  try {
    std::string bytes = files::read_file_at(dir, name, &st);
    mode = st.st_mode & 07777;
    return bytes;
  } catch (const Error& e) {
    if (e.os_code() == ELOOP) throw Error(fmt::format("{} is a symbolic link", shown(path)));
    throw Error(fmt::format("reading {}", shown(path)), e);
  }
}

// Replaces the file `name` in `dir` with `bytes` and checks it holds them.
void lay_file(int dir, const std::string& name, std::string_view bytes, mode_t mode,
              const fs::path& path) {
  files::write_file_atomic_at(dir, name, bytes, mode, path);
  mode_t found_mode = 0;
  if (read_back(dir, name, path, found_mode) != bytes || found_mode != mode)
    throw Error(
        fmt::format("{} does not hold what was just written to it — something else is changing it",
                    shown(path)));
}

// `core.hooksPath` in the checkout's own configuration file, set to `hooks`
// over whatever the assistant may have set there, and `origin`'s push URL
// put back to one that reaches no repository. The file keeps its permission
// bits; one that is a link is refused.
void point_config_at(int git_dir, const fs::path& git_path, const std::string& hooks) {
  const fs::path path = git_path / "config";
  std::string original;
  mode_t mode = kReadable;
  try {
    original = read_back(git_dir, "config", path, mode);
  } catch (const Error& e) {
    // git takes a missing configuration file for an empty one.
    if (e.os_code() != ENOENT) throw;
  }
  std::string edited = git::config_text_with(original, path, "core.hooksPath", hooks);
  edited = git::config_text_with(edited, path, git::origin_push_url_key, git::unpushable_origin);
  if (edited != original) lay_file(git_dir, "config", edited, mode | 0600, path);
}

// Asks git, run in the checkout the way the assistant runs it, where it takes
// its hooks from: it alone follows every way of setting them (an include, a
// worktree's own configuration, a `commondir`) exactly as the assistant's
// commits will. Without a git program there is no hook to run.
void check_git_takes_hooks_from(const fs::path& checkout, const std::string& hooks) {
  process::SpawnOptions options;
  options.argv = {"git", "config", "--get", "core.hooksPath"};
  options.cwd = checkout;
  options.env_remove = run_child_env_remove();
  process::Output output;
  try {
    output = process::run(options, "", kGitAnswerTimeout);
  } catch (const Error& e) {
    if (e.os_code() == ENOENT) return;
    throw Error("asking git where it takes its hooks from", e);
  }
  if (output.timed_out)
    throw Error(fmt::format("asking git where it takes its hooks from: no answer within {}s",
                            kGitAnswerTimeout.count()));
  std::string found = output.out;
  if (!found.empty() && found.back() == '\n') found.pop_back();
  if (output.status.success() && found == hooks) return;
  throw Error(fmt::format("git in the work checkout takes its hooks from {}, not from {} — the "
                          "assistant's commits would go without the run's trailers",
                          found.empty() ? std::string("elsewhere") : "`" + found + "`", hooks));
}

void lay_guard_files(const RunContext& context) {
  const GuardFiles& guard = context.guard;
  const fd::UniqueFd run_dir = open_directory(AT_FDCWD, context.run_dir, context.run_dir);
  lay_file(run_dir.get(), std::string(deny_script_name), guard.deny_script, kExecutable,
           context.run_dir / std::string(deny_script_name));
  lay_file(run_dir.get(), std::string(settings_file_name), guard.settings, kReadable,
           guard_settings_path(context.run_dir));

  const fd::UniqueFd checkout = open_checkout(run_dir.get(), context);
  const fs::path git_path = context.checkout / ".git";
  const fd::UniqueFd git_dir = open_directory(checkout.get(), ".git", git_path);
  const fs::path hooks_path = git_path / "hooks";
  const fd::UniqueFd hooks = own_hooks_directory(git_dir.get(), hooks_path);
  lay_file(hooks.get(), "commit-msg", guard.commit_msg_hook, kExecutable,
           hooks_path / "commit-msg");

  // git takes a `core.hooksPath` from the person's global configuration over
  // the checkout's hooks directory, and the assistant's commits would lose
  // their trailers without a word: the checkout's own setting names it.
  const std::string hooks_dir = fs::absolute(hooks_path).native();
  point_config_at(git_dir.get(), git_path, hooks_dir);
  check_git_takes_hooks_from(context.checkout, hooks_dir);
}

} // namespace

std::string hook_interpreter() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path == nullptr ? std::string_view() : std::string_view(path);
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // A relative directory is the assistant's to fill: the hook runs in the
    // work checkout.
    if (dir.empty() || dir.front() != '/') continue;
    const fs::path candidate = fs::path(dir) / "python3";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate.native();
  }
  return "python3";
}

void lay_guard(const RunContext& context) {
  try {
    lay_guard_files(context);
  } catch (const Error& e) {
    throw Error("the guard cannot be laid — the run starts no turn without it", e);
  }
}

} // namespace ovrin::run
