#pragma once
// Whether bubblewrap can run here at all, for the tests of the confined gate:
// they skip only where it cannot, and say why in its own words.

#include <optional>
#include <string>

namespace ovrin::testing {

// What `bwrap --ro-bind / / true` said when it did not succeed (or why it
// could not be started); nothing when it ran.
std::optional<std::string> bwrap_cannot_run();

} // namespace ovrin::testing
