#pragma once
// The deny script's text before a run's values are filled in: the Python of
// src/run/deny_script.py, carried in the binary. Its slots are quoted
// placeholders, so the file compiles and lints as it stands:
// `"@PROTECTED_BRANCH@"` and `["@PROTECTED_ROOTS@"]` take Python literals,
// `"@PLAN_MODE@"` takes False, and `@SCRIPT_NAME@` and `@SETTINGS_NAME@`
// (inside strings) the script's file name and the run's settings file name.
// `guard.hpp` fills them.

#include <string_view>

namespace ovrin::run {

std::string_view deny_script_template();

} // namespace ovrin::run
