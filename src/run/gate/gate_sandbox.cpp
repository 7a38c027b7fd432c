#include "run/gate/gate_sandbox.hpp"

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "run/child_env.hpp"
#include "run/sandbox_places.hpp"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <system_error>
#include <unistd.h>

namespace ovrin::run {

namespace fs = std::filesystem;

namespace {

// Long enough for a loaded machine to set up the mounts of a long list.
constexpr std::chrono::seconds proof_timeout{60};

// The most of bubblewrap's answer a message quotes.
constexpr std::size_t answer_chars = 300;

fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(fs::absolute(path), ec);
  return ec ? fs::absolute(path).lexically_normal() : real;
}

// Whether `path` is `dir` or lies below it, whole components compared.
bool is_within(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p)
    if (p == path.end() || *p != *d) return false;
  return true;
}

// The first line of what bubblewrap printed, trimmed and cut; else how it
// ended.
std::string answer_of(const process::Output& output) {
  const std::string said = text::decode_lossy(output.err);
  for (const auto line : text::split_lines(said)) {
    const std::string_view trimmed = text::trim(line);
    if (!trimmed.empty()) return std::string(text::cut_chars(trimmed, answer_chars));
  }
  return output.status.describe();
}

// The session's runtime directories that exist, each once.
std::vector<fs::path> runtime_dirs() {
  std::vector<fs::path> dirs;
  const auto add = [&](const fs::path& dir) {
    std::error_code ec;
    if (!dir.is_absolute() || !fs::is_directory(dir, ec)) return;
    const fs::path real = resolved(dir);
    if (std::find(dirs.begin(), dirs.end(), real) == dirs.end()) dirs.push_back(real);
  };
  if (const char* named = env::non_empty("XDG_RUNTIME_DIR")) add(named);
  add(fs::path("/run/user") / std::to_string(::getuid()));
  return dirs;
}

} // namespace

GateSandbox gate_sandbox(const RunContext& context) {
  const std::vector<fs::path> found = env::executables_on_path(confining_program);
  return {found.empty() ? fs::path() : found.front(), context.checkout, context.borrowed_objects,
          sandbox_protected_places(context), runtime_dirs()};
}

std::vector<std::string> confined_argv(const GateSandbox& sandbox,
                                       const std::vector<std::string>& command) {
  const fs::path tmp(confined_tmpdir);
  const fs::path checkout = resolved(sandbox.checkout);
  std::vector<std::string> argv = {sandbox.program.string()};
  // The machine read-only, with devices, processes and a session of its own,
  // and no capabilities even as root.
  argv.insert(argv.end(), {"--ro-bind", "/", "/", "--dev", "/dev"});
  argv.insert(argv.end(), {"--unshare-pid", "--proc", "/proc", "--new-session"});
  argv.insert(argv.end(), {"--die-with-parent", "--cap-drop", "ALL"});
  argv.insert(argv.end(), {"--tmpfs", tmp.string()});
  for (const fs::path& dir : sandbox.private_dirs)
    argv.insert(argv.end(), {"--tmpfs", dir.string()});
  std::vector<std::string> hidden_dirs;
  for (const fs::path& place : sandbox.hidden) {
    const fs::path real = resolved(place);
    // Nothing of the machine's /tmp is in the private one.
    if (is_within(real, tmp)) continue;
    std::error_code ec;
    const fs::file_status status = fs::status(real, ec);
    if (ec || !fs::exists(status)) continue; // read-only: it cannot be made either
    if (fs::is_directory(status)) {
      argv.insert(argv.end(), {"--tmpfs", real.string()});
      hidden_dirs.push_back(real.string());
    } else {
      argv.insert(argv.end(), {"--ro-bind", "/dev/null", real.string()});
    }
  }
  // After the hiding, so a checkout inside a hidden place is still there.
  argv.insert(argv.end(), {"--bind", checkout.string(), checkout.string()});
  if (!sandbox.borrowed_objects.empty()) {
    const std::string objects = resolved(sandbox.borrowed_objects).string();
    argv.insert(argv.end(), {"--ro-bind", objects, objects});
  }
  // Last: mount points for the binds above may have been made in them.
  for (const std::string& dir : hidden_dirs)
    argv.insert(argv.end(), {"--remount-ro", dir});
  argv.insert(argv.end(), {"--chdir", checkout.string(), "--"});
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

std::string gate_sandbox_unavailable(std::string_view answer) {
  return fmt::format("sandbox required but unavailable — `{}` cannot confine the gate: {} — "
                     "install bubblewrap where user namespaces are allowed, or run without "
                     "`--sandbox`",
                     confining_program, answer);
}

void prove_gate_sandbox(const GateSandbox& sandbox) {
  if (sandbox.program.empty())
    throw Error(ErrorKind::misconfigured, gate_sandbox_unavailable(confining_program_missing));
  process::SpawnOptions options;
  options.argv = confined_argv(sandbox, {"/bin/true"});
  options.cwd = sandbox.checkout;
  options.env_remove = gate_env_remove();
  options.env_set = {{"TMPDIR", std::string(confined_tmpdir)}};
  options.in = process::Stdio::Null;
  process::Output output;
  try {
    output = process::run(options, {}, proof_timeout);
  } catch (const Error& e) {
    throw Error(ErrorKind::misconfigured, gate_sandbox_unavailable(e.render()));
  }
  if (output.timed_out)
    throw Error(ErrorKind::misconfigured,
                gate_sandbox_unavailable(
                    fmt::format("it did not start within {}s", proof_timeout.count())));
  if (!output.status.success())
    throw Error(ErrorKind::misconfigured, gate_sandbox_unavailable(answer_of(output)));
}

} // namespace ovrin::run
