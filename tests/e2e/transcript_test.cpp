// `ovrin transcript`: the run named by its id, the newest run, or the run a
// commit names in its `Ovrin-Run:` trailer, from inside a checkout.

#include "support/git_fixture.hpp"
#include "support/ovrin_runner.hpp"

#include <csignal>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ovrin::testing {
namespace {

namespace fs = std::filesystem;

const std::string run_a = "0123456789abcdef";
const std::string run_b = "1111111111111111";

// A run's directory with its record, and its transcript when one is given.
void write_run(const Scratch& s, const std::string& dir_name, const std::string& created_at,
               const std::optional<std::string>& transcript) {
  const fs::path dir = s.home() / "runs" / dir_name;
  write_text(dir / "run.json",
             R"({"id": ")" + dir_name +
                 R"(", "repo": "web", "mode": "prompt", "prompt": "say hi", "gate": "true",
                 "branch": "ovrin", "model": "sonnet", "status": "passed", "created_at": ")" +
                 created_at + "\"}");
  if (transcript) write_text(dir / "transcript.jsonl", *transcript);
}

// A run killed while it wrote its second turn's first line.
const std::string killed_transcript =
    R"({"type":"assistant","message":{"content":[{"type":"text","text":"Hello."}]}})"
    "\n"
    R"({"type":"result","total_cost_usd":0.01,"result":"said hello"})"
    "\n"
    R"({"type":"assistant","message":{"content":[{"type":"text")";
const std::string killed_rendering = "── turn 1 · $0.0100\nHello.\n⇒ said hello\n\n"
                                     "(the transcript ends mid-line — the run was killed)\n";

TEST(Transcript, ShowsTheNamedOrNewestRun) {
  Scratch s;
  auto r = s.ovrin({"transcript"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: no runs yet\n");

  write_run(s, run_a, "2026-12-10T00:00:00+00:00", killed_transcript);
  write_run(s, run_b, "2026-12-11T00:00:00+00:00", std::nullopt);
  r = s.ovrin({"transcript", run_a});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "run " + run_a + "\n\n" + killed_rendering);

  // The newest run has no transcript.
  r = s.ovrin({"transcript"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: run " + run_b + " has no transcript (gone, or from before transcripts)\n");
}

// A checkout whose commits carry trailers of every shape that matters.
struct Checkout {
  Scratch s;
  fs::path repo = s.dir() / "repo";
  std::string made_by_a;

  Checkout() {
    init_repo(repo);
    commit_file(repo, "one.txt", "1\n", "Only a subject");
    made_by_a = commit_file(repo, "two.txt", "2\n", "Made by a run\n\novrin-run: " + run_a);
    git(repo, {"branch", "ovrin"});
    commit_file(repo, "three.txt", "3\n",
                "Two values\n\nOvrin-Run: " + run_b + "\nOvrin-Run: not-a-run");
    commit_file(repo, "three-b.txt", "3\n",
                "Two values\n\nOvrin-Run: not-a-run\nOvrin-Run: " + run_a);
    commit_file(repo, "four.txt", "4\n", "Gone\n\nOvrin-Run: " + run_b);
    write_run(s, run_a, "2026-12-10T00:00:00+00:00", killed_transcript);
  }

  CommandResult transcript_in(const fs::path& dir, const std::string& what) const {
    return s.shell("cd '" + dir.string() + "' && \"$OVRIN\" transcript '" + what + "'");
  }
};

TEST(Transcript, FindsTheRunFromTheTrailerOfACommit) {
  Checkout c;
  fs::create_directories(c.repo / "sub");
  // The tip of the branch `ovrin`, from a directory inside the checkout; a
  // run id's worth of a commit id that is no run's directory; a commit whose
  // last trailer names the run, after one that does not.
  for (const std::string& what :
       {std::string("ovrin"), c.made_by_a.substr(0, 16), std::string("HEAD~1")}) {
    const auto r = c.transcript_in(c.repo / "sub", what);
    EXPECT_EQ(r.status, 0) << what << ": " << r.err;
    EXPECT_EQ(r.out, "run " + run_a + "\n\n" + killed_rendering) << what;
  }
}

TEST(Transcript, SaysWhyACommitNamesNoRun) {
  Checkout c;
  const std::string cwd = fs::canonical(c.repo).string();
  const std::string outside = fs::canonical(c.s.dir()).string();
  // Upper-case digits are never a run id, even with a directory of that name.
  write_run(c.s, "0123456789ABCDEF", "2026-12-12T00:00:00+00:00", killed_transcript);
  struct Case {
    fs::path dir;
    std::string what;
    std::string error; // what the error line starts with
  };
  const Case cases[] = {
      {c.repo, "HEAD~4", "commit `HEAD~4` has no Ovrin-Run trailer — it was not made by a run\n"},
      // The last value is not a run id; an earlier one is not looked at.
      {c.repo, "HEAD~2", "commit `HEAD~2` has no Ovrin-Run trailer — it was not made by a run\n"},
      {c.repo, "HEAD", "run " + run_b + " has no transcript (gone, or from before transcripts)\n"},
      {c.repo, "no-such-branch",
       "`no-such-branch` is neither a run nor a commit here: `no-such-branch` is not a commit in " +
           cwd + "\n"},
      {c.repo, "HEAD^{tree}",
       "`HEAD^{tree}` is neither a run nor a commit here: `HEAD^{tree}` is not a commit in " + cwd +
           "\n"},
      {c.repo, "0123456789ABCDEF",
       "`0123456789ABCDEF` is neither a run nor a commit here: `0123456789ABCDEF` is not a "
       "commit in " +
           cwd + "\n"},
      {c.s.dir(), "HEAD",
       "`HEAD` is neither a run nor a commit here: `HEAD` is not a commit in " + outside +
           ": could not find repository"},
  };
  for (const Case& k : cases) {
    const auto r = c.transcript_in(k.dir, k.what);
    EXPECT_EQ(r.status, 1) << k.what;
    EXPECT_EQ(r.out, "") << k.what;
    EXPECT_EQ(r.err.rfind("error: " + k.error, 0), 0u) << k.what << ": " << r.err;
  }
}

// The assistant may write an `Ovrin-Run:` line of its own into a commit
// message; the run's commit hook appends the run's own after it, and that is
// the one followed.
TEST(Transcript, FollowsTheTrailerTheCommitHookAppended) {
  Scratch s;
  const fs::path repo = s.dir() / "tool";
  init_repo(repo);
  commit_file(repo, "README.md", "hello\n", "first");
  ASSERT_EQ(s.ovrin({"add", "tool", "--path", repo.string()}).status, 0);
  write_run(s, run_a, "2026-12-10T00:00:00+00:00", killed_transcript);
  const fs::path scenario = s.dir() / "scenario.json";
  write_text(scenario, R"({"turns": [[{"do": "write_file", "path": "fixed.txt", "text": "ok\n"},
      {"do": "git_commit", "message": "Fix it\n\nOvrin-Run: )" +
                           run_a + R"("},
      {"do": "text", "text": "Committed."},
      {"do": "result", "text": "Done.", "cost": 0.1}]]})");
  const CommandResult ran =
      s.ovrin({"run", "tool", "fix it", "--gate", "test -f fixed.txt", "--claude-bin",
               std::string(OVRIN_FAKES_DIR) + "/claude"},
              "", {{"OVRIN_FAKE_CLAUDE_SCENARIO", scenario.string()}, {"NO_COLOR", "1"}});
  ASSERT_EQ(ran.status, 0) << ran.err;
  std::vector<std::string> runs;
  for (const auto& entry : fs::directory_iterator(s.home() / "runs"))
    if (entry.path().filename() != run_a) runs.push_back(entry.path().filename().string());
  ASSERT_EQ(runs.size(), 1u);
  const std::string message = git(repo, {"log", "-1", "--format=%B", "ovrin"});
  ASSERT_NE(message.find("Ovrin-Run: " + run_a + "\nOvrin-Run: " + runs[0]), std::string::npos)
      << message;

  const CommandResult r = s.shell("cd '" + repo.string() + "' && \"$OVRIN\" transcript ovrin");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("run " + runs[0] + "\n\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("Committed."), std::string::npos) << r.out;
}

// A commit the assistant made with `git commit --no-verify`, past the run's
// commit hook, carries no trailer; the run's record says it published it,
// and that finds the run. A commit of the person's below the run's own is
// still no run's.
TEST(Transcript, FindsTheRunThatPublishedACommitWithoutTrailers) {
  Scratch s;
  const fs::path repo = s.dir() / "tool";
  init_repo(repo);
  commit_file(repo, "README.md", "hello\n", "first");
  ASSERT_EQ(s.ovrin({"add", "tool", "--path", repo.string()}).status, 0);
  const fs::path scenario = s.dir() / "scenario.json";
  write_text(scenario, R"({"turns": [[{"do": "write_file", "path": "one.txt", "text": "1\n"},
      {"do": "git_commit", "message": "One"},
      {"do": "sh", "command": "echo 2 > two.txt && git add -A && git commit -q --no-verify -m Two"},
      {"do": "text", "text": "Committed twice."},
      {"do": "result", "text": "Done.", "cost": 0.1}]]})");
  const CommandResult ran =
      s.ovrin({"run", "tool", "fix it", "--gate", "test -f two.txt", "--claude-bin",
               std::string(OVRIN_FAKES_DIR) + "/claude"},
              "", {{"OVRIN_FAKE_CLAUDE_SCENARIO", scenario.string()}, {"NO_COLOR", "1"}});
  ASSERT_EQ(ran.status, 0) << ran.err;
  std::vector<std::string> runs;
  for (const auto& entry : fs::directory_iterator(s.home() / "runs"))
    runs.push_back(entry.path().filename().string());
  ASSERT_EQ(runs.size(), 1u);
  const std::string message = git(repo, {"log", "-1", "--format=%B", "ovrin"});
  ASSERT_EQ(message.find("Ovrin-Run"), std::string::npos) << message;

  for (const std::string& what : {std::string("ovrin"), std::string("ovrin~1")}) {
    const CommandResult r = s.shell("cd '" + repo.string() + "' && \"$OVRIN\" transcript " + what);
    EXPECT_EQ(r.status, 0) << what << ": " << r.err;
    EXPECT_EQ(r.out.rfind("run " + runs[0] + "\n\n", 0), 0u) << what << ": " << r.out;
    EXPECT_NE(r.out.find("Committed twice."), std::string::npos) << r.out;
  }
  const CommandResult r = s.shell("cd '" + repo.string() + "' && \"$OVRIN\" transcript ovrin~2");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: commit `ovrin~2` has no Ovrin-Run trailer — it was not made by a run\n");
}

// A long session's transcript: one turn whose model wrote `paragraphs`
// paragraphs of 1000 bytes, each an event of its own, between the person's
// text and the turn's result. Its size in bytes.
std::uintmax_t write_long_turn(const fs::path& path, std::size_t paragraphs) {
  std::ofstream out(path);
  out << R"({"type":"user","message":{"content":[{"type":"text","text":"Write it all out."}]}})"
      << '\n';
  const std::string filler(990, 'x');
  for (std::size_t i = 0; i < paragraphs; ++i)
    out << R"({"type":"assistant","message":{"content":[{"type":"text","text":")"
        << fmt::format("p{:08} ", i) << filler << R"("}]}})" << '\n';
  out << R"({"type":"result","total_cost_usd":0.01,"result":"done"})" << '\n';
  out.close();
  return fs::file_size(path);
}

// How the command ended under tests/fakes/closing_reader.py, and what it
// cost.
struct ReaderReport {
  std::optional<int> exit;
  std::optional<int> signal;
  long peak_kb = 0;
  long read = 0;
};

std::optional<int> optional_int(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<int>();
}

// `ovrin transcript <id>` with its output read by closing_reader.py with
// `reader_args`.
ReaderReport read_transcript(const Scratch& s, const std::string& id,
                             const std::string& reader_args) {
  const CommandResult r =
      s.shell("python3 '" + std::string(OVRIN_FAKES_DIR) + "/closing_reader.py' " + reader_args +
              " \"$OVRIN\" transcript " + id);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const nlohmann::json report = nlohmann::json::parse(r.out);
  return {optional_int(report["exit"]), optional_int(report["signal"]),
          report["peak_kb"].get<long>(), report["read"].get<long>()};
}

// 64 MB of prose in one turn: the turn is shown whole, while the memory
// the command takes beyond what a tiny transcript costs stays a small part
// of the file (holding the turn's text took twice its size, and more).
TEST(Transcript, ATurnOfMuchTextIsShownWithoutHoldingIt) {
  Scratch s;
  const std::size_t paragraphs = 64 * 1024;
  write_run(s, run_a, "2026-12-10T00:00:00+00:00", std::nullopt);
  const std::uintmax_t size =
      write_long_turn(s.home() / "runs" / run_a / "transcript.jsonl", paragraphs);
  write_run(s, run_b, "2026-12-11T00:00:00+00:00", std::nullopt);
  write_long_turn(s.home() / "runs" / run_b / "transcript.jsonl", 4);

  const fs::path shown = s.dir() / "shown.txt";
  const ReaderReport big = read_transcript(s, run_a, "--into '" + shown.string() + "'");
  EXPECT_EQ(big.exit, 0);
  const ReaderReport tiny = read_transcript(s, run_b, "--into /dev/null");
  EXPECT_EQ(tiny.exit, 0);
  EXPECT_LT(static_cast<double>(big.peak_kb - tiny.peak_kb) * 1024, 0.25 * size)
      << big.peak_kb << " KB against " << tiny.peak_kb << " KB for a tiny transcript";

  const std::string head =
      "run " + run_a + "\n\n── turn 1 · $0.0100\n› Write it all out.\np00000000 ";
  const std::string tail =
      "\n\np" + fmt::format("{:08}", paragraphs - 1) + " " + std::string(990, 'x') + "\n⇒ done\n\n";
  EXPECT_EQ(fs::file_size(shown), head.size() - 10 + paragraphs * 1000 + (paragraphs - 1) * 2 +
                                      std::string("\n⇒ done\n\n").size());
  std::ifstream in(shown, std::ios::binary);
  std::string start(head.size(), '\0');
  in.read(start.data(), static_cast<std::streamsize>(start.size()));
  EXPECT_EQ(start, head);
  in.seekg(-static_cast<std::streamoff>(tail.size()), std::ios::end);
  std::string end(tail.size(), '\0');
  in.read(end.data(), static_cast<std::streamsize>(end.size()));
  EXPECT_EQ(end, tail);
}

// `ovrin transcript <id> | head -c 5` over the same turn: the reader is
// gone long before the turn's end, where the first write after the run's
// line would come, and the command ends then, quietly, as a pipeline's
// program does on a closed pipe, having read only the start of the file.
TEST(Transcript, StopsReadingOnceNobodyReadsItsOutput) {
  Scratch s;
  write_run(s, run_a, "2026-12-10T00:00:00+00:00", std::nullopt);
  const std::uintmax_t size =
      write_long_turn(s.home() / "runs" / run_a / "transcript.jsonl", 64 * 1024);
  const ReaderReport report = read_transcript(s, run_a, "--take 5");
  EXPECT_EQ(report.exit, std::nullopt);
  EXPECT_EQ(report.signal, SIGPIPE);
  EXPECT_LT(static_cast<double>(report.read), 0.5 * size) << "of " << size;
}

// One turn of escaped prose whose lines each meet the end of a 64 KiB
// read on another byte: the backslash of an escape on a read's last byte
// and its quote on the next read's first, a four-byte character across two
// reads, the line feed on either side. Every paragraph is shown whole and
// decoded, and nothing is taken for a cut line.
TEST(Transcript, LinesCutByTheReadsAtEveryEscapeAreShownWhole) {
  constexpr std::size_t read = 64 * 1024;
  const std::string head = R"({"type":"assistant","message":{"content":[{"type":"text","text":")";
  const std::string tail = "\"}]}}\n";
  // The string's inside is read 64 bytes at a time: after its six bytes of
  // paragraph number, a backslash falls on the first window's last byte
  // and an emoji across the second window's edge.
  std::string escaped;
  std::string shown;
  for (int i = 0; i < 21; ++i) {
    escaped += R"(\"x)";
    shown += "\"x";
  }
  for (int i = 0; i < 16; ++i) {
    escaped += "\xf0\x9f\x98\x80";
    shown += "\xf0\x9f\x98\x80";
  }
  escaped += R"( caf\u00e9 \ud83d\ude00 \\ \/ end)";
  shown += " caf\xc3\xa9 \xf0\x9f\x98\x80 \\ / end";

  std::vector<std::size_t> cuts = {0, 1, head.size() - 1, head.size()};
  for (std::size_t at = 60; at <= 68; ++at)
    cuts.push_back(head.size() + at);
  for (std::size_t at = 124; at <= 132; ++at)
    cuts.push_back(head.size() + at);
  const std::size_t line_size = head.size() + 6 + escaped.size() + tail.size();
  for (std::size_t back = 3; back > 0; --back)
    cuts.push_back(line_size - back);

  std::string transcript;
  std::string expected = "run " + run_a + "\n\n── turn 1 · $0.0100\n";
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    // A filler event, passed over, brings the line's byte `cuts[i]` to the
    // first byte of a read.
    const std::string filler_head = R"({"type":"system","filler":")";
    const std::size_t line_start = (i + 1) * read - cuts[i];
    const std::size_t filler = line_start - transcript.size() - filler_head.size() - 3;
    transcript += filler_head + std::string(filler, 'f') + "\"}\n";
    ASSERT_EQ(transcript.size(), line_start);
    transcript += head + fmt::format("p{:04} ", i) + escaped + tail;
    expected += (i == 0 ? "" : "\n\n") + fmt::format("p{:04} ", i) + shown;
  }
  transcript += R"({"type":"result","total_cost_usd":0.01,"result":"done"})"
                "\n";
  expected += "\n⇒ done\n\n";

  Scratch s;
  write_run(s, run_a, "2026-12-10T00:00:00+00:00", transcript);
  const CommandResult r = s.ovrin({"transcript", run_a});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);
}

} // namespace
} // namespace ovrin::testing
