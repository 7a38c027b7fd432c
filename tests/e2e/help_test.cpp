// Every command's `--help`, walked from the root's list of commands: what a
// person reads there says what the command does now.

#include "base/text.hpp"
#include "support/git_fixture.hpp"
#include "support/hand_written_task.hpp"
#include "support/ovrin_runner.hpp"
#include "support/registered_repo.hpp"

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

// A range a help gives is the range the command takes: a number outside it
// is refused with the range, never quietly moved to the nearest end.
TEST(Help, TheRangesItGivesAreTheOnesTheCommandsTake) {
  Scratch s;
  register_one_repo(s);
  ASSERT_EQ(s.ovrin({"task", "new", "r", "A task"}).status, 0);
  const std::map<std::string, std::string> helps = every_help(s);
  const struct {
    std::string command;
    std::string says;
    std::vector<std::string> outside;
    int status;
    std::string refusal;
  } cases[] = {
      {"run",
       "Stop after this many turns (1 to 100)",
       {"run", "r", "x", "--gate", "true", "--max-iterations", "0"},
       2,
       "is not a whole number from 1 to 100"},
      {"run",
       "US dollars (0.01 to 100)",
       {"run", "r", "x", "--gate", "true", "--budget", "500"},
       2,
       "is not a decimal number from 0.01 to 100"},
      {"task new",
       "1 highest … 4 lowest",
       {"task", "new", "r", "Another", "--priority", "7"},
       2,
       "is not a whole number from 1 to 4"},
      {"task edit",
       "set priority (1-4)",
       {"task", "edit", "r", "1", "--priority", "0"},
       1,
       "priority must be a number 1-4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + ": " + c.says);
    EXPECT_NE(helps.at(c.command).find(c.says), std::string::npos) << helps.at(c.command);
    const std::string before = read_text(tasks_dir(s) / "0001-a-task.md");
    const CommandResult r = s.ovrin(c.outside);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
    EXPECT_EQ(read_text(tasks_dir(s) / "0001-a-task.md"), before);
  }
}

// What `forget`, `task import`, `task tree` and `cancel` say of themselves,
// set beside what they do.
TEST(Help, WhatForgetImportTreeAndCancelSayIsWhatTheyDo) {
  Scratch s;
  // Added, not only registered: `add` is what lays the hook.
  const std::filesystem::path repo = s.dir() / "src" / "r";
  init_repo(repo);
  commit_file(repo, "a.txt", "a");
  ASSERT_EQ(s.ovrin({"add", "r", "--path", repo.string()}).status, 0);
  const std::map<std::string, std::string> helps = every_help(s);

  // `task import` copies into the home `OVRIN_HOME` names, here a scratch
  // one, not into `~/.ovrin`.
  EXPECT_NE(helps.at("task import")
                .find("`tasks/<repo>/` in the ovrin home: `$OVRIN_HOME`, "
                      "else `~/.ovrin`"),
            std::string::npos)
      << helps.at("task import");
  EXPECT_EQ(helps.at("task import").find("~/.ovrin/tasks"), std::string::npos);
  write_text(repo / "tasks" / "0001-a.md", "---\ntitle: A\n---\n");
  git(repo, {"add", "tasks"});
  git(repo, {"commit", "-q", "-m", "tasks"});
  ASSERT_EQ(s.ovrin({"task", "import", "r"}).status, 0);
  EXPECT_TRUE(std::filesystem::exists(s.home() / "tasks" / "r" / "0001-a.md"));
  EXPECT_FALSE(std::filesystem::exists(s.user_home() / ".ovrin"));

  // `--all` applies to every diagram form: without it a settled task is
  // left out of the Mermaid mindmap as well as the d2 one.
  EXPECT_NE(
      helps.at("task tree").find("Include settled (done, wontfix) tasks in the diagram forms"),
      std::string::npos);
  write_text(tasks_dir(s) / "0002-settled.md",
             hand_written_task("0002", "Settled", "done", "2026-08-02T19:00:00Z"));
  for (const char* form : {"--mermaid", "--d2"}) {
    SCOPED_TRACE(form);
    EXPECT_EQ(s.ovrin({"task", "tree", "r", form}).out.find("Settled"), std::string::npos);
    EXPECT_NE(s.ovrin({"task", "tree", "r", form, "--all"}).out.find("Settled"), std::string::npos);
  }

  // `cancel` asks a running run to stop; of a finished one it says so.
  EXPECT_NE(helps.at("cancel").find("Ask a running run to stop after its current turn"),
            std::string::npos);

  // `forget` takes its hook out of the checkout, and nothing else.
  EXPECT_NE(helps.at("forget").find("Your checkout keeps its files and branches; only ovrin's "
                                    "pre-receive hook is taken out of it"),
            std::string::npos)
      << helps.at("forget");
  EXPECT_EQ(helps.at("forget").find("left alone"), std::string::npos);
  const std::string branches = git(repo, {"for-each-ref"});
  ASSERT_TRUE(std::filesystem::exists(repo / ".git" / "hooks" / "pre-receive"));
  ASSERT_EQ(s.ovrin({"forget", "r"}).status, 0);
  EXPECT_FALSE(std::filesystem::exists(repo / ".git" / "hooks" / "pre-receive"));
  EXPECT_EQ(git(repo, {"for-each-ref"}), branches);
  EXPECT_EQ(read_text(repo / "a.txt"), "a");
}

} // namespace
} // namespace ovrin::testing
