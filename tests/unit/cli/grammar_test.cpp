#include "cli/grammar.hpp"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// The expected records below name only the fields a row is about; every other
// field keeps its initialiser, which is exactly "empty, false, none".

namespace ovrin::cli {

namespace cmd = command;
namespace tc = task_command;

namespace {

ParseOutcome parse(std::vector<std::string> args) {
  args.insert(args.begin(), "ovrin");
  return parse_cli(args);
}

std::string joined(const std::vector<std::string>& args) {
  std::string line = "ovrin";
  for (const auto& arg : args)
    line += " [" + arg + "]";
  return line;
}

// What tells the parse of `line` (without the program name) apart from the
// parse with every command's parser built: empty when nothing does.
std::string difference_from_the_whole_parse(const std::vector<std::string>& line) {
  std::vector<std::string> args = line;
  args.insert(args.begin(), "ovrin");
  const ParseOutcome focused = parse_cli(args);
  const ParseOutcome whole = parse_cli_with_every_command(args);
  std::string difference;
  if (focused.cli.has_value() != whole.cli.has_value()) {
    difference += "one reads a command, the other does not\n";
  } else if (whole.cli && !(*focused.cli == *whole.cli)) {
    difference += "the commands read differ\n";
  }
  if (focused.exit_status != whole.exit_status) {
    difference += "status " + std::to_string(focused.exit_status) + " against " +
                  std::to_string(whole.exit_status) + "\n";
  }
  if (focused.out != whole.out) difference += "out:\n" + focused.out + "against:\n" + whole.out;
  if (focused.err != whole.err) difference += "err:\n" + focused.err + "against:\n" + whole.err;
  return difference;
}

// The record of `ovrin run r` with nothing else given.
cmd::Run run_of(std::string repo) {
  return cmd::Run{.repo = std::move(repo),
                  .mode = "prompt",
                  .max_iterations = 12,
                  .budget = 5,
                  .claude_bin = "claude",
                  .turn_timeout_secs = 3600};
}

tc::New new_of(std::string repo, std::string title) {
  return tc::New{.repo = std::move(repo),
                 .title = std::move(title),
                 .kind = "chore",
                 .priority = 3,
                 .effort = "unknown",
                 .author = "human",
                 .assignee = "ovrin"};
}

template <class F> Commands with(cmd::Run run, F change) {
  change(run);
  return run;
}

template <class F> Commands with(tc::New task, F change) {
  change(task);
  return cmd::Task{task};
}

} // namespace

TEST(CliGrammar, ReadsCommandLinesIntoRecords) {
  struct Row {
    std::vector<std::string> args;
    Commands expected;
  };
  const std::vector<Row> rows = {
      // Defaults are applied by the parser.
      {{"add", "r"}, cmd::Add{.name = "r", .default_branch = "main"}},
      {{"add", "r", "--from", "https://example.com/r.git", "--path", "/src/r"},
       cmd::Add{.name = "r",
                .from = "https://example.com/r.git",
                .default_branch = "main",
                .path = "/src/r"}},
      {{"list"}, cmd::List{}},
      {{"forget", "r", "--dry-run"}, cmd::Forget{.name = "r", .dry_run = true}},
      {{"adopt"}, cmd::Adopt{.root = "~/telvarine"}},
      {{"run", "r"}, run_of("r")},
      {{"loop"}, cmd::Loop{}},
      {{"loop", "a", "--once", "--max", "3"}, cmd::Loop{.repos = {"a"}, .once = true, .max = 3}},
      {{"status", "a", "b"}, cmd::Status{.repos = {"a", "b"}}},
      {{"status"}, cmd::Status{}},
      {{"sync"}, cmd::Sync{}},
      {{"merge", "r"}, cmd::Merge{.repo = "r", .branch = "ovrin"}},
      {{"merge", "r", "skav/run-7", "--delete"},
       cmd::Merge{.repo = "r", .branch = "skav/run-7", .delete_ = true}},
      {{"merge", "r", "--force"}, cmd::Merge{.repo = "r", .branch = "ovrin", .force = true}},
      {{"plan", "r"}, cmd::Plan{.repo = "r", .assignee = "ovrin", .claude_bin = "claude"}},
      {{"triage", "r", "parser"}, cmd::Triage{.repo = "r", .focus = "parser"}},
      {{"runs"}, cmd::Runs{.limit = 20}},
      {{"runs", "--limit", "0"}, cmd::Runs{.limit = 0}},
      {{"gc"}, cmd::Gc{.keep = 5}},
      {{"log"}, cmd::Log{}},
      {{"transcript", "abc123"}, cmd::Transcript{.what = "abc123"}},
      {{"cancel", "20240101-x"}, cmd::Cancel{.id = "20240101-x"}},
      {{"usage", "r"}, cmd::Usage{.repo = "r"}},
      {{"daemon", "--stop", "--force"}, cmd::Daemon{.stop = true, .force = true}},

      // One command per line: later command names are plain values.
      {{"run", "status", "prompt"},
       with(run_of("status"), [](cmd::Run& r) { r.prompt = "prompt"; })},
      {{"status", "run", "list"}, cmd::Status{.repos = {"run", "list"}}},

      // Values: the extremes of each type, and texts taken as they are.
      {{"run", "r", "--budget", "2.5"}, with(run_of("r"), [](cmd::Run& r) { r.budget = 2.5; })},
      {{"run", "r", "--budget", "1e-2"}, with(run_of("r"), [](cmd::Run& r) { r.budget = 0.01; })},
      {{"run", "r", "--budget", "+100.0"}, with(run_of("r"), [](cmd::Run& r) { r.budget = 100; })},
      {{"run", "r", "--max-iterations", "100", "--turn-timeout-secs", "18446744073709551615"},
       with(run_of("r"),
            [](cmd::Run& r) {
              r.max_iterations = 100;
              r.turn_timeout_secs = 18446744073709551615u;
            })},
      {{"run", "r", "--max-iterations", "1"},
       with(run_of("r"), [](cmd::Run& r) { r.max_iterations = 1; })},
      {{"run", "r", "--max-iterations", "010"},
       with(run_of("r"), [](cmd::Run& r) { r.max_iterations = 10; })},
      {{"run", "r", "--gate", "", "--mode", "bogus"},
       with(run_of("r"), [](cmd::Run& r) { r.mode = "bogus"; })},
      {{"run", "r", "--push-forge"}, with(run_of("r"), [](cmd::Run& r) { r.push_remote = true; })},
      {{"run", "r", "--pr"}, with(run_of("r"), [](cmd::Run& r) { r.pr = true; })},
      {{"run", "r", "--sibling", "a", "--sibling", "b"},
       with(run_of("r"),
            [](cmd::Run& r) {
              r.siblings = {"a", "b"};
            })},

      // `config`: the later of two twins wins, in both orders, for each pair.
      {{"config"}, cmd::Config{}},
      {{"config", "r", "--loop", "--no-loop"},
       cmd::Config{.repo = "r", .args = {.in_loop = false, .no_loop = true}}},
      {{"config", "r", "--no-loop", "--loop"},
       cmd::Config{.repo = "r", .args = {.in_loop = true, .no_loop = false}}},
      {{"config", "r", "--triage", "--no-triage"},
       cmd::Config{.repo = "r", .args = {.triage = false, .no_triage = true}}},
      {{"config", "r", "--no-triage", "--triage"},
       cmd::Config{.repo = "r", .args = {.triage = true, .no_triage = false}}},
      {{"config", "r", "--pr", "--no-pr"},
       cmd::Config{.repo = "r", .args = {.pr = false, .no_pr = true}}},
      {{"config", "r", "--no-pr", "--pr"},
       cmd::Config{.repo = "r", .args = {.pr = true, .no_pr = false}}},
      {{"config", "r", "--no-loop", "--triage", "--loop", "--no-triage"},
       cmd::Config{.repo = "r", .args = {.in_loop = true, .no_triage = true}}},
      {{"config", "r", "--sibling", "a", "--sibling", "b", "--unset", "model", "--gate", ""},
       cmd::Config{.repo = "r", .args = {.gate = "", .siblings = {"a", "b"}, .unset = {"model"}}}},
      // One value per `--sibling`: what follows is the repository again.
      {{"config", "--sibling", "a", "r"}, cmd::Config{.repo = "r", .args = {.siblings = {"a"}}}},

      // `task`.
      {{"task", "new", "r", "Fix it"}, cmd::Task{new_of("r", "Fix it")}},
      {{"task", "new", "r", "t", "--label", "a", "--label", "b", "--after", "0003", "--after",
        "0007"},
       with(new_of("r", "t"),
            [](tc::New& t) {
              t.labels = {"a", "b"};
              t.after = {"0003", "0007"};
            })},
      {{"task", "new", "r", "t", "--priority", "1"},
       with(new_of("r", "t"), [](tc::New& t) { t.priority = 1; })},
      {{"task", "new", "r", "t", "--priority", "4", "--body-file", "-", "--track"},
       with(new_of("r", "t"),
            [](tc::New& t) {
              t.body_file = "-";
              t.priority = 4;
              t.track = true;
            })},
      {{"task", "list", "r", "--all"}, cmd::Task{tc::List{.repo = "r", .all = true}}},
      {{"task", "edit", "r", "0004"}, cmd::Task{tc::Edit{.repo = "r", .id = "0004"}}},
      {{"task", "edit", "r", "0004", "--priority", "x"},
       cmd::Task{tc::Edit{.repo = "r", .id = "0004", .priority = "x"}}},
      {{"task", "close", "r", "0004"},
       cmd::Task{tc::Close{.repo = "r", .id = "0004", .status = "done"}}},
      {{"task", "board", "r"}, cmd::Task{tc::Board{.repo = "r", .d2 = false, .done = 8}}},
      {{"task", "tree", "r", "--d2", "--mermaid"},
       cmd::Task{tc::Tree{.repo = "r", .d2 = true, .mermaid = true}}},
      {{"task", "repair", "r"}, cmd::Task{tc::Repair{.repo = "r"}}},
      {{"task", "repair", "r", "0002", "--write"},
       cmd::Task{tc::Repair{.repo = "r", .id = "0002", .write = true}}},
      {{"task", "show", "r", "new"}, cmd::Task{tc::Show{.repo = "r", .id = "new"}}},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(joined(row.args));
    ParseOutcome outcome = parse(row.args);
    ASSERT_TRUE(outcome.cli.has_value()) << outcome.err;
    EXPECT_EQ(outcome.cli->command.index(), row.expected.index());
    EXPECT_TRUE(outcome.cli->command == row.expected);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
  }
}

TEST(CliGrammar, CommandLinesWithoutACommandEndWithAStatusAndText) {
  enum class Stream { Out, Err };
  struct Row {
    std::vector<std::string> args;
    int status;
    Stream stream;
  };
  const std::vector<Row> rows = {
      // Help and version.
      {{"--version"}, 0, Stream::Out},
      {{"-V"}, 0, Stream::Out},
      {{"--help"}, 0, Stream::Out},
      {{"run", "-h"}, 0, Stream::Out},
      {{"help"}, 0, Stream::Out},
      {{"help", "run"}, 0, Stream::Out},
      {{"task", "help"}, 0, Stream::Out},
      // No command: the help, as a usage error.
      {{}, 2, Stream::Err},
      {{"task"}, 2, Stream::Err},
      {{"--"}, 2, Stream::Err},
      // Values that do not read as their type.
      {{"run", "r", "--budget", "five"}, 2, Stream::Err},
      {{"run", "r", "--budget", "nan"}, 2, Stream::Err},
      {{"run", "r", "--budget", "inf"}, 2, Stream::Err},
      {{"run", "r", "--budget", "infinity"}, 2, Stream::Err},
      {{"run", "r", "--budget", "0x1p3"}, 2, Stream::Err},
      {{"run", "r", "--budget", "1e999"}, 2, Stream::Err},
      {{"run", "r", "--budget", "."}, 2, Stream::Err},
      {{"run", "r", "--max-iterations", "-1"}, 2, Stream::Err},
      {{"run", "r", "--max-iterations", "0x10"}, 2, Stream::Err},
      {{"run", "r", "--max-iterations", "4294967296"}, 2, Stream::Err},
      {{"run", "r", "--max-iterations", " 5"}, 2, Stream::Err},
      {{"run", "r", "--max-iterations", "+5"}, 2, Stream::Err},
      {{"run", "r", "--turn-timeout-secs", "-1"}, 2, Stream::Err},
      {{"run", "r", "--turn-timeout-secs", "18446744073709551616"}, 2, Stream::Err},
      {{"runs", "--limit", "-1"}, 2, Stream::Err},
      {{"gc", "--keep", "-1"}, 2, Stream::Err},
      {{"loop", "--max", "1.5"}, 2, Stream::Err},
      {{"task", "board", "r", "--done", "-5"}, 2, Stream::Err},
      {{"task", "new", "r", "t", "--priority", "300"}, 2, Stream::Err},
      // Numbers whose help gives a range: outside it, refused rather than
      // quietly moved to the nearest end.
      {{"run", "r", "--max-iterations", "0"}, 2, Stream::Err},
      {{"run", "r", "--max-iterations", "101"}, 2, Stream::Err},
      {{"run", "r", "--max-iterations", "4294967295"}, 2, Stream::Err},
      {{"run", "r", "--budget", "0"}, 2, Stream::Err},
      {{"run", "r", "--budget", "-1e-2"}, 2, Stream::Err},
      {{"run", "r", "--budget", "100.5"}, 2, Stream::Err},
      {{"task", "new", "r", "t", "--priority", "0"}, 2, Stream::Err},
      {{"task", "new", "r", "t", "--priority", "5"}, 2, Stream::Err},
      {{"task", "new", "r", "t", "--priority", ""}, 2, Stream::Err},
      {{"task", "new", "r", "t", "--priority="}, 2, Stream::Err},
      // An empty value after `=` is the value: the next word is not taken.
      {{"run", "r", "--budget=", "5"}, 2, Stream::Err},
      {{"runs", "--limit=", "5"}, 2, Stream::Err},
      // A flag takes no value.
      {{"config", "r", "--loop=false"}, 2, Stream::Err},
      {{"run", "r", "--push-forge=false"}, 2, Stream::Err},
      {{"forget", "r", "--dry-run=false"}, 2, Stream::Err},
      // Shape errors.
      {{"forget", "a", "b"}, 2, Stream::Err},
      {{"run", "r", "prompt", "surplus"}, 2, Stream::Err},
      {{"list", "--bogus"}, 2, Stream::Err},
      {{"--bogus"}, 2, Stream::Err},
      {{"add"}, 2, Stream::Err},
      {{"task", "new", "r"}, 2, Stream::Err},
      {{"task", "nosuch", "r"}, 2, Stream::Err},
      {{"daemon", "--force"}, 2, Stream::Err},
      {{"run", "r", "-V"}, 2, Stream::Err},
      {{"config", "r", "--scout"}, 2, Stream::Err},
      {{"help", "nosuch"}, 2, Stream::Err},
      {{"help", "task", "nosuch"}, 2, Stream::Err},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(joined(row.args));
    ParseOutcome outcome = parse(row.args);
    EXPECT_FALSE(outcome.cli.has_value());
    EXPECT_EQ(outcome.exit_status, row.status);
    EXPECT_EQ(outcome.out.empty(), row.stream != Stream::Out) << outcome.out;
    EXPECT_EQ(outcome.err.empty(), row.stream != Stream::Err) << outcome.err;
  }
}

TEST(CliGrammar, VersionIsTheNameAndTheVersion) {
  EXPECT_EQ(parse({"--version"}).out, "ovrin 0.1.0\n");
}

TEST(CliGrammar, UsageErrorsCarryTheParsersMessage) {
  EXPECT_NE(parse({"run", "r", "--budget", "five"}).err.find("--budget"), std::string::npos);
  EXPECT_NE(parse({"daemon", "--force"}).err.find("--stop"), std::string::npos);
  EXPECT_NE(parse({"help", "nosuch"}).err.find("'nosuch'"), std::string::npos);
}

// The refusal says which option and what range it takes, as the help does.
TEST(CliGrammar, AnOutOfRangeNumberIsRefusedWithItsRange) {
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"run", "r", "--max-iterations", "500"}, "'500' is not a whole number from 1 to 100"},
      {{"run", "r", "--budget", "250"}, "'250' is not a decimal number from 0.01 to 100"},
      {{"task", "new", "r", "t", "--priority", "9"}, "'9' is not a whole number from 1 to 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const ParseOutcome outcome = parse(c.args);
    EXPECT_NE(outcome.err.find(c.args[c.args.size() - 2]), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find(c.says), std::string::npos) << outcome.err;
  }
}

TEST(CliGrammar, BareCommandsShowTheirHelpAsAUsageError) {
  EXPECT_NE(parse({}).err.find("Usage: ovrin [OPTIONS]"), std::string::npos);
  EXPECT_NE(parse({}).err.find("metrics"), std::string::npos);
  std::string task = parse({"task"}).err;
  EXPECT_NE(task.find("Usage: ovrin task [OPTIONS]"), std::string::npos);
  EXPECT_NE(task.find("repair"), std::string::npos);
}

TEST(CliGrammar, HelpSubcommandShowsTheSameHelpAsTheLongFlag) {
  std::string run = parse({"help", "run"}).out;
  EXPECT_EQ(run, parse({"run", "--help"}).out);
  EXPECT_NE(run.find("Usage: ovrin run"), std::string::npos);
  EXPECT_NE(run.find("--push-remote"), std::string::npos);
  EXPECT_EQ(run.find("--push-forge"), std::string::npos);
  EXPECT_NE(run.find("<TURN_TIMEOUT_SECS>=3600"), std::string::npos);
  EXPECT_NE(run.find("<BUDGET>=5 "), std::string::npos);

  std::string task_new = parse({"task", "new", "--help"}).out;
  EXPECT_NE(task_new.find("Usage: ovrin task new"), std::string::npos);
  EXPECT_EQ(parse({"help", "task", "new"}).out, task_new);
  EXPECT_EQ(parse({"task", "help", "new"}).out, task_new);
  // A u8 default shows as a number, not as a raw byte.
  EXPECT_NE(task_new.find("<PRIORITY>=3 "), std::string::npos);
}

TEST(CliGrammar, LongDescriptionOnlyUnderTheLongHelp) {
  const std::string paragraph = "Only the keys you name are touched";
  const std::string line =
      "Read or write a repository's `[repos.<name>]` stanza in `operator.toml`";

  std::string brief = parse({"config", "-h"}).out;
  EXPECT_NE(brief.find(line), std::string::npos);
  EXPECT_EQ(brief.find(paragraph), std::string::npos);

  std::string full = parse({"config", "--help"}).out;
  EXPECT_EQ(full.rfind(line + ".\n\n`ovrin add` registers", 0), 0u) << full;
  EXPECT_NE(full.find(paragraph), std::string::npos);
  EXPECT_NE(parse({"help", "config"}).out.find(paragraph), std::string::npos);
  EXPECT_NE(parse({"help", "task", "repair"}).out.find("⚠ Reports by default."), std::string::npos);

  // The root's list of commands keeps to one line each, even under --help.
  std::string root = parse({"--help"}).out;
  EXPECT_NE(root.find(line), std::string::npos);
  EXPECT_EQ(root.find(paragraph), std::string::npos);
  // After `--` the text is a value, not a request for the long help.
  EXPECT_EQ(parse({"config", "-h", "--", "--help"}).out.find(paragraph), std::string::npos);
}

// `--option=` gives the option an empty value, just as `--option ''` does, for
// every kind of option that takes one; the word after it keeps its own place.
TEST(CliGrammar, AnEmptyValueAfterEqualsIsTheSameAsAnEmptyWord) {
  const std::vector<std::vector<std::string>> lines = {
      {"run", "r", "--gate=", "prompt", "--model="},
      {"run", "r", "--mode=", "--claude-bin=", "--task=", "--sibling="},
      {"triage", "r", "--gate=", "parser"},
      {"plan", "r", "--model=", "--assignee="},
      {"config", "r", "--gate=", "--merge=", "--model=", "--remote=", "--host=", "--unset="},
      {"config", "--sibling=", "r"},
      {"add", "r", "--from=", "--remote=", "--default-branch=", "--path="},
      {"adopt", "--root="},
      {"task", "new", "r", "--gate=", "t", "--model=", "--body=", "--label=", "--after="},
      {"task", "new", "r", "t",
       "--body-file=", "--kind=", "--effort=", "--author=", "--assignee=", "--parent="},
      {"task", "edit", "r", "0004",
       "--priority=", "--gate=", "--model=", "--title=", "--assignee=", "--kind=", "--effort="},
      {"task", "close", "r", "0004", "--note=", "--status="},
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(joined(line));
    std::vector<std::string> spaced;
    for (const auto& arg : line) {
      if (arg.ends_with('=')) {
        spaced.push_back(arg.substr(0, arg.size() - 1));
        spaced.emplace_back();
      } else {
        spaced.push_back(arg);
      }
    }
    ParseOutcome with_equals = parse(line);
    ParseOutcome with_word = parse(spaced);
    ASSERT_TRUE(with_word.cli.has_value()) << with_word.err;
    ASSERT_TRUE(with_equals.cli.has_value()) << with_equals.err;
    EXPECT_TRUE(*with_equals.cli == *with_word.cli);
  }

  EXPECT_TRUE(parse({"run", "r", "--gate=", "prompt"}).cli->command ==
              with(run_of("r"), [](cmd::Run& r) { r.prompt = "prompt"; }));
  EXPECT_TRUE(parse({"config", "r", "--gate="}).cli->command ==
              (Commands{cmd::Config{.repo = "r", .args = {.gate = ""}}}));
  // A number is refused for what it is, not reported missing.
  EXPECT_NE(parse({"task", "new", "r", "t", "--priority="}).err.find("'' is not a whole number"),
            std::string::npos);
  // After `--` it is a value like any other word.
  EXPECT_TRUE(parse({"run", "r", "--", "--gate="}).cli->command ==
              with(run_of("r"), [](cmd::Run& r) { r.prompt = "--gate="; }));
  // A command without the option refuses the word as it was typed.
  EXPECT_NE(parse({"list", "--gate="}).err.find("--gate="), std::string::npos);
}

// A line is parsed with only the parsers of the command it names; whatever it
// holds — a sibling command's name, a misspelt command, help, the version,
// `--` — it must read and print exactly as with every command's parser built.
TEST(CliGrammar, ParsingOnlyTheNamedCommandChangesNothing) {
  const std::vector<std::vector<std::string>> lines = {
      // Each command, plainly.
      {"list"},
      {"add", "r", "--from", "/src/r"},
      {"forget", "r"},
      {"adopt", "--dry-run"},
      {"config", "r", "--loop", "--no-loop"},
      {"status"},
      {"sync", "r"},
      {"run", "r", "prompt"},
      {"loop", "--once"},
      {"triage", "r"},
      {"plan", "r"},
      {"merge", "r"},
      {"runs", "--limit", "3"},
      {"log"},
      {"transcript", "abc"},
      {"watch"},
      {"daemon", "--once"},
      {"doctor"},
      {"gc"},
      {"cancel", "x"},
      {"usage"},
      {"metrics"},
      {"task", "new", "r", "t", "--priority", "2"},
      {"task", "list", "r", "--all"},
      {"task", "board", "r"},
      // Other commands' names and options where values or errors are due.
      {"list", "status"},
      {"list", "task", "new"},
      {"list", "help"},
      {"list", "--", "status"},
      {"status", "run", "list"},
      {"run", "status", "prompt"},
      {"forget", "r", "--loop"},
      {"list", "--gate="},
      {"list", "--bogus"},
      {"task", "list", "r", "new"},
      {"task", "new", "r", "list", "--all"},
      // Help and version in every place they may stand.
      {"list", "-h"},
      {"list", "--help"},
      {"config", "--help"},
      {"task", "new", "-h"},
      {"task", "-h"},
      {"task", "-h", "new"},
      {"task", "help", "new"},
      {"task", "new", "help"},
      {"help", "list"},
      {"-h"},
      {"--help"},
      {"-h", "-V"},
      {"--version"},
      {"-V"},
      {"-V", "--version"},
      {"--version", "list"},
      {"list", "--version"},
      {"-V", "-h"},
      {"-h", "list"},
      {"--version", "--bogus"},
      {"--version", "nosuch"},
      {"-Vh"},
      // Commands that do not exist, or only nearly.
      {"nosuch"},
      {"lis"},
      {"List"},
      {"task", "nosuch", "r"},
      {"task", "List", "r"},
      {"-", "list"},
      {"--", "list"},
      {"task", "--", "list"},
      {""},
      {"task", ""},
      {std::string("list\0", 5)},
      {"l\u00efst"},
      {"nosuch", "-h"},
      {"task", "nosuch", "-h"},
      // Version flags before the command, alone, and before what is not one.
      {"-V", "-V"},
      {"--version", "task", "new", "r", "t"},
      {"-V", "task"},
      {"-V", "task", "-h"},
      {"-V", ""},
      {"-V", "--"},
      {"-V", "help", "run"},
      // Help, commands and `--` as values.
      {"run", "r", "--gate", "-h"},
      {"run", "r", "--gate=-h"},
      {"run", "r", "--gate=run", "--model=task"},
      {"task", "new", "r", "t", "--", "-h", "run"},
      {"task", "new", "-h", "r"},
      {"list", "list"},
      {"task", "task", "new"},
      {"task", "new", "task", "new"},
      {"config", "r", "--no-loop", "--loop", "-h"},
      {"daemon", "--force"},
  };
  for (const auto& line : lines) {
    EXPECT_EQ(difference_from_the_whole_parse(line), "") << joined(line);
  }
}

namespace {

// The names a help text lists in one section ("Options", "Subcommands"): the
// first word of each entry, each of its spellings ("-h,--help") apart.
std::vector<std::string> listed(const std::string& help, std::string_view section) {
  std::vector<std::string> names;
  std::istringstream in(help);
  bool inside = false;
  for (std::string text; std::getline(in, text);) {
    if (!text.empty() && text.front() != ' ') {
      inside = text.rfind(section, 0) == 0 && text.back() == ':';
      continue;
    }
    if (!inside || text.size() < 3 || text[2] == ' ') continue;
    std::string entry = text.substr(2, text.find(' ', 2) - 2);
    std::istringstream spellings(entry);
    for (std::string name; std::getline(spellings, name, ',');)
      names.push_back(name);
  }
  return names;
}

// The words a command line can be made of, as the grammar's own help lists
// them: every command, every option, and where each belongs.
struct Vocabulary {
  std::vector<std::string> commands;
  std::vector<std::string> task_commands;
  // By command line prefix: {"run"}, {"task", "new"}.
  std::map<std::vector<std::string>, std::vector<std::string>> options;
  std::vector<std::string> every_option;
};

Vocabulary vocabulary_of_the_grammar() {
  const auto help_of = [](std::vector<std::string> path) {
    path.insert(path.begin(), {"ovrin", "help"});
    return parse_cli_with_every_command(path).out;
  };
  Vocabulary v;
  v.commands = listed(help_of({}), "Subcommands");
  v.task_commands = listed(help_of({"task"}), "Subcommands");
  std::set<std::string> every;
  const auto add = [&](std::vector<std::string> path) {
    std::vector<std::string> options = listed(help_of(path), "Options");
    every.insert(options.begin(), options.end());
    v.options[std::move(path)] = std::move(options);
  };
  add({});
  for (const std::string& command : v.commands)
    add({command});
  for (const std::string& command : v.task_commands)
    add({"task", command});
  v.every_option.assign(every.begin(), every.end());
  return v;
}

// One random command line: perhaps a flag or two before the command, a
// command (now and then misspelt, or none), then options of that command and
// of others, in every form, with values that are themselves command names,
// help and version requests, `--`, empty and unusual words.
class LineMaker {
public:
  LineMaker(const Vocabulary& v, unsigned seed) : v_(v), rng_(seed) {
    for (const auto& [path, options] : v.options)
      paths_.push_back(path);
  }

  std::vector<std::string> line() {
    std::vector<std::string> words;
    for (int n = below(4) == 0 ? 1 + below(2) : 0; n > 0; --n)
      words.push_back(pick({"-V", "--version", "-V", "--version", "-h", "--help", "--bogus", ""}));
    // Every command in turn, so that even a short run reaches each of them.
    const std::vector<std::string>& path = paths_[turn_++ % paths_.size()];
    for (const std::string& word : path)
      words.push_back(below(12) == 0 ? misspelt(word) : word);
    if (path.empty() && below(2) == 0) words.push_back(misspelt(pick(v_.commands)));
    // Another command's name right after the command: a value, the command
    // `help` is asked about, or a second command that must not be read as one.
    if (below(2) == 0) words.push_back(below(3) == 0 ? pick(v_.task_commands) : pick(v_.commands));
    const auto own = v_.options.find(path);
    for (int n = below(8); n > 0; --n) {
      const int kind = below(20);
      if (kind < 8 && own != v_.options.end() && !own->second.empty()) {
        option_words(pick(own->second), words);
      } else if (kind < 10) {
        option_words(pick(v_.every_option), words);
      } else if (kind < 15) {
        words.push_back(value());
      } else {
        words.push_back(odd_word());
      }
    }
    return words;
  }

private:
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::string pick(const std::vector<std::string>& from) {
    return from[static_cast<std::size_t>(below(static_cast<int>(from.size())))];
  }

  std::string misspelt(std::string word) {
    switch (below(5)) {
    case 0:
      return word.substr(0, word.size() - 1);
    case 1:
      word[0] = static_cast<char>(word[0] - 'a' + 'A');
      return word;
    case 2:
      return word + " ";
    case 3:
      return word + "\u00e9";
    default:
      return "-" + word;
    }
  }

  std::string value() {
    switch (below(4)) {
    case 0:
      return pick(v_.commands);
    case 1:
      return pick(v_.task_commands);
    default:
      return pick({"r", "t", "0004", "0", "1", "3", "5", "101", "-1", "2.5", "1e999", "x y",
                   "\u00fcn\u00ef", "\U0001F4A5", "", " ", "main"});
    }
  }

  // Help and version requests end a parse early, so they come less often.
  std::string odd_word() {
    if (below(4) == 0) {
      return pick({"-h", "--help", "-V", "--version", "-Vh", "-hV", "-h=", "--help=x", "-V="});
    }
    return pick(
        {"--", "-", "", "---", "--=", "=", "-x", "--bogus", "--bogus=", "help", "task", "-1"});
  }

  void option_words(const std::string& option, std::vector<std::string>& words) {
    switch (below(5)) {
    case 0:
      words.push_back(option + "=");
      return;
    case 1:
      words.push_back(option + "=" + value());
      return;
    case 2:
      words.push_back(option);
      return;
    default:
      words.push_back(option);
      words.push_back(value());
    }
  }

  const Vocabulary& v_;
  std::mt19937 rng_;
  // What a line names: nothing, a command, or `task` and one of its own.
  std::vector<std::vector<std::string>> paths_;
  std::size_t turn_ = 0;
};

} // namespace

// Random lines built from the grammar's own words, each held to the whole
// parse as the table above is.
TEST(CliGrammar, ParsingOnlyTheNamedCommandChangesNothingOnRandomLines) {
  const Vocabulary v = vocabulary_of_the_grammar();
  ASSERT_NE(std::find(v.commands.begin(), v.commands.end(), "task"), v.commands.end());
  ASSERT_NE(std::find(v.task_commands.begin(), v.task_commands.end(), "new"),
            v.task_commands.end());
  ASSERT_NE(std::find(v.every_option.begin(), v.every_option.end(), "--budget"),
            v.every_option.end());
  // A short run by default, since the whole parse is slow under the
  // sanitizers; the environment can ask for a longer one, or another seed.
  const char* seed_env = std::getenv("OVRIN_TEST_GRAMMAR_SEED");
  const char* lines_env = std::getenv("OVRIN_TEST_GRAMMAR_LINES");
  const unsigned seed = seed_env != nullptr ? static_cast<unsigned>(std::atol(seed_env)) : 20261215;
  const long lines = lines_env != nullptr ? std::atol(lines_env) : 150;
  LineMaker maker(v, seed);
  int differing = 0;
  for (long i = 0; i < lines && differing < 5; ++i) {
    const std::vector<std::string> line = maker.line();
    const std::string difference = difference_from_the_whole_parse(line);
    if (!difference.empty()) {
      ++differing;
      ADD_FAILURE() << "seed " << seed << ", line " << i << ": " << joined(line) << "\n"
                    << difference;
    }
  }
}

} // namespace ovrin::cli
