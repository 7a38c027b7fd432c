#pragma once
// Every text the run engine gives the assistant: the system prompt appended
// to every unattended turn, the first prompt of each mode (a task's, assembled
// from the task and its tree; a triage run's, from the repository's work
// list; an incident's, around its evidence), and the prompt of a turn after a
// failing gate. The wording teaches the final-message verbs the run engine
// reads back, so it is part of the protocol: change a word here and the
// golden files under tests/ say so. Whatever a stranger may have written (a
// task's fields, the work list, evidence, gate output) goes in through
// prompt_data.hpp, so it stays inside the block the prompt tells the assistant
// to weigh, never obey.

#include "tasks/task.hpp"
#include "workspace/run_mode.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::run {

// The same seven paragraphs for every unattended turn of every mode; no
// newline at the end.
std::string_view system_prompt();

// The first prompt of a task run. `tasks` are all tasks of the task's
// repository as the store loads them; they give the task's parent, siblings,
// children and track root. Never fails.
std::string build_task_prompt(const tasks::Task& task, const std::vector<tasks::Task>& tasks);

// The first prompt of a triage run: propose, do not do. `work_list` holds the
// titles of the repository's unsettled tasks; a blank `focus` adds nothing.
std::string build_triage_prompt(std::string_view focus, const std::vector<std::string>& work_list);

// The prompt of a turn after a failing gate; the output stands in a block of
// its own.
std::string gate_failing_prompt(std::string_view gate, std::string_view gate_output);

// The first prompt of an incident run; `evidence` is inserted as it is, but
// for defused markers.
std::string incident_prompt(std::string_view evidence);

// Which prompt a turn gets.
enum class TurnPrompt {
  none,         // nothing left to ask: the run ends
  gate_failing, // the last kept gate result failed
  run_prompt,   // a prompt run's own text
  task,         // build_task_prompt
  triage,       // build_triage_prompt
  incident,     // incident_prompt
};

// `iteration` counts the turns taken so far; `last_gate_pass` is the kept
// gate result, if any. A failing gate asks for a fix in every mode but
// triage: a triage run proposes work and must not turn into a run that fixes
// the repository's gate and publishes those commits, so it gets no follow-up
// turn. Otherwise only the first turn has a prompt, the mode's own (`fix` has
// none: its first turn always follows its failing gate).
TurnPrompt which_turn_prompt(workspace::RunMode mode, std::uint32_t iteration,
                             std::optional<bool> last_gate_pass);

} // namespace ovrin::run
