#pragma once
// Running the built `ovrin` (and small shell pipelines around it) against a
// scratch home, for the end-to-end tests.

#include "support/temp_dir.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ovrin::testing {

struct CommandResult {
  int status = -1; // exit code, or 128 + signal when killed
  std::string out;
  std::string err;
};

// A scratch directory with a home for ovrin (`<dir>/h`, not yet created) and
// a separate HOME (`<dir>/home`), so nothing touches the real ones.
class Scratch {
public:
  Scratch();
  // Its directory under `base` rather than TMPDIR or /tmp.
  explicit Scratch(const std::filesystem::path& base);
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path home() const { return dir_.path() / "h"; }
  std::filesystem::path user_home() const { return dir_.path() / "home"; }

  // Environment changes every command gets: OVRIN_HOME, HOME, no NO_COLOR
  // and no OVRIN_LOG, plus `extra`.
  std::vector<std::pair<std::string, std::string>>
  env(std::vector<std::pair<std::string, std::string>> extra = {}) const;

  CommandResult ovrin(const std::vector<std::string>& args, const std::string& input = "",
                      std::vector<std::pair<std::string, std::string>> extra_env = {}) const;

  // Runs `script` with bash; "$OVRIN" names the binary and "$SCRATCH" the
  // scratch directory.
  CommandResult shell(const std::string& script,
                      std::vector<std::pair<std::string, std::string>> extra_env = {}) const;

  // Writes `repos.toml` (and the home directory) with the given text.
  void write_registry(const std::string& text) const;
  void write_operator(const std::string& text) const;

private:
  TempDir dir_;
};

// Runs a program to completion in `cwd`, failing the test when it fails.
std::string run_ok(const std::vector<std::string>& argv, const std::filesystem::path& cwd);

// `git init` at `path` (created), with an `origin` when `origin_url` is set;
// run as the fixtures run git, blind to the machine's own git configuration.
void make_git_repo(const std::filesystem::path& path,
                   const std::optional<std::string>& origin_url = std::nullopt);

} // namespace ovrin::testing
