// Reading the assistant's event stream: what a line leaves in the
// transcript, the run log and the turn's outputs.

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/strict_json.hpp"
#include "base/text.hpp"
#include "run/assistant/claude_stream.hpp"
#include "support/error_of.hpp"
#include "support/known_secrets.hpp"
#include "support/run_log.hpp"
#include "support/temp_dir.hpp"

#include <cmath>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ovrin::run {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::error_of;
using text::debug_quote;
using workspace::Usage;

TEST(TraceLine, SaysWhatTheModelSaidOrElseWhichToolsItCalled) {
  const std::string long_command(150, 'c');
  struct Case {
    std::string event;
    std::optional<std::string> trace;
  };
  const Case cases[] = {
      // Text wins over tool calls; blocks joined by one space, white space
      // collapsed.
      {R"({"type":"assistant","message":{"content":[
          {"type":"text","text":"\n  Hello  \n"},
          {"type":"tool_use","name":"Read","input":{"file_path":"/a"}},
          {"type":"text","text":"\n world\t"}]}})",
       "· Hello world"},
      {R"({"type":"assistant","message":{"content":[
          {"type":"tool_use","name":"Read","input":{"file_path":"/x/y.rs"}},
          {"type":"tool_use","name":"Bash","input":{"description":"only"}}]}})",
       "  Read /x/y.rs, Bash"},
      // The first of file_path, path, command, pattern that is a text.
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Grep",
          "input":{"pattern":"p","path":"src","file_path":7}}]}})",
       "  Grep src"},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash",
          "input":{"command":")" +
           long_command + R"("}}]}})",
       "  Bash " + std::string(100, 'c') + "…"},
      // Blank text falls back to the tools; a block without a text name
      // makes no entry.
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":" \n "},
          {"type":"tool_use","name":3},{"type":"tool_use","name":"Edit"}]}})",
       "  Edit"},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","input":{}}]}})",
       std::nullopt},
      {R"({"type":"assistant","message":{"content":"not a list"}})", std::nullopt},
      {R"({"type":"assistant"})", std::nullopt},
      // One line however many results failed; only the JSON value true.
      {R"({"type":"user","message":{"content":[
          {"type":"tool_result","is_error":false},
          {"type":"tool_result","is_error":true},
          {"type":"tool_result","is_error":true}]}})",
       "  ! a tool call failed"},
      {R"({"type":"user","message":{"content":[{"type":"tool_result","is_error":"true"},
          {"type":"text","text":"hi","is_error":true}]}})",
       std::nullopt},
      {R"({"type":"result","result":"done"})", std::nullopt},
      {R"({"type":"system","subtype":"init"})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trace_line(json::parse_strict(c.event)), c.trace) << c.event;
  }
}

TEST(ClaudeStream, AResultEventGivesCostTextAndModelUsage) {
  struct Case {
    std::string event;
    double cost;
    std::string text;
    Usage usage;
  };
  const Case cases[] = {
      {R"({"type":"result","total_cost_usd":0.5,"result":"done"})", 0.5, "done", {}},
      // The older name only when the current one is absent.
      {R"({"type":"result","cost_usd":0.5})", 0.5, "", {}},
      {R"({"type":"result","total_cost_usd":"0.5","cost_usd":0.7})", 0.0, "", {}},
      {R"({"type":"result","total_cost_usd":null,"cost_usd":0.7})", 0.0, "", {}},
      {R"({"type":"result","total_cost_usd":2})", 2.0, "", {}},
      {R"({"type":"result","result":["not","text"]})", 0.0, "", {}},
      // Per-model figures summed; `usage` and `is_error` are never read.
      {R"({"type":"result","is_error":true,"total_cost_usd":0.3,"result":"x",
          "usage":{"input_tokens":5,"output_tokens":5},
          "modelUsage":{
            "a":{"inputTokens":100,"outputTokens":20,"cacheReadInputTokens":3000,
                 "cacheCreationInputTokens":40,"costUSD":0.25},
            "b":{"inputTokens":1,"outputTokens":2,"cacheReadInputTokens":3,
                 "cacheCreationInputTokens":4,"costUSD":1}}})",
       0.3,
       "x",
       {101, 22, 3003, 44, 1.25}},
      // Counts that are not non-negative integers count 0; a cost may be any
      // number; entries that are not objects add nothing.
      {R"({"type":"result","modelUsage":{
            "a":{"inputTokens":1.5,"outputTokens":-2,"cacheReadInputTokens":"3",
                 "cacheCreationInputTokens":7,"costUSD":"1"},
            "b":[1,2],
            "c":{"costUSD":0.5}}})",
       0.0,
       "",
       {0, 0, 0, 7, 0.5}},
      {R"({"type":"result","modelUsage":[{"inputTokens":1}]})", 0.0, "", {}},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    ClaudeStream stream(dir / "transcript.jsonl", dir.path());
    std::string line = c.event;
    std::erase(line, '\n');
    stream.take_line(line);
    EXPECT_EQ(stream.outputs().cost_usd, c.cost) << c.event;
    EXPECT_EQ(stream.outputs().text, c.text) << c.event;
    EXPECT_EQ(stream.outputs().usage, c.usage) << c.event;
  }
}

TEST(ClaudeStream, EachResultReplacesTheLastAndOtherLinesLeaveThemAlone) {
  testing::TempDir dir;
  ClaudeStream stream(dir / "transcript.jsonl", dir.path());
  stream.take_line(
      R"({"type":"result","total_cost_usd":1,"result":"first","modelUsage":{"m":{"inputTokens":9}}})");
  stream.take_line(R"({"type":"assistant","message":{"content":[]}})");
  stream.take_line("not json");
  EXPECT_EQ(stream.outputs(), (StreamOutputs{"first", 1.0, {9, 0, 0, 0, 0.0}}));
  stream.take_line(R"({"type":"result","total_cost_usd":0.25})");
  EXPECT_EQ(stream.outputs(), (StreamOutputs{"", 0.25, {}}));
}

// Reads `written` through a pipe, as the turn reads the child's output.
struct StreamRun {
  StreamEnd end = StreamEnd::finished;
  std::string error;
  StreamOutputs outputs;
};
StreamRun read_through_pipe(const std::string& written, const std::filesystem::path& run_dir,
                            std::size_t line_cap = claude_line_cap) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  std::jthread writer([&] {
    std::string_view rest = written;
    while (!rest.empty()) {
      const ssize_t n = ::write(fds[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fds[1]);
  });
  process::LineReader reader(fds[0], -1, line_cap);
  StreamRun run;
  run.error = error_of([&] {
    run.end = read_claude_stream(reader, Clock::now() + 60s, run_dir / "transcript.jsonl", run_dir,
                                 run.outputs);
  });
  // The writer may still be blocked on a reader that gave up.
  ::close(fds[0]);
  return run;
}

TEST(ReadClaudeStream, AnInvalidLineEndsTheStreamAndKeepsWhatCameBefore) {
  testing::TempDir dir;
  const StreamRun run = read_through_pipe("{\"type\":\"result\",\"total_cost_usd\":0.5}\n"
                                          "\n"
                                          "ok \xe2\x82\n" // a cut-off character
                                          "{\"type\":\"result\",\"total_cost_usd\":9}\n",
                                          dir.path());
  EXPECT_EQ(run.error, "reading claude's output: line 3 is not valid UTF-8");
  EXPECT_EQ(run.outputs.cost_usd, 0.5);
  EXPECT_EQ(testing::read_text(dir / "transcript.jsonl"),
            "{\"type\":\"result\",\"total_cost_usd\":0.5}\n");
}

TEST(ReadClaudeStream, ALineLongerThanTheCapIsCutKeptAndNotRead) {
  const std::size_t cap = 80;
  const std::string kept = R"({"type":"result","total_cost_usd":0.5,"result":"kept"})";
  // A result past the cap adds no cost, text or usage, however it ends.
  const std::string long_result = R"({"type":"result","total_cost_usd":9,"result":")" +
                                  std::string(100, 'x') +
                                  R"(","modelUsage":{"m":{"inputTokens":9,"costUSD":9}}})";
  // The cap falls inside the 40th "é": the start keeps 39 of them.
  std::string accents = "\"";
  for (int i = 0; i < 60; ++i)
    accents += "\xc3\xa9";
  const std::string said =
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"}]}})";
  ASSERT_LE(said.size(), cap);
  testing::TempDir dir;
  const StreamRun run = read_through_pipe(
      kept + "\n" + long_result + "\n" + accents + "\n" + said + "\n", dir.path(), cap);
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.outputs, (StreamOutputs{"kept", 0.5, {}}));
  EXPECT_EQ(testing::read_text(dir / "transcript.jsonl"), kept + "\n" + long_result.substr(0, cap) +
                                                              "…\n" + accents.substr(0, 79) +
                                                              "…\n" + said + "\n");
  EXPECT_EQ(testing::run_log_messages(dir.path()),
            (std::vector<std::string>{
                "line 2 of claude's output ran past 80 bytes — the transcript keeps its start, "
                "and the run does not read it",
                "line 3 of claude's output ran past 80 bytes — the transcript keeps its start, "
                "and the run does not read it",
                "· hi",
            }));

  // The start of a cut line is held to UTF-8 as a whole line is.
  testing::TempDir bad;
  EXPECT_EQ(
      read_through_pipe("{\"a\":\"\xff" + std::string(100, 'x') + "\n", bad.path(), cap).error,
      "reading claude's output: line 1 is not valid UTF-8");
}

// A line cut where a known value begins keeps none of that value: the
// assistant chooses where its lines end, and could leave all but the last
// bytes of its login in the transcript.
TEST(ClaudeStream, ACutLineKeepsNoPartOfAValueTheCutWentThrough) {
  const std::string token = "sk-ant-oat01-Zq8mVx2LcT4nWb8ZyA3sDfGh6JkP";
  const testing::KnownSecrets known({secrets::Secret{"CLAUDE_CODE_OAUTH_TOKEN", token}});
  testing::TempDir dir;
  ClaudeStream stream(dir / "transcript.jsonl", dir.path());
  stream.take_cut_line("{\"type\":\"assistant\",\"text\":\"" + token.substr(0, token.size() - 3));
  const std::string kept = files::read_file(dir / "transcript.jsonl");
  EXPECT_EQ(kept.find(token.substr(0, 12)), std::string::npos) << kept;
  EXPECT_NE(kept.find("[masked CLAUDE_CODE_OAUTH_TOKEN]"), std::string::npos) << kept;
}

TEST(ReadClaudeStream, AWakeUpEndsTheWaitAtOnce) {
  testing::TempDir dir;
  int fds[2], wake[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::pipe(wake), 0);
  ASSERT_EQ(::write(fds[1], "{\"type\":\"result\",\"result\":\"seen\"}\n", 35), 35);
  ASSERT_EQ(::write(wake[1], "x", 1), 1);
  process::LineReader reader(fds[0], wake[0]);
  StreamOutputs outputs;
  // Nothing is read once the wake-up is there, however long the deadline.
  EXPECT_EQ(read_claude_stream(reader, Clock::time_point::max(), dir / "t", dir.path(), outputs),
            StreamEnd::woken);
  EXPECT_EQ(outputs.text, "");
  for (int fd : {fds[0], fds[1], wake[0], wake[1]})
    ::close(fd);
}

TEST(CollectClaudeStderr, KeepsTheLast200LinesAndStopsAtABadOne) {
  struct Case {
    std::string written;
    std::vector<std::string> kept;
    std::size_t max_line = process::LineReader::no_max_line;
  };
  std::string many;
  std::vector<std::string> last;
  for (int n = 1; n <= 300; ++n) {
    many += "line " + std::to_string(n) + "\r\n";
    if (n > 100) last.push_back("line " + std::to_string(n));
  }
  const Case cases[] = {
      {many, last},
      {"a\n\nb", {"a", "", "b"}},
      {"good\n\xff\nlost\n", {"good"}},
      {"", {}},
      // A line the reader cut is kept as cut, without the character the cut
      // went through, and its '\r' is no line ending.
      {"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\nshort\r\nabcdef\rgh\n",
       {"\xe2\x82\xac\xe2\x82\xac", "short", "abcdef\r"},
       7},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::jthread writer([&] {
      std::string_view rest = c.written;
      while (!rest.empty()) {
        const ssize_t n = ::write(fds[1], rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(fds[1]);
    });
    process::LineReader reader(fds[0], -1, c.max_line);
    EXPECT_EQ(collect_claude_stderr(reader, Clock::now() + 60s), c.kept)
        << debug_quote(c.written.substr(0, 40));
    writer.join();
    ::close(fds[0]);
  }
}

TEST(AppendTranscriptLine, AppendsTheLineAndANewlineToWhatIsThere) {
  testing::TempDir dir;
  const auto transcript = dir / "transcript.jsonl";
  testing::write_text(transcript, "earlier\n");
  append_transcript_line(transcript, "{\"a\":1}");
  append_transcript_line(transcript, "next");
  EXPECT_EQ(testing::read_text(transcript), "earlier\n{\"a\":1}\nnext\n");
  // A transcript that cannot be written is no failure.
  append_transcript_line(dir / "missing" / "transcript.jsonl", "lost");
}

TEST(OneLineSummary, CollapsesWhiteSpaceAndCutsByCharacters) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string summary;
  };
  const Case cases[] = {
      {"  a \n\t b  ", 10, "a b"},
      {"\xe2\x80\x83 \n", 5, ""},
      {"héllo wörld", 5, "héllo…"},
      {"exactly", 7, "exactly"},
      // The cut falls right after a collapsed space, or right before one.
      {"ab   cd", 3, "ab …"},
      {"ab   cd", 2, "ab…"},
      {"ab cd  ", 5, "ab cd"},
      {"a\xff"
       "b c",
       3,
       "a\xef\xbf\xbd"
       "b…"},
      {"abc", 0, "…"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(one_line_summary(c.text, c.n), c.summary) << debug_quote(c.text);
}

TEST(IsTransientApiError, KnowsTheEightPhrasesInAnyCase) {
  struct Case {
    std::string text;
    bool transient;
  };
  const Case cases[] = {
      {"API Error: Connection refused", true},
      {"getaddrinfo ENOTFOUND api.example.com", true},
      {"read ECONNRESET: Connection Reset by peer", true},
      {"CONNECTION TIMED OUT", true},
      {"connect: Network unreachable", true},
      {"Can't reach the API right now", true},
      {"No route to host", true},
      {"Rate limited", false},
      {"error: tests failed", false},
      {"", false},
      // Full Unicode lower-casing: the Kelvin sign is a "k"; a dotted
      // capital I is an "i" with a dot, not an "i".
      {"NETWOR\xe2\x84\xaa UNREACHABLE", true},
      {"AP\xc4\xb0 ERROR", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_transient_api_error(c.text), c.transient) << debug_quote(c.text);
}

} // namespace
} // namespace ovrin::run
