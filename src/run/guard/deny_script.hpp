#pragma once
// The deny script's text before a run's values are filled in: the Python
// modules of src/run/guard/deny/, joined in a fixed order at build time and
// carried in the binary. Its slots are quoted placeholders, so the text
// compiles and lints as it stands: `"@PROTECTED_BRANCH@"` and
// `["@PROTECTED_ROOTS@"]` take Python literals, `"@PLAN_MODE@"` takes False,
// and `@SCRIPT_NAME@`, `@BYTECODE_NAME@`, `@ENTRY_NAME@` and `@SETTINGS_NAME@`
// (inside strings) the file names of the script, its bytecode, the hook's
// entry and the run's settings. `guard.hpp` fills them.

#include <string_view>

namespace ovrin::run {

std::string_view deny_script_template();

// The hook's entry before its values are filled in: src/run/guard/deny/
// entry.py without its comments but the opening ones. It imports only
// modules written in C (`hashlib` only where `_blake2` is missing; the
// frozen import machinery carries the bytecode magic), so the only work
// beyond the interpreter's own start is checking the bytecode and the deny
// script's own. `"@BYTECODE@"` and `"@DIGEST@"`
// take Python literals: the bytecode's path and the BLAKE2b of its bytes.
std::string_view hook_entry_template();

} // namespace ovrin::run
