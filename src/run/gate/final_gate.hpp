#pragma once
// The gate's last word on a run: a pass is the gate's verdict on exactly the
// commit the run publishes. The gates between turns run in the work checkout,
// which holds more than any commit (files its ignore rules keep out, a nested
// repository's files behind a gitlink) and may lose or gain changes after
// them (the last sweep takes what a passing gate itself rewrote). So before
// a run that passed delivers its branch, the gate runs once more in a clean
// checkout of the commit that will be published, made beside the work
// checkout from its objects and removed afterwards.

#include "run/gate/gate.hpp"
#include "run/run_context.hpp"

#include <optional>
#include <stop_token>
#include <string>

namespace ovrin::run {

// The commit the run would publish now: the run branch's tip as last settled,
// or the run's base when nothing was settled. Nothing without a base.
std::optional<std::string> commit_to_publish(const RunContext& context);

// Runs the run's gate (its timeout, its slots) in a clean checkout of
// `commit` made under `context.run_dir` from the work checkout's objects
// (`git::create_clean_checkout`) with the run's sibling copies linked beside
// it, all removed once the gate is over. A checkout that cannot be made is
// a failing result that says why; fails only as `run_gate_command` does.
GateResult gate_commit(const RunContext& context, const std::string& commit,
                       std::stop_token stop = {});

// "gated {12 digits of commit} in a clean checkout: pass" or
// "… : FAIL — the commit the run publishes does not pass its gate".
std::string gated_message(const std::string& commit, bool pass);

} // namespace ovrin::run
