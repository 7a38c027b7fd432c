#pragma once
// Loopback addresses for tests of network failures.

namespace ovrin::testing {

// A loopback TCP port that nothing listens on: bound, then closed, so a
// connection to it is refused at once.
int closed_loopback_port();

} // namespace ovrin::testing
