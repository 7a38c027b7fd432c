#pragma once
// The command-line grammar of ovrin: every command, argument, default and help
// text, read into a `Cli`. Parsing never prints and never exits, so the caller
// (the program entry) decides what reaches the terminal and tests can run it
// in-process.

#include "cli/commands.hpp"

#include <optional>
#include <string>
#include <vector>

namespace ovrin::cli {

// What one parse produced: either a command, or text to print and the status
// to exit with.
struct ParseOutcome {
  std::optional<Cli> cli; // set when a command was parsed
  int exit_status = 0;    // when `cli` is empty: 0 for help or version, 2 for a usage error
  std::string out;        // for standard output: help or version text
  std::string err;        // for standard error: a usage error, or help shown as one
};

// Parses a whole command line; `args[0]` is the program name and is ignored
// (the program always calls itself `ovrin`).
// Only the parsers of the command the line names are built, when it names
// one; what it gives is always what `parse_cli_with_every_command` gives.
ParseOutcome parse_cli(const std::vector<std::string>& args);

// The same parse with the parser of every command built, whatever the line
// names: the reference `parse_cli` is held to.
ParseOutcome parse_cli_with_every_command(const std::vector<std::string>& args);

} // namespace ovrin::cli
