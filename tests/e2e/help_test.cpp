// Every command's `--help`, walked from the root's list of commands: what a
// person reads there says what the command does now.

#include "base/text.hpp"
#include "support/ovrin_runner.hpp"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace ovrin::testing {
namespace {

// One entry of a help section ("Positionals:", "Options:", "Subcommands:"):
// its name column and its description, which the layout puts on the same
// line or, after a long name, indented on the next.
struct Entry {
  std::string name;
  std::string description;
};

bool is_section_heading(std::string_view line) {
  return !line.empty() && line[0] != ' ' && line.back() == ':';
}

std::vector<Entry> entries(const std::string& help) {
  std::vector<Entry> found;
  const std::vector<std::string_view> lines = text::split_lines(help);
  bool in_section = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (is_section_heading(line)) {
      in_section = line == "Positionals:" || line == "Options:" || line == "Subcommands:";
      continue;
    }
    if (!in_section || line.size() < 3 || line.substr(0, 2) != "  " || line[2] == ' ') continue;
    // Descriptions start at column 30; a name that reaches it puts its
    // description on the next line, indented that far.
    constexpr std::size_t column = 30;
    Entry entry;
    if (line.size() > column && line[column - 1] == ' ') {
      entry.name = text::trim(line.substr(2, column - 2));
      entry.description = text::trim(line.substr(column));
    } else {
      entry.name = text::trim(line.substr(2));
      if (i + 1 < lines.size() && lines[i + 1].starts_with(std::string(column, ' ')))
        entry.description = text::trim(lines[i + 1]);
    }
    found.push_back(std::move(entry));
  }
  return found;
}

// The help of every command and `task` subcommand, by its command line.
std::map<std::string, std::string> every_help(const Scratch& s) {
  std::map<std::string, std::string> helps;
  const auto walk = [&](const std::vector<std::string>& prefix, const auto& self) -> void {
    std::vector<std::string> args = prefix;
    args.emplace_back("--help");
    const CommandResult r = s.ovrin(args);
    EXPECT_EQ(r.status, 0) << text::join(args, " ") << r.err;
    helps[text::join(prefix, " ")] = r.out;
    bool listing = false;
    for (const std::string_view line : text::split_lines(r.out)) {
      if (is_section_heading(line)) listing = line == "Subcommands:";
      if (!listing || !line.starts_with("  ")) continue;
      const std::string name(line.substr(2, line.find(' ', 2) - 2));
      if (name == "help") continue;
      std::vector<std::string> deeper = prefix;
      deeper.push_back(name);
      self(deeper, self);
    }
  };
  walk({}, walk);
  return helps;
}

TEST(Help, EveryArgumentOfEveryCommandIsDescribed) {
  Scratch s;
  const std::map<std::string, std::string> helps = every_help(s);
  // The root, its 23 commands and the 11 of `task`.
  EXPECT_EQ(helps.size(), 1u + 23u + 11u);
  for (const auto& [command, help] : helps) {
    const std::vector<Entry> listed = entries(help);
    EXPECT_FALSE(listed.empty()) << command;
    for (const Entry& entry : listed)
      EXPECT_FALSE(entry.description.empty())
          << "`ovrin " << command << " --help`: " << entry.name << " has no description";
  }
}

// Texts written for the older layout, where runs pushed into a bare origin
// per repository and tasks were committed on the default branch: none of it
// is what the commands do now.
TEST(Help, NoHelpDescribesWhatTheCommandsNoLongerDo) {
  Scratch s;
  const std::map<std::string, std::string> helps = every_help(s);
  // `adopt` is the one command that still deals in bare origins: it moves a
  // home of that layout onto checkouts.
  const struct {
    std::string command; // "" for every command
    std::string stale;
  } cases[] = {
      {"sync", "bare origin"},
      {"config", "bare origin"},
      {"", "local origin"},
      {"", "137 GB"},
      {"", "target/"},
      {"", "**"},
      {"task new", "default branch"},
      {"task edit", "default branch"},
      {"task close", "default branch"},
      {"task", "on the default branch"},
  };
  for (const auto& c : cases) {
    for (const auto& [command, help] : helps) {
      if (!c.command.empty() && command != c.command) continue;
      EXPECT_EQ(help.find(c.stale), std::string::npos)
          << "`ovrin " << command << " --help` says \"" << c.stale << "\":\n"
          << help;
    }
  }
  const struct {
    std::string command;
    std::string says;
  } now[] = {
      {"sync", "Fetch each checkout's default branch from its remote and fast-forward it"},
      {"merge", "on the default branch of your checkout"},
      {"task new", "task store"},
      {"config", "overriding its checkout's own `remote.origin.url`"},
      {"metrics", "per task kind and effort"},
  };
  for (const auto& c : now)
    EXPECT_NE(helps.at(c.command).find(c.says), std::string::npos) << helps.at(c.command);
}

} // namespace
} // namespace ovrin::testing
