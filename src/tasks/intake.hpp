#pragma once
// The intake screen: some tasks cannot be done by an unattended run however
// good the model is. A run works in a throwaway clone without the network,
// remotes, servers or this machine's environment, and it cannot wait for time
// to pass. The screen reads a task's title and body before any run is spent on
// it and says whether it must go to a person instead, and why. It is a
// heuristic: a task it holds wrongly is labelled `trusted` and let through.

#include "tasks/task.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::tasks {

// What the screen found.
enum class IntakeKind {
  nested_content, // the text names a nested checkout of the repository
  foreign_repo,   // the text names another registered repository
  human_power,    // the text asks for something only a person has
};

// "nested-content", "foreign-repo", "human-power": the word messages show.
std::string_view intake_kind_name(IntakeKind kind);

// Why a task goes to a person.
struct IntakeHold {
  std::string message;
  IntakeKind kind;

  bool operator==(const IntakeHold&) const = default;
};

// Nothing when the task may run, else the first hold found: a nested checkout
// (in `nested` order), another repository of `registered` (in the order
// given), then the human-only phrases, whose reasons are all named. A task
// labelled `trusted` (ASCII case ignored) is never held. `repo` is the task's
// own repository; `root` is the registry's checkouts root as configured (a
// path under it names another repository: "{root}/{name}", or its last
// component, "{last}/{name}/"); `nested` is its stanza's `content` list as
// written.
std::optional<IntakeHold> intake_screen(const Task& task, std::string_view repo,
                                        std::string_view root,
                                        const std::vector<std::string>& registered,
                                        const std::vector<std::string>& nested);

// Whether `phrase` occurs in `text` with both ends clear of letters and
// digits (Unicode Alphabetic or Numeric), so "deploy the" is not found in
// "redeploy them". An end is clear when the phrase's own character there is
// not a letter or digit, at the edge of the text, or next to a character that
// is neither.
bool phrase_at_word_boundary(std::string_view text, std::string_view phrase);

} // namespace ovrin::tasks
