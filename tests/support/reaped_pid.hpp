#pragma once

namespace ovrin::testing {

// The pid of a child this test started and has reaped: no process has it now
// (short of the system handing it out again at once). The tests that need a
// dead owner use it; none ever signals it.
long long reaped_pid();

} // namespace ovrin::testing
