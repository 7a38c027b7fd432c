// `plan`: the attended session, played by a stand-in that files a track
// through the binary and tells what it was started with.

#include "support/git_fixture.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace ovrin::testing {
namespace {

namespace fs = std::filesystem;

// Files a track (a root, two children, one grandchild) unless PLAN_FILE is
// 0, interrupting its parent first the way a Ctrl-C and a Ctrl-\ on the
// shared terminal would; records its arguments (NUL-separated), where it
// ran, what it inherited and whether it shares its parent's process group.
constexpr const char* kStandIn = R"sh(#!/bin/bash
set -e
printf '%s\0' "$@" > "$PLAN_DUMP/argv"
# Read by a child of the script: bash itself blocks and ignores signals of
# its own, but hands what it inherited on to the programs it runs.
held=($(awk '/^Sig(Blk|Ign)/{print $2}' /proc/self/status))
{
  echo "cwd=$PWD"
  echo "api_key=${ANTHROPIC_API_KEY-unset}"
  echo "auth_token=${ANTHROPIC_AUTH_TOKEN-unset}"
  echo "kept=${PLAN_KEPT-unset}"
  echo "interrupts_held=$(( (0x${held[0]} | 0x${held[1]}) & 6 ))"
  if [ "$(awk '{print $5}' /proc/$$/stat)" = "$(awk '{print $5}' /proc/$PPID/stat)" ]; then
    echo "group=shared"
  else
    echo "group=own"
  fi
} > "$PLAN_DUMP/env"
kill -INT "$PPID"
kill -QUIT "$PPID"
if [ "${PLAN_FILE-1}" = 1 ]; then
  filed() { sed -n 's/^filed \([0-9]*\) .*/\1/p'; }
  new() { "$OVRIN" task new alpha "$@" --author ovrin --assignee ovrin --body-file - | filed; }
  root=$(printf '## Goal\nPay.\n## Acceptance criteria\nIt pays.\n## Out of scope\nRefunds.\n## Design\nA form.\n' |
    new "Payments" --track --kind feature --priority 2 --effort large)
  card=$(echo "## Context" | new "Card form" --parent "$root" --kind feature --priority 2 --effort medium)
  echo "## Context" | new "Receipts" --parent "$root" --after "$card" --kind docs --effort small >/dev/null
  echo "## Context" | new "Card checks" --parent "$card" --kind test --priority 1 --effort small >/dev/null
fi
exit "${PLAN_EXIT-0}"
)sh";

// The 14 characters replaced are the whole line with both its newlines, so "status: open" in the
// middle of a body line is left alone. A text without such a line comes back unchanged and no
// error is raised.
std::string replace_status(std::string text, const std::string& status) {
  const auto at = text.find("\nstatus: open\n");
  if (at != std::string::npos) text.replace(at, 14, "\nstatus: " + status + "\n");
  return text;
}

struct Session {
  Scratch s;
  fs::path checkout = s.dir() / "src" / "alpha";
  fs::path dump = s.dir() / "dump";
  fs::path stand_in = s.dir() / "claude-stand-in";

  Session() {
    init_repo(checkout);
    commit_file(checkout, "a.txt", "a");
    // The entry for alpha names no path, so its checkout is looked up under the root by its own
    // name. That is why `checkout` has to be src/alpha.
    s.write_registry("root = \"" + (s.dir() / "src").string() + "\"\n[repos.alpha]\n");
    fs::create_directories(dump);
    write_text(stand_in, kStandIn);
    // The script is started as a program in its own right, through its #! line, so it needs the
    // execute permission.
    fs::permissions(stand_in, fs::perms::owner_all);
    // On the work list: only what is not done.
    EXPECT_EQ(s.ovrin({"task", "new", "alpha", "Existing"}).status, 0);
    // These two tasks take the ids 0001 and 0002, so whatever a session files starts at 0003. The
    // receipts expected below count on that.
    EXPECT_EQ(s.ovrin({"task", "new", "alpha", "Old work"}).status, 0);
    // A task's file is named by its id and its title in lower case with hyphens. A change to the
    // title above must be made here too.
    const fs::path old_work = s.home() / "tasks" / "alpha" / "0002-old-work.md";
    write_text(old_work, replace_status(read_text(old_work), "done"));
  }

  CommandResult plan(std::vector<std::string> args,
                     std::vector<std::pair<std::string, std::string>> env = {}) const {
    args.insert(args.begin(), "plan");
    env.emplace_back("OVRIN", OVRIN_BINARY);
    env.emplace_back("PLAN_DUMP", dump.string());
    return s.ovrin(args, "", std::move(env));
  }

  std::vector<std::string> argv() const {
    std::vector<std::string> args;
    std::istringstream in(read_text(dump / "argv"));
    for (std::string arg; std::getline(in, arg, '\0');)
      args.push_back(arg);
    return args;
  }

  // One JSON object for each line of alpha's report file. A file that does not exist gives an
  // empty list, so a test can ask for "nothing reported" directly; a line that is not JSON throws
  // and fails the test.
  std::vector<nlohmann::json> report_lines() const {
    std::vector<nlohmann::json> lines;
    const fs::path path = s.home() / "reports" / "alpha.jsonl";
    if (!fs::exists(path)) return lines;
    std::istringstream in(read_text(path));
    for (std::string line; std::getline(in, line);)
      lines.push_back(nlohmann::json::parse(line));
    return lines;
  }
};

// "plan <id> — " at the start of the receipt's heading.
std::string run_id_of(const std::string& out) {
  // The match is 6 characters long, newline included, and the 16 after it are the id. The heading
  // follows an empty line, which supplies the newline. Cut-off output gives a shorter text, so a
  // caller that needs a whole id must check its length.
  const auto at = out.find("\nplan ");
  return at == std::string::npos ? "" : out.substr(at + 6, 16);
}

// The session's exit status changes the note on stderr and the status in the report, but neither
// ovrin's own exit status nor the receipt. Each pass builds a new Session, because the ids would
// go on from 0007 in a store used twice.
TEST(Plan, FilesATrackAndListsItWhateverTheAssistantsExitStatus) {
  for (const std::string exit_status : {"0", "3"}) {
    SCOPED_TRACE("the stand-in exits " + exit_status);
    Session session;
    const CommandResult r =
        session.plan({"alpha", "payments", "--claude-bin", session.stand_in.string()},
                     {{"PLAN_EXIT", exit_status},
                      {"ANTHROPIC_API_KEY", "k"},
                      {"ANTHROPIC_AUTH_TOKEN", "t"},
                      {"PLAN_KEPT", "yes"}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string id = run_id_of(r.out);
    // An empty id passes this check, as it holds no wrong character; the size check after it is
    // what refuses one.
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << r.out;
    ASSERT_EQ(id.size(), 16u) << r.out;
    // Lines stand in the order of their ids and the indent alone shows the depth, two more spaces
    // for each level. So Card checks (0006) comes after Receipts (0005) although its parent is
    // Card form (0004). Receipts was filed without a priority and shows p3.
    const std::string receipt =
        "\nplan " + id +
        " — 4 task(s) filed:\n"
        "  0003  [feature/p2/large] Payments  (assignee: ovrin)\n"
        "    0004  [feature/p2/medium] Card form  (assignee: ovrin)\n"
        "    0005  [docs/p3/small] Receipts  (assignee: ovrin)\n"
        "      0006  [test/p1/small] Card checks  (assignee: ovrin)\n"
        "children run in order; each parent runs last — `ovrin task list alpha`\n";
    EXPECT_EQ(r.out, receipt);
    EXPECT_EQ(r.err, exit_status == "0" ? ""
                                        : "(claude exited with an error; the receipt above is "
                                          "still what the store holds)\n");

    const std::vector<std::string> argv = session.argv();
    ASSERT_EQ(argv.size(), 5u);
    EXPECT_EQ(argv[0], "--model");
    EXPECT_EQ(argv[1], "fable");
    EXPECT_EQ(argv[2], "--append-system-prompt");
    EXPECT_NE(argv[3].find("--author ovrin --assignee ovrin --body-file -"), std::string::npos);
    // "Old work" must not appear here: Session marked it done.
    EXPECT_EQ(argv[4], "Let's plan: payments\n\nThe existing (not done) work list, for context "
                       "and dedup:\n\n- 0001 Existing");
    // The mask 6 in the script is the bits of SIGINT (2, bit value 2) and SIGQUIT (3, bit value
    // 4), so 0 means the assistant inherited neither of them blocked or ignored. ovrin itself got
    // both from the script before any task was filed, and the receipt above shows that it lived
    // on. The two keys are removed from the assistant's environment, while another variable passes
    // through.
    EXPECT_EQ(read_text(session.dump / "env"),
              "cwd=" + session.checkout.string() +
                  "\napi_key=unset\nauth_token=unset\nkept=yes\ninterrupts_held=0\ngroup=shared\n");

    const auto lines = session.report_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["id"], id);
    EXPECT_EQ(lines[0]["mode"], "plan");
    EXPECT_EQ(lines[0]["repo"], "alpha");
    EXPECT_EQ(lines[0]["branch"], "");
    // A session that exits with 3 is reported as failed even though its four tasks are listed in
    // next_filed and `plan` itself returned 0.
    EXPECT_EQ(lines[0]["status"], exit_status == "0" ? "passed" : "failed");
    EXPECT_EQ(lines[0]["models"], nlohmann::json::array({"fable"}));
    EXPECT_EQ(lines[0]["next_filed"], nlohmann::json::array({"0003", "0004", "0005", "0006"}));
    EXPECT_TRUE(lines[0]["created_at"].get<std::string>().ends_with("+00:00"));
    // A plan session has an id like a run's but gets no directory under runs; the report line is
    // its record.
    EXPECT_FALSE(fs::exists(session.s.home() / "runs" / id));
  }
}

TEST(Plan, TheVariableStandsInForClaudeAndAnEmptySessionIsReported) {
  Session session;
  session.s.write_operator("[models]\nplan = \" opus \"\n");
  const CommandResult r = session.plan(
      {"alpha"}, {{"OVRIN_CLAUDE_BIN", session.stand_in.string()}, {"PLAN_FILE", "0"}});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string id = run_id_of(r.out);
  EXPECT_EQ(r.out, "\nplan " + id + " — no tasks were filed\n");
  const std::vector<std::string> argv = session.argv();
  ASSERT_EQ(argv.size(), 5u);
  EXPECT_EQ(argv[1], "opus");
  // The expected opening is 30 characters, its two newlines included. It stands where "Let's plan:
  // ..." would if a topic had been given.
  EXPECT_EQ(argv[4].substr(0, 30), "Ask me what we are planning.\n\n");
  const auto lines = session.report_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["status"], "passed");
  EXPECT_EQ(lines[0]["next_filed"], nlohmann::json::array());
}

// Ids, titles and assignees are stored text: the receipt shows them through
// the same filter as every other display, so a title holding escape codes
// cannot recolour or retitle the terminal.
TEST(Plan, TheReceiptShowsStoredTextsPrintable) {
  Session session;
  // This script files one task and nothing else; it writes no dump, so argv() has nothing to read
  // in this test. Inside $'...' bash turns \e into the ESC byte and \a into BEL, so the store
  // receives real control characters.
  write_text(session.stand_in,
             "#!/bin/bash\n"
             "\"$OVRIN\" task new alpha $'Red \\e[31mtitle' --assignee $'hu\\e]0;pwned\\aman' "
             "--author ovrin >/dev/null\n");
  const CommandResult r = session.plan({"alpha", "--claude-bin", session.stand_in.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\a'), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  0003  [chore/p3/unknown] Red \\u{1b}[31mtitle  (assignee: "
                       "hu\\u{1b}]0;pwned\\u{7}man)\n"),
            std::string::npos)
      << r.out;
}

// Each case must fail with exit status 1, an exact message and nothing on stdout. They share one
// Session, so the two checks after the loop cover all of them together.
TEST(Plan, RefusesBeforeStartingAnything) {
  Session session;
  const std::string missing_checkout = (session.s.dir() / "src" / "beta").string();
  // beta's directory exists but holds no repository, and that too is reported as a missing
  // checkout.
  fs::create_directories(missing_checkout);
  session.s.write_registry("root = \"" + (session.s.dir() / "src").string() +
                           "\"\n[repos.alpha]\n[repos.beta]\n");
  const std::string nowhere = (session.s.dir() / "no-such-claude").string();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // "Human" fails on its capital letter, as the value must match exactly. gamma is in no registry
  // entry, whereas beta is registered without a usable checkout. The last case has a good
  // repository and fails only at the spawn.
  const Case cases[] = {
      {{"alpha", "--assignee", "Human", "--claude-bin", session.stand_in.string()},
       "error: --assignee must be `ovrin` (the loop works them) or `human` (drafts)\n"},
      {{"gamma", "--claude-bin", session.stand_in.string()},
       "error: no such repository `gamma` — register your checkout with `ovrin add gamma --path "
       "<checkout>`"
       ", or clone one with `ovrin add gamma --from <path-or-url>`\n"},
      {{"beta", "--claude-bin", session.stand_in.string()},
       "error: beta's checkout is missing at " + missing_checkout + "\n"},
      {{"alpha", "--claude-bin", nowhere},
       "error: spawning " + nowhere + ": No such file or directory\n"},
  };
  for (const Case& c : cases) {
    const CommandResult r = session.plan(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(fs::exists(session.dump / "argv"));
  EXPECT_TRUE(session.report_lines().empty());
}

} // namespace
} // namespace ovrin::testing
