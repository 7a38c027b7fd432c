// Children filed from a final message, then read back by `task list`.

#include "run/filing.hpp"
#include "support/registered_repo.hpp"
#include "tasks/store.hpp"
#include "workspace/run_log.hpp"

#include <gtest/gtest.h>

namespace ovrin::testing {
namespace {

// A `task list` row of an open task at depth 0 or 1.
std::string row(const std::string& id, const std::string& kind, const std::string& effort,
                const std::string& title, int depth) {
  // Kind is padded to 9 columns and effort to 7, so `feature` gets two spaces and `unknown` none.
  // A longer word would wrap the unsigned subtraction and make the string constructor throw.
  std::string line = id + "  p3 open     ";
  line += kind + std::string(9 - kind.size(), ' ');
  line += effort + std::string(7 - effort.size(), ' ') + "     ";
  return line + std::string(2 * depth, ' ') + title + "\n";
}

TEST(Filing, SevenSubtaskLinesFileFiveChildrenInOrderThatTaskListShows) {
  Scratch s;
  register_one_repo(s);
  ASSERT_EQ(s.ovrin({"task", "new", "r", "Import the ledgers"}).status, 0);

  // The lines vary in form on purpose: with and without the bracketed fields, one indented and in
  // lower case, and two with a remark after `--` or `—` that must not end up in the title.
  const std::string final_text = "This is too large for one run; splitting it.\n"
                                 "\n"
                                 "SUBTASK: [feature/p3/small] Read the header -- columns first\n"
                                 "SUBTASK: Parse the rows\n"
                                 "  subtask: [test/p3/medium] Check the totals\n"
                                 "SUBTASK: Map the columns — keep old names\n"
                                 "SUBTASK: [docs/p3/small] Document the format\n"
                                 "SUBTASK: Sixth piece\n"
                                 "SUBTASK: Seventh piece\n";
  const auto run_dir = s.home() / "runs" / "00000000000000aa";
  // Filing is called directly, with no run behind it, so the directory that will hold its log has
  // to be made by hand.
  std::filesystem::create_directories(run_dir);
  run::FilingContext context = run::filing_context(s.home(), "r", run_dir);
  const auto parent = tasks::load_repo_tasks(s.home(), "r").tasks.at(0);
  // Choosing the lines and filing them are separate steps; of the seven lines, five ids come back,
  // following on from the parent's `0001`.
  const auto lines = run::kept_subtask_lines(context, parent, final_text);
  const auto filed = run::file_subtasks(context, "00000000000000aa", parent, lines);
  EXPECT_EQ(filed, (std::vector<std::string>{"0002", "0003", "0004", "0005", "0006"}));

  const auto listed = s.ovrin({"task", "list", "r"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.err, "");
  // Lines without brackets are listed as `chore` with `unknown` effort.
  EXPECT_EQ(listed.out, row("0001", "chore", "unknown", "Import the ledgers", 0) +
                            row("0002", "feature", "small", "Read the header", 1) +
                            row("0003", "chore", "unknown", "Parse the rows", 1) +
                            row("0004", "test", "medium", "Check the totals", 1) +
                            row("0005", "chore", "unknown", "Map the columns", 1) +
                            row("0006", "docs", "small", "Document the format", 1));

  // Each child waits on the one before it.
  const auto loaded = tasks::load_repo_tasks(s.home(), "r");
  EXPECT_TRUE(loaded.warnings.empty());
  ASSERT_EQ(loaded.tasks.size(), 6u);
  // Starts at 1 because index 0 is the parent. The first child waits on nothing, and each later
  // one names its predecessor: `0004` has `after` equal to `0003`.
  for (std::size_t i = 1; i < loaded.tasks.size(); ++i) {
    const auto& child = loaded.tasks[i];
    EXPECT_EQ(child.parent, "0001");
    EXPECT_EQ(child.after, i == 1 ? std::vector<std::string>{}
                                  : std::vector<std::string>{loaded.tasks[i - 1].id})
        << child.id;
  }

  const std::string log = workspace::read_run_log(run_dir);
  EXPECT_NE(log.find("filed 0006 as a subtask of 0001: Document the format\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("task 0001 now waits on its subtasks\n"), std::string::npos) << log;
  // The lines beyond the fifth are dropped without their titles reaching the log.
  EXPECT_EQ(log.find("Sixth"), std::string::npos) << log;
}

} // namespace
} // namespace ovrin::testing
