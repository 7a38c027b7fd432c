#pragma once
// The deny script's text before a run's values are filled in: the Python of
// src/run/deny_script.py, carried in the binary. Its slots are quoted
// placeholders, so the file compiles and lints as it stands:
// `"@PROTECTED_BRANCH@"` and `["@PROTECTED_ROOTS@"]` take Python literals,
// `"@PLAN_MODE@"` takes False, and `@SCRIPT_NAME@`, `@BYTECODE_NAME@`,
// `@ENTRY_NAME@` and `@SETTINGS_NAME@` (inside strings) the file names of the
// script, its bytecode, the hook's entry and the run's settings.
// `guard.hpp` fills them.

#include <string_view>

namespace ovrin::run {

std::string_view deny_script_template();

} // namespace ovrin::run
