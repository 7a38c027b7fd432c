#pragma once
// What a run's log and `ovrin doctor` say of the guard's interpreter on the
// machine the tests run on: one line when the user can change it (always so
// for root, as in CI), nothing otherwise.

#include "run/guard/guard_files.hpp"

#include <optional>
#include <string>
#include <vector>

namespace ovrin::testing {

inline std::optional<std::string> interpreter_warning() {
  const run::HookInterpreter hook = run::choose_hook_interpreter();
  if (!hook.changeable) return std::nullopt;
  return run::changeable_interpreter_warning(hook.path);
}

// `ovrin doctor`'s last line about the interpreter, or nothing.
inline std::string doctor_interpreter_line() {
  const std::optional<std::string> warning = interpreter_warning();
  return warning ? *warning + "\n" : std::string();
}

// `lines` of a run's log with the warning, when there is one, where the
// preparation writes it: before line `at`.
inline std::vector<std::string> with_interpreter_warning(std::vector<std::string> lines,
                                                         std::size_t at) {
  if (const std::optional<std::string> warning = interpreter_warning())
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), *warning);
  return lines;
}

} // namespace ovrin::testing
