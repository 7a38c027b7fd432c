#include "run/gate/gate.hpp"

#include "base/error.hpp"
#include "base/process.hpp"
#include "base/secret_values.hpp"
#include "base/text.hpp"
#include "git/default_branch.hpp"
#include "git/repository.hpp"
#include "git/revisions.hpp"
#include "run/child_env.hpp"
#include "run/gate/gate_sandbox.hpp"
#include "run/run_context.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <fmt/format.h>
#include <optional>
#include <utility>

namespace ovrin::run {

namespace fs = std::filesystem;

namespace {

// What is kept of each of the gate's streams while it runs: far more than
// the characters a result keeps, so the result is the same as from the whole
// output unless a stream ends in this much white space, and a gate printing
// without end cannot fill memory.
constexpr std::size_t stream_tail_bytes = 1 << 20;

// A timeout no run lives to see; bounds the arithmetic below.
constexpr std::uint64_t longest_timeout_secs = 100ull * 365 * 24 * 60 * 60;

} // namespace

std::string gate_not_run_output(std::string_view reason) {
  return fmt::format("the gate could not be run: {}", reason);
}

std::string gate_killed_output(std::uint64_t secs) {
  return fmt::format("the gate was killed after {}s — it must stay cheap", secs);
}

std::string infer_gate_at(const fs::path& checkout) {
  try {
    // The branch's own ref, so a tag that happens to share its name is not
    // read instead.
    const git::Repository repo =
        git::run_git_operation([&] { return git::open_repository(checkout); });
    const std::string revision = "refs/heads/" + git::default_branch(checkout, *repo);
    const auto committed = [&](const char* name) {
      return git::has_file_at(*repo, revision, name);
    };
    if (committed("pyproject.toml"))
      return committed("uv.lock") ? "uv run --frozen pytest -q" : "python3 -m pytest -q";
    if (committed("Cargo.toml")) return "cargo test --workspace";
    if (committed("go.mod")) return "go test ./...";
    if (committed("package.json")) return "npm test";
  } catch (const std::exception&) {
    // Cannot tell: no gate, which the loop refuses with its own message.
  }
  return "";
}

std::string infer_gate(const workspace::Workspace& workspace, std::string_view repo) {
  fs::path checkout;
  try {
    checkout = workspace::repo_checkout(workspace, repo);
  } catch (const std::exception&) {
    return "";
  }
  return infer_gate_at(checkout);
}

std::string last_chars(std::string_view text) {
  // Every character takes at least one byte.
  if (text.size() <= gate_output_chars) return std::string(text);
  const std::size_t total = text::char_count(text);
  if (total <= gate_output_chars) return std::string(text);
  std::size_t at = 0;
  for (std::size_t skip = total - gate_output_chars; skip > 0; --skip)
    at += text::decode_at(text, at).length;
  return std::string(text.substr(at));
}

GateResult run_gate_command(std::string_view gate, const fs::path& checkout,
                            std::uint64_t timeout_secs, Semaphore* slots, std::stop_token stop,
                            const GateSandbox* sandbox) {
  const std::string_view command = text::trim(gate);
  if (command.empty()) return {true, std::string(no_gate_output)};

  SemaphoreSlot slot;
  if (slots != nullptr) {
    if (!slots->acquire(stop)) return {false, std::string(gate_stopped_output)};
    slot = SemaphoreSlot(*slots);
  }

  const std::uint64_t secs = std::max(timeout_secs, least_gate_timeout_secs);
  process::SpawnOptions options;
  options.argv = {"/bin/sh", "-c", std::string(command)};
  options.cwd = checkout;
  options.env_remove = gate_env_remove();
  options.in = process::Stdio::Null;
  options.out = process::Stdio::Pipe;
  options.err = process::Stdio::Pipe;
  if (sandbox != nullptr) {
    // Never unconfined: without the program there is no gate.
    if (sandbox->program.empty())
      return {false, gate_not_run_output(gate_sandbox_unavailable(confining_program_missing))};
    options.argv = confined_argv(*sandbox, options.argv);
    options.env_set = {{"TMPDIR", std::string(confined_tmpdir)}};
  }
  // The gate runs what the assistant wrote: what it leaves running must not
  // go on changing the checkout once the gate is over.
  options.end_descendants = true;

  std::optional<process::Child> child;
  try {
    child.emplace(process::Child::spawn(options));
  } catch (const Error& e) {
    return {false, gate_not_run_output(secrets::mask(e.render()))};
  }
  process::Output output;
  try {
    // The deadline starts inside `finish`, right after the spawn above.
    output = process::finish(std::move(*child), {},
                             std::chrono::seconds(std::min(secs, longest_timeout_secs)),
                             std::move(stop), stream_tail_bytes);
  } catch (const Error& e) {
    return {false, gate_not_run_output(secrets::mask(e.render()))};
  }
  if (!output.descendants_ended)
    throw Error("the gate's keeper could not end everything the gate started — "
                "something may still be writing in the work checkout, so nothing is published");
  if (output.stopped) return {false, std::string(gate_stopped_output)};
  if (output.timed_out) return {false, gate_killed_output(secs)};

  // What the gate printed goes into the next prompt, the run log and the
  // record: a secret value in it is masked there, before the cut, so the cut
  // never leaves the end of one. A stream kept only in part may begin inside
  // a value, which trimming what follows it can bring into the result.
  const auto masked = [](const std::string& stream) {
    std::string text = text::decode_lossy(stream);
    if (stream.size() >= stream_tail_bytes)
      secrets::mask_cut_in_place(text, secrets::CutEnd::start);
    return text;
  };
  std::string joined = masked(output.out) + "\n" + masked(output.err);
  secrets::mask_in_place(joined);
  return {output.status.success(), last_chars(text::trim(joined))};
}

GateResult run_gate(const RunContext& context, std::stop_token stop) {
  std::optional<GateSandbox> sandbox;
  if (context.spec.sandbox) sandbox = gate_sandbox(context);
  return run_gate_command(context.spec.gate, context.checkout, context.spec.gate_timeout_secs,
                          context.spec.gate_slots.get(), std::move(stop),
                          sandbox ? &*sandbox : nullptr);
}

} // namespace ovrin::run
