#pragma once
// What steers ovrin's own steps from outside a run's checkout. The assistant
// runs as the person, so it can write far more than its checkout: git's
// configuration at every level and what it includes, ssh's, ovrin's own
// `operator.toml` and `repos.toml`, the forge programs' settings, and the
// programs found by name on PATH that ovrin runs or those settings name (a
// ProxyCommand, a credential helper). Each of those decides where ovrin's
// later steps connect, which programs they run or what they send. A deny
// list cannot keep every way of writing a file out, so the run takes a
// snapshot of all of them before its first turn and compares after every
// turn and every gate (run/tripwire.hpp).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ovrin::run {

// Where a run's steering lives beyond the person's home and PATH.
struct SteeringPlaces {
  std::filesystem::path ovrin_home; // operator.toml, repos.toml
  // The registered repositories' common git directories: the run's own, or
  // every repository of a loop pass.
  std::vector<std::filesystem::path> person_git_dirs;
  // The directories ovrin starts programs by name in besides its own: the
  // person's working tree (`git` for the credential helpers) and the work
  // checkout (`git` asked about the guard). A relative PATH entry finds
  // programs there.
  std::vector<std::filesystem::path> start_dirs;
  // Programs the run fixed by their absolute paths: the assistant's.
  std::vector<std::string> programs;
};

// One watched thing as it was when looked at.
struct Watched {
  // A file's path, or "`ssh` on PATH" for a program looked up by name.
  std::string name;
  // Whether it is there at all: a missing file, a program not found.
  bool present = false;
  // A file: its bytes, or its identity once the snapshot has kept as much
  // as it keeps (or it is larger than any configuration file), or why it
  // could not be read; a program: the file it resolves to and that file's
  // identity (device, inode, size, modification and status-change times: a
  // rewrite moves the status-change time, which only the kernel sets).
  std::string state;
  // The file's bytes as they were, to keep a copy of; nothing for a program,
  // a missing file, one that could not be read or one watched by identity.
  std::optional<std::string> bytes;
  bool operator==(const Watched& other) const {
    return name == other.name && present == other.present && state == other.state;
  }
};

// Everything watched, ordered by name, each name once.
using SteeringSnapshot = std::vector<Watched>;

// What steered ovrin when a loop pass began, for every run of the pass.
// Runs side by side share the person's settings: an assistant may plant
// something while another run has not yet taken its own snapshot, which
// would then take the planted settings for the person's. Compared with what
// the pass began with, the plant shows.
struct SteeringBaseline {
  SteeringPlaces places;
  SteeringSnapshot snapshot;
};

// The programs ovrin runs by name during or after a run: git (for its
// credential helpers), ssh, gh, glab and python3 (the guard hook's
// interpreter).
inline constexpr const char* steering_programs[] = {"git", "ssh", "gh", "glab", "python3"};

// The paths the ssh client reads its configuration from, starting at
// `config` (whose relative `Include`s are taken from `base`), present or
// not, followed through `Include` (globs expanded, `~` the home).
std::vector<std::filesystem::path> ssh_configuration_files(const std::filesystem::path& config,
                                                           const std::filesystem::path& base,
                                                           const std::filesystem::path& home);

// Looks at everything now. Never fails: what cannot be read is a state of
// its own.
SteeringSnapshot take_steering_snapshot(const SteeringPlaces& places);

// The first watched thing (by name) whose state differs between the two
// snapshots; a name only one of them has counts as changed. Nothing when
// they agree.
struct SteeringChange {
  Watched before; // not present when the earlier snapshot lacked it
  Watched now;
};
std::optional<SteeringChange> first_change(const SteeringSnapshot& before,
                                           const SteeringSnapshot& now);

// What changed, as lines for a log: "- {line}" for each line only the old
// state has, "+ {line}" for each only the new one has, at most `max_lines`
// in all, each cut to a readable length.
std::vector<std::string> change_lines(const SteeringChange& change, std::size_t max_lines = 40);

} // namespace ovrin::run
