#pragma once
// Run ids: 16 lower-case hexadecimal digits. Anything else under `runs/` is
// not a run, and an id typed on the command line must pass this test.

#include <string_view>

namespace ovrin::workspace {

bool is_run_id(std::string_view text);

} // namespace ovrin::workspace
