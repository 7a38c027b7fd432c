#include "run/guard/guard_files.hpp"

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "git/local_config.hpp"
#include "git/work_checkout.hpp"
#include "run/child_env.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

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

// A copy inside the run's directory (the work checkout, a sibling's), each
// component below the run's directory opened without following a link.
fd::UniqueFd open_copy(int run_dir, const RunContext& context, const fs::path& copy,
                       std::string_view what) {
  const fs::path relative = copy.lexically_relative(context.run_dir);
  if (relative.empty() || *relative.begin() == "..")
    throw Error(fmt::format("{} {} is not inside the run's directory {}", what, shown(copy),
                            shown(context.run_dir)));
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
  fd::UniqueFd hooks = open_directory(git_dir, "hooks", path);
  // A directory older than the checkout's own git directory is not one ovrin
  // made for it: another moved in under the name (the person's own hooks,
  // by a racing process) is never written into.
  if (!fd::born_no_earlier(hooks.get(), git_dir))
    throw Error(fmt::format("{} was put there by another process", shown(path)));
  return hooks;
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

using ConfigSettings = std::vector<std::pair<std::string_view, std::string_view>>;

// The copy's own configuration file with `settings` set over whatever the
// assistant may have set there. The file keeps its permission bits; one
// that is a link is refused.
void lay_config(int git_dir, const fs::path& git_path, const ConfigSettings& settings) {
  const fs::path path = git_path / "config";
  std::string original;
  mode_t mode = kReadable;
  try {
    original = read_back(git_dir, "config", path, mode);
  } catch (const Error& e) {
    // git takes a missing configuration file for an empty one.
    if (e.os_code() != ENOENT) throw;
  }
  std::string edited = original;
  for (const auto& [key, value] : settings)
    edited = git::config_text_with(edited, path, key, value);
  if (edited != original) lay_file(git_dir, "config", edited, mode | 0600, path);
}

// `origin`'s push URL put back to one that reaches no repository.
const ConfigSettings kUnpushableOrigin = {{git::origin_push_url_key, git::unpushable_origin}};

// A question put to `git` in a copy the way the assistant runs it, its
// answer not yet read: no child when there is no git program to ask.
struct GitQuestion {
  std::string_view question;
  std::optional<process::Child> child;
};

// Whether no git could run where the assistant runs it: PATH is set, names
// only absolute directories, and none holds a git. A git that did not start
// (its interpreter missing, or the copy's name taken away at that moment)
// does not make it so; nor does a PATH entry that is no absolute directory,
// where the assistant's shell may find a git not looked for here, or no PATH
// at all, where a spawn looks in the system's directories.
bool no_git_to_ask() {
  return std::getenv("PATH") != nullptr && !env::path_has_relative_entry() &&
         env::executables_on_path("git").empty();
}

// Starts `git` with `args` in `copy`, to ask it `question`.
GitQuestion ask_git(const fs::path& copy, std::vector<std::string> args,
                    std::string_view question) {
  process::SpawnOptions options;
  options.argv = {"git"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = copy;
  options.env_remove = run_child_env_remove();
  try {
    return {question, process::Child::spawn(options)};
  } catch (const Error& e) {
    // No git at all runs no hook and pushes nowhere; any other failure to
    // start one answers nothing, and the check fails.
    if (e.os_code() == ENOENT && no_git_to_ask()) return {question, std::nullopt};
    throw Error(fmt::format("asking git {}", question), e);
  }
}

// git's answer to `asked`; nullopt when there was no git program to ask.
std::optional<process::Output> answer_of(GitQuestion asked) {
  if (!asked.child) return std::nullopt;
  process::Output output;
  try {
    output = process::finish(std::move(*asked.child), "", kGitAnswerTimeout);
  } catch (const Error& e) {
    throw Error(fmt::format("asking git {}", asked.question), e);
  }
  if (output.timed_out)
    throw Error(fmt::format("asking git {}: no answer within {}s", asked.question,
                            kGitAnswerTimeout.count()));
  return output;
}

GitQuestion ask_where_origin_pushes(const fs::path& copy) {
  return ask_git(copy, {"remote", "get-url", "--push", "--all", "origin"}, "where `origin` pushes");
}

// Asks git, in the copy as the assistant runs it, where `git push origin`
// goes: the push URL laid there is only one way to say it, and a rewriting
// rule (`url.<base>.insteadOf`), an include or a worktree's own
// configuration would lead every later push back home. Nothing but the
// unpushable URL will do.
void check_git_pushes_nowhere(const fs::path& copy, GitQuestion asked) {
  const std::optional<process::Output> output = answer_of(std::move(asked));
  if (!output) return;
  std::vector<std::string> found;
  for (const std::string_view line : text::split_lines(output->out))
    if (!line.empty()) found.emplace_back(line);
  if (output->status.success() &&
      found == std::vector<std::string>{std::string(git::unpushable_origin)})
    return;
  throw Error(fmt::format("git in {} would push `origin` to {} — no copy of the run may push "
                          "where it came from",
                          shown(copy),
                          found.empty() ? std::string("somewhere it does not name")
                                        : "`" + text::join(found, "`, `") + "`"));
}

// A sibling's copy laid like the work checkout's `origin`: whatever a turn
// did to it, the next one cannot push back into the sibling's own
// repository through it. A copy or `.git` the assistant removed has nothing
// left to lay; one that is now a link is refused, never written through.
void lay_sibling_copy(int run_dir, const RunContext& context, const fs::path& copy) {
  fd::UniqueFd top;
  fd::UniqueFd git_dir;
  try {
    top = open_copy(run_dir, context, copy, "the sibling's copy");
    git_dir = open_directory(top.get(), ".git", copy / ".git");
  } catch (const Error& e) {
    if (e.os_code() == ENOENT) return;
    throw;
  }
  lay_config(git_dir.get(), copy / ".git", kUnpushableOrigin);
  check_git_pushes_nowhere(copy, ask_where_origin_pushes(copy));
}

// Asks git, run in the checkout the way the assistant runs it, where it takes
// its hooks from: it alone follows every way of setting them (an include, a
// worktree's own configuration, a `commondir`) exactly as the assistant's
// commits will. Without a git program there is no hook to run.
void check_git_takes_hooks_from(const std::string& hooks, GitQuestion asked) {
  const std::optional<process::Output> output = answer_of(std::move(asked));
  if (!output) return;
  std::string found = output->out;
  if (!found.empty() && found.back() == '\n') found.pop_back();
  if (output->status.success() && found == hooks) return;
  throw Error(fmt::format("git in the work checkout takes its hooks from {}, not from {} — the "
                          "assistant's commits would go without the run's trailers",
                          found.empty() ? std::string("elsewhere") : "`" + found + "`", hooks));
}

git::FileIdentity identity_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw os_error(errno);
  return {st.st_dev, st.st_ino};
}

// The checkout and `.git` found at their names must be the ones ovrin made
// and pinned: another directory moved in under the name (the person's own
// repository, say) gets none of the guard's writes.
void check_pinned(const git::CheckoutPin& pin, int checkout, int git_dir) {
  if (identity_of(checkout) != pin.identities.top)
    throw Error("the work checkout is another directory than the one ovrin made");
  if (identity_of(git_dir) != pin.identities.git_dir)
    throw Error("the work checkout's `.git` is another directory than the one ovrin made");
}

void lay_guard_files(const RunContext& context) {
  const GuardFiles& guard = context.guard;
  const fd::UniqueFd run_dir = open_directory(AT_FDCWD, context.run_dir, context.run_dir);
  lay_file(run_dir.get(), std::string(deny_script_name), guard.deny_script, kExecutable,
           context.run_dir / std::string(deny_script_name));
  if (!guard.deny_bytecode.empty()) {
    lay_file(run_dir.get(), std::string(deny_bytecode_name), guard.deny_bytecode, kReadable,
             context.run_dir / std::string(deny_bytecode_name));
    lay_file(run_dir.get(), std::string(hook_entry_name), guard.hook_entry, kReadable,
             context.run_dir / std::string(hook_entry_name));
  }
  lay_file(run_dir.get(), std::string(settings_file_name), guard.settings, kReadable,
           guard_settings_path(context.run_dir));

  const fd::UniqueFd checkout =
      open_copy(run_dir.get(), context, context.checkout, "the work checkout");
  const fs::path git_path = context.checkout / ".git";
  const fd::UniqueFd git_dir = open_directory(checkout.get(), ".git", git_path);
  if (context.pin) check_pinned(*context.pin, checkout.get(), git_dir.get());
  const fs::path hooks_path = git_path / "hooks";
  const fd::UniqueFd hooks = own_hooks_directory(git_dir.get(), hooks_path);
  lay_file(hooks.get(), "commit-msg", guard.commit_msg_hook, kExecutable,
           hooks_path / "commit-msg");

  // git takes a `core.hooksPath` from the person's global configuration over
  // the checkout's hooks directory, and the assistant's commits would lose
  // their trailers without a word: the checkout's own setting names it.
  const std::string hooks_dir = fs::absolute(hooks_path).native();
  lay_config(git_dir.get(), git_path,
             {{"core.hooksPath", hooks_dir}, {git::origin_push_url_key, git::unpushable_origin}});
  // Both asked at once: each answer is a start of git, and the turn waits
  // for both. Read in this order, the hooks' fault is the one told first.
  GitQuestion hooks_asked = ask_git(context.checkout, {"config", "--get", "core.hooksPath"},
                                    "where it takes its hooks from");
  GitQuestion push_asked = ask_where_origin_pushes(context.checkout);
  check_git_takes_hooks_from(hooks_dir, std::move(hooks_asked));
  check_git_pushes_nowhere(context.checkout, std::move(push_asked));

  for (const fs::path& copy : context.sibling_copies)
    lay_sibling_copy(run_dir.get(), context, copy);
}

} // namespace

namespace {

// The system's own interpreters, where no PATH has to lead to them.
constexpr const char* kSystemPythons[] = {"/usr/bin/python3", "/usr/local/bin/python3"};

// A version manager's `python3` on PATH is a script that finds the real
// interpreter and starts it: every tool call would pay for that search, and
// under load the guard proof's wait with it. The interpreter names itself,
// and the directory of the standard library the hook loads. It is asked
// with the assistant's environment: a `python3` planted on PATH gets no
// token for answering. nullopt when it cannot say.
std::optional<InterpreterFacts> ask_interpreter(const fs::path& python) {
  process::SpawnOptions options;
  options.argv = {python.native(), "-I", "-S", "-c",
                  "import os, sys; print(sys.executable); print(os.path.dirname(os.__file__))"};
  options.cwd = "/";
  options.env_remove = run_child_env_remove();
  try {
    const process::Output output = process::run(options, {}, std::chrono::seconds(30));
    if (!output.status.success()) return std::nullopt;
    const std::vector<std::string_view> lines = text::split_lines(output.out);
    if (lines.size() < 2) return std::nullopt;
    const std::string executable(text::trim(lines[0]));
    struct stat st {};
    if (executable.empty() || executable.front() != '/' || ::stat(executable.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode) || ::access(executable.c_str(), X_OK) != 0)
      return std::nullopt;
    return InterpreterFacts{executable, std::string(text::trim(lines[1]))};
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Reads the script on standard input and writes its bytecode. The magic
// comes from the import machinery CPython has loaded before any code runs,
// where the hook's entry finds it again at no cost. A script that offers
// `with_patterns_compiled` (the deny script, loaded once here as a module,
// which judges nothing) gets its text back with its regular expressions
// compiled by this interpreter, and that text is compiled instead; a script
// that fails as it loads is compiled as it is, and fails where it runs.
// Every code object loses its table of line numbers, which only a traceback
// reads and the hook never prints: an eighth of the bytes the hook checks
// and loads at every call. An interpreter whose code objects have no such
// table to replace keeps them whole.
constexpr std::string_view compile_program =
    "import marshal, sys\n"
    "from _frozen_importlib_external import MAGIC_NUMBER\n"
    "text = sys.stdin.buffer.read()\n"
    "code = compile(text, sys.argv[1], 'exec', dont_inherit=True)\n"
    "try:\n"
    "    names = {'__name__': 'compiling', '__builtins__': __builtins__}\n"
    "    exec(code, names)\n"
    "    text = names['with_patterns_compiled'](text)\n"
    "    code = compile(text, sys.argv[1], 'exec', dont_inherit=True)\n"
    "except BaseException:\n"
    "    pass\n"
    "def without_lines(code):\n"
    "    consts = tuple(without_lines(c) if isinstance(c, type(code)) else c\n"
    "                   for c in code.co_consts)\n"
    "    return code.replace(co_linetable=b'', co_consts=consts)\n"
    "try:\n"
    "    code = without_lines(code)\n"
    "except Exception:\n"
    "    pass\n"
    "sys.stdout.buffer.write(MAGIC_NUMBER + marshal.dumps(code))\n";

} // namespace

bool user_can_change(const InterpreterFacts& facts) {
  const fs::path executable(facts.executable);
  const fs::path stdlib(facts.stdlib);
  // What the hook runs: the interpreter, the modules it imports, and the
  // directories whose entries decide which files those are.
  const fs::path places[] = {executable,
                             executable.parent_path(),
                             stdlib,
                             stdlib / "json",
                             stdlib / "json" / "__init__.py",
                             stdlib / "json" / "decoder.py",
                             stdlib / "re",
                             stdlib / "re" / "__init__.py",
                             stdlib / "fnmatch.py",
                             stdlib / "posixpath.py",
                             stdlib / "encodings",
                             stdlib / "encodings" / "__init__.py",
                             stdlib / "lib-dynload"};
  for (const fs::path& place : places)
    if (::access(place.c_str(), W_OK) == 0) return true;
  return false;
}

HookInterpreter
choose_hook_interpreter(const std::vector<fs::path>& on_path, const std::vector<fs::path>& system,
                        const std::function<std::optional<InterpreterFacts>(const fs::path&)>& ask,
                        const std::function<bool(const InterpreterFacts&)>& changeable) {
  std::optional<HookInterpreter> first;
  for (const fs::path& candidate : on_path) {
    const std::optional<InterpreterFacts> facts = ask(candidate);
    if (!facts) {
      if (!first) first = HookInterpreter{candidate.native(), true};
      continue;
    }
    if (!changeable(*facts)) return HookInterpreter{facts->executable, false};
    if (!first) first = HookInterpreter{facts->executable, true};
  }
  for (const fs::path& candidate : system)
    if (const std::optional<InterpreterFacts> facts = ask(candidate); facts && !changeable(*facts))
      return HookInterpreter{facts->executable, false};
  return first.value_or(HookInterpreter{"python3", true});
}

HookInterpreter choose_hook_interpreter() {
  std::vector<fs::path> system;
  for (const char* path : kSystemPythons)
    if (::access(path, X_OK) == 0) system.emplace_back(path);
  // Only absolute directories of PATH: the hook runs in the work checkout.
  return choose_hook_interpreter(env::executables_on_path("python3"), system, ask_interpreter,
                                 user_can_change);
}

std::string changeable_interpreter_warning(std::string_view interpreter) {
  return fmt::format("⚠ the guard runs under {}, which your user can change (an interpreter under "
                     "the home, or ovrin running as root) — the guard is then only as strong as "
                     "that interpreter; only `--sandbox` closes it",
                     interpreter);
}

std::string hook_interpreter() {
  return choose_hook_interpreter().path;
}

std::string compile_deny_script(std::string_view interpreter, std::string_view script,
                                const fs::path& path) {
  process::SpawnOptions options;
  // Without the column of each instruction (Python 3.11 on), which only a
  // traceback would show and the hook never prints: a smaller file for the
  // hook to check and load at every call.
  options.argv = {
      std::string(interpreter),     "-I",         "-S", "-B", "-X", "no_debug_ranges", "-c",
      std::string(compile_program), path.native()};
  options.cwd = "/";
  options.env_remove = run_child_env_remove();
  options.in = process::Stdio::Pipe;
  try {
    const process::Output output = process::run(options, script, std::chrono::seconds(60));
    if (!output.status.success() || output.timed_out) return {};
    return output.out;
  } catch (const Error&) {
    return {};
  }
}

void lay_guard(const RunContext& context) {
  try {
    lay_guard_files(context);
  } catch (const Error& e) {
    throw Error("the guard cannot be laid — the run starts no turn without it", e);
  }
}

} // namespace ovrin::run
