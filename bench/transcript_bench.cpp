// `ovrin transcript` over a 100 MB transcript of 250,000 events (and one of
// a tenth of that), against `cat` of the same file (one reused buffer) in the
// same run: the renderer parses every event, and most of a transcript is tool
// output it never shows. Peak memory of both sizes shows that the reading is streamed:
// it stays the same when the file grows tenfold. Then 100 MB of prose in one
// turn, all of it shown: the turn's text is read again from the file rather
// than held, so its peak memory stays near that of the many small turns.

#include "command_timing.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// The input of a tool call as the model writes them: a file read, an edit
// of a few lines of code (line feeds, quotes and backslashes escaped, a
// character outside ASCII as the assistant escapes it), a shell command
// with quotes.
std::string tool_input(int call) {
  switch (call) {
  case 0:
    return R"("name":"Read","input":{"file_path":"/home/dev/web/src/auth/login.rs","limit":400})";
  case 1:
    return R"("name":"Edit","input":{"file_path":"/home/dev/web/src/auth/login.rs",)"
           R"("old_string":"fn login(user: &str) -> Result<Token> {\n    let path = \"C:\\\\keys\";\n)"
           R"(    check(user)?;\n    Ok(Token::new(user))\n}","new_string":"fn login(user: &str))"
           R"( -> Result<Token> {\n    let path = \"C:\\\\keys\";\n    check(user)?;\n)"
           R"(    log::info!(\"caf\u00e9 login for {user}\");\n    Ok(Token::new(user))\n}"})";
  default:
    return R"("name":"Bash","input":{"command":"cargo test --workspace -- login )" +
           std::to_string(call) +
           R"( 2>&1 | grep -E \"FAILED|panicked\"","description":"Run the login tests"})";
  }
}

// Ten events a turn, as a working run writes them: the person's text, the
// model's prose and tool calls, large tool results, one of them failed, and
// the turn's result.
void write_turn(std::ofstream& out, int turn) {
  const std::string output(520, 'o');
  out << R"({"type":"user","message":{"content":[{"type":"text","text":"The gate failed at turn )"
      << turn << R"(; fix the failing test."}]}})" << '\n';
  for (int call = 0; call < 4; ++call) {
    out << R"({"type":"assistant","message":{"content":[{"type":"text","text":"Reading the )"
        << "test file " << call << R"( before I change it."},{"type":"tool_use","id":"toolu_)"
        << turn << '_' << call << R"(",)" << tool_input(call) << "}]}}" << '\n';
    out << R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"toolu_)"
        << turn << '_' << call << R"(","is_error":)" << (call == 3 ? "true" : "false")
        << R"(,"content":"running 12 tests\n)" << output << R"(\ntest result: FAILED"}]}})" << '\n';
  }
  out << R"({"type":"result","subtype":"success","total_cost_usd":0.0421,"result":"Fixed the )"
      << R"(login test.","modelUsage":{"claude-sonnet-4-5":{"inputTokens":1200,)"
      << R"("outputTokens":340,"cacheReadInputTokens":52000,"costUSD":0.0421}}})" << '\n';
}

fs::path make_run_dir(const fs::path& home, const std::string& id) {
  const fs::path dir = home / "runs" / id;
  fs::create_directories(dir);
  std::ofstream(dir / "run.json") << R"({"id": ")" << id << R"(", "repo": "web", "mode": "prompt",
    "prompt": "fix it", "gate": "true", "branch": "ovrin", "model": "sonnet",
    "status": "passed", "created_at": "2026-12-10T00:00:00+00:00"})";
  return dir;
}

void make_run(const fs::path& home, const std::string& id, int events) {
  std::ofstream out(make_run_dir(home, id) / "transcript.jsonl");
  for (int turn = 0; turn < events / 10; ++turn)
    write_turn(out, turn);
}

// One turn of `megabytes` of the model's prose, in paragraphs of 1000 bytes,
// each an event of its own.
void make_long_turn_run(const fs::path& home, const std::string& id, int megabytes) {
  std::ofstream out(make_run_dir(home, id) / "transcript.jsonl");
  out << R"({"type":"user","message":{"content":[{"type":"text","text":"Write it all out."}]}})"
      << '\n';
  const std::string filler(990, 'x');
  for (int i = 0; i < megabytes * 1024; ++i)
    out << R"({"type":"assistant","message":{"content":[{"type":"text","text":")"
        << fmt::format("p{:08} ", i) << filler << R"("}]}})" << '\n';
  out << R"({"type":"result","total_cost_usd":0.01,"result":"done"})" << '\n';
}

} // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  char pattern[] = "/tmp/ovrin-bench-XXXXXX";
  const fs::path scratch = ::mkdtemp(pattern);
  long turns_peak_kb = 0;
  for (const int events : {25000, 250000}) {
    const fs::path home = scratch / fmt::format("h{}", events);
    const std::string id = "0123456789abcdef";
    make_run(home, id, events);
    const fs::path transcript = home / "runs" / id / "transcript.jsonl";
    const auto megabytes = static_cast<double>(fs::file_size(transcript)) / (1024.0 * 1024.0);
    const std::vector<std::pair<std::string, std::string>> env = {{"OVRIN_HOME", home.string()}};
    const std::vector<ovrin::bench::TimedCommand> commands = {
        ovrin::bench::reused_buffer_cat(fmt::format("cat ({} events)", events),
                                        "runs/" + id + "/transcript.jsonl", home),
        {fmt::format("ovrin transcript ({} events)", events),
         {OVRIN_BINARY, "transcript", id},
         env,
         home},
    };
    const auto timings = ovrin::bench::time_commands(commands, rounds);
    ovrin::bench::print_ratios(commands, timings);
    turns_peak_kb = ovrin::bench::peak_rss_kb(commands[1]);
    std::printf("peak memory of `ovrin transcript` over %d events (%.0f MB): %ld KB\n\n", events,
                megabytes, turns_peak_kb);
  }
  {
    const fs::path home = scratch / "long-turn";
    const std::string id = "0123456789abcdef";
    make_long_turn_run(home, id, 100);
    const std::vector<ovrin::bench::TimedCommand> commands = {
        ovrin::bench::reused_buffer_cat("cat (one 100 MB turn)", "runs/" + id + "/transcript.jsonl",
                                        home),
        {"ovrin transcript (one 100 MB turn)",
         {OVRIN_BINARY, "transcript", id},
         {{"OVRIN_HOME", home.string()}},
         home},
    };
    const auto timings = ovrin::bench::time_commands(commands, rounds);
    ovrin::bench::print_ratios(commands, timings);
    const long peak = ovrin::bench::peak_rss_kb(commands[1]);
    const double ratio = static_cast<double>(peak) / static_cast<double>(turns_peak_kb);
    std::printf("peak memory of `ovrin transcript` over one turn of 100 MB of prose: %ld KB "
                "(%.2f of its peak over 100 MB of turns)\n\n",
                peak, ratio);
    ovrin::bench::note_for_summary("peak memory of ovrin transcript over one 100 MB turn", ratio);
  }
  fs::remove_all(scratch);
  return 0;
}
