#pragma once
// Run ids: 16 lower-case hexadecimal digits. Anything else under `runs/` is
// not a run, and an id typed on the command line must pass this test.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovrin::workspace {

bool is_run_id(std::string_view text);

// The number a run id writes in hexadecimal, for code that keeps or orders
// many ids: the order of the numbers is the order of the ids as text.
// Nothing for text that is not a run id.
std::optional<std::uint64_t> run_id_value(std::string_view text);

// A fresh id: the nanoseconds since the epoch, raised where needed so that
// no two calls of one process (on any thread) ever get the same value, XOR
// the process id shifted left by 32, as 16 zero-padded hexadecimal digits.
// Ids of different processes differ in the pid bits. Never fails.
std::string new_run_id();

} // namespace ovrin::workspace
