#pragma once
// A scratch home for driving one run's steps by hand: the person's
// repository `app` registered under ~/src with one commit on main, the
// directory of run `run_scratch_id`, and the scenario file the stand-in
// assistant plays (tests/fakes/claude).

#include "run/ladder.hpp"
#include "run/run_context.hpp"
#include "support/git_config_scope.hpp"
#include "support/git_fixture.hpp"
#include "support/run_log.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "workspace/run_record.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace ovrin::testing {

inline constexpr std::string_view run_scratch_id = "0123456789abcdef";

struct RunScratch {
  TempDir dir;
  GitConfigScope config{dir / "no-config"};
  ScopedEnv env;
  std::filesystem::path home = dir / "home";
  std::filesystem::path repo = home / "src" / "app";
  std::filesystem::path run_dir = home / ".ovrin" / "runs" / std::string(run_scratch_id);
  std::filesystem::path checkout = run_dir / "app";
  std::filesystem::path scenario = dir / "scenario.json";
  std::string main_tip;

  RunScratch() {
    env.set("HOME", home.string()).set("OVRIN_FAKE_CLAUDE_SCENARIO", scenario.string());
    init_repo(repo);
    main_tip = commit_file(repo, "README.md", "hello\n", "first");
    std::filesystem::create_directories(run_dir);
  }

  // A run of `mode` on `app` asking `prompt` under `gate`, played by the
  // stand-in, its first `run.json` written as the run writes it before its
  // turns.
  run::RunContext context(workspace::RunMode mode, std::string prompt, std::string gate) const {
    run::RunContext c;
    c.spec.mode = mode;
    c.spec.prompt = std::move(prompt);
    c.spec.gate = std::move(gate);
    c.spec.claude_bin = stand_in_claude;
    c.repo = "app";
    c.record = workspace::new_run_record(run_scratch_id, "app", mode, c.spec.prompt, c.spec.gate,
                                         "sonnet");
    c.run_dir = run_dir;
    c.checkout = checkout;
    c.ladder = run::ladder_for_run(c.spec.ladder, "unknown", "");
    workspace::Registry registry;
    registry.root = "~/src";
    registry.repos["app"] = {};
    c.workspace = std::make_shared<const workspace::Workspace>(
        workspace::Workspace{home / ".ovrin", std::move(registry)});
    workspace::write_run_record(c.record, run_dir);
    return c;
  }
};

} // namespace ovrin::testing
