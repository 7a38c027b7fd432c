#include "run/gate/final_gate.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/secret_values.hpp"
#include "base/text.hpp"
#include "git/clean_checkout.hpp"
#include "run/gate/gate_sandbox.hpp"

#include <exception>
#include <fmt/format.h>
#include <system_error>

namespace ovrin::run {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kShortCommitChars = 12;

// Where the work checkout reads objects from: its own store and what ovrin
// wrote into its alternates file (never what the file holds now).
std::vector<fs::path> work_object_dirs(const RunContext& context) {
  std::vector<fs::path> dirs{context.checkout / ".git" / "objects"};
  if (!context.pin) return dirs;
  for (const git::OwnGitFile& own : context.pin->own_files)
    if (own.relative == fs::path("objects") / "info" / "alternates")
      for (const std::string_view line : text::split_lines(own.text))
        if (!text::trim(line).empty()) dirs.emplace_back(std::string(text::trim(line)));
  return dirs;
}

// The sibling copies beside the clean checkout as they are beside the work
// checkout, so a gate that reads `../<sibling>` finds it there too.
void link_siblings(const RunContext& context, const fs::path& dir) {
  for (const fs::path& sibling : context.sibling_copies)
    fs::create_directory_symlink(sibling, dir / sibling.filename());
}

// The clean checkout's directory, removed whatever the gate left in it once
// the gate is over; a symbolic link put in its place is removed itself,
// never followed.
struct GateDirectory {
  fs::path path;
  GateDirectory() = default;
  GateDirectory(const GateDirectory&) = delete;
  GateDirectory& operator=(const GateDirectory&) = delete;
  ~GateDirectory() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

} // namespace

std::optional<std::string> commit_to_publish(const RunContext& context) {
  if (!context.run_tip.empty()) return context.run_tip;
  return context.base;
}

GateResult gate_commit(const RunContext& context, const std::string& commit, std::stop_token stop) {
  const RunSpec& spec = context.spec;
  // A blank gate passes anywhere: no checkout is made for it.
  if (text::trim(spec.gate).empty())
    return run_gate_command(spec.gate, context.checkout, spec.gate_timeout_secs, nullptr);
  GateDirectory dir;
  fs::path checkout;
  try {
    // Made exclusively under a name nobody could have planted beforehand.
    dir.path = files::make_private_directory(context.run_dir, ".gated-");
    checkout = dir.path / context.repo;
    link_siblings(context, dir.path);
    git::create_clean_checkout(checkout, work_object_dirs(context), context.record.branch, commit);
  } catch (...) {
    const std::string why = describe_failure(std::current_exception());
    return {false, gate_not_run_output(
                       secrets::mask(fmt::format("no clean checkout of {} — {}", commit, why)))};
  }
  // Under `--sandbox` the last gate is confined as every other one is, with
  // the clean checkout as the one place it may write.
  std::optional<GateSandbox> sandbox;
  if (spec.sandbox) {
    sandbox = gate_sandbox(context);
    sandbox->checkout = checkout;
  }
  return run_gate_command(spec.gate, checkout, spec.gate_timeout_secs, spec.gate_slots.get(),
                          std::move(stop), sandbox ? &*sandbox : nullptr);
}

std::string gated_message(const std::string& commit, bool pass) {
  const std::string short_commit = commit.substr(0, kShortCommitChars);
  return pass ? fmt::format("gated {} in a clean checkout: pass", short_commit)
              : fmt::format("gated {} in a clean checkout: FAIL — the commit the run publishes "
                            "does not pass its gate",
                            short_commit);
}

} // namespace ovrin::run
