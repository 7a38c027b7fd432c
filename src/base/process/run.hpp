#pragma once

#include "base/process/child.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace ovrin::process {

// `run` keeping the whole of each output.
inline constexpr std::size_t keep_all_output = static_cast<std::size_t>(-1);

// What `run` collected.
struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;
  // A stop was requested while the child ran, and its group was killed.
  bool stopped = false;
  // For a child spawned with `end_descendants`: see `Child::descendants_ended`.
  bool descendants_ended = false;
};

// When `run` and `finish` are done with a child. By default they wait until
// its outputs close, so everything it started that writes there is heard to
// the end. A program that may leave a helper of its own holding those pipes
// (a credential cache, an update check) is instead done once it has exited:
// what it wrote is then already in the pipes and is taken without waiting
// for an end of file the helper could hold back for as long as it lives.
// A child spawned with `end_descendants` is always done once its program has
// exited: whatever else holds the pipes is what the keeper is there to end.
enum class Until { outputs_close, child_exits };

// Runs a child to completion. `input` is fed to standard input when that is
// piped (ignored otherwise), written while both outputs are read so a child
// that writes a lot before reading can never deadlock with us; a child that
// stops reading early is not an error, its status tells. With a timeout the
// process group is killed at the deadline, output written until then is
// kept, and `timed_out` is set. Without one, it waits until the child and
// everything holding its output streams are done. A stop requested on `stop`
// ends it the way a timeout does (the group killed, earlier output kept) but
// sets `stopped`; a stop requested before the call kills the child at once.
// `keep_last` bounds what is kept of each output to its last bytes (at least
// that many, less than twice as many), for a child whose output only matters
// at its end and could otherwise fill memory; the first byte kept may fall
// inside a character. `until` says when the child is done (see `Until`).
Output run(const SpawnOptions& options, std::string_view input = {},
           std::optional<std::chrono::milliseconds> timeout = {}, std::stop_token stop = {},
           std::size_t keep_last = keep_all_output, Until until = Until::outputs_close);

// The second half of `run`, for a caller that must tell a child that could
// not start from one that failed while running.
Output finish(Child child, std::string_view input = {},
              std::optional<std::chrono::milliseconds> timeout = {}, std::stop_token stop = {},
              std::size_t keep_last = keep_all_output, Until until = Until::outputs_close);

} // namespace ovrin::process
