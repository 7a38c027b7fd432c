// Memory that what the assistant prints cannot grow, as the peak resident
// memory of the commands themselves (their own high-water mark, read as
// they exit):
//  - `ovrin run` whose stand-in assistant prints one line of 300 MB before
//    its result, against one that prints a line of 3 MB: the run cuts a line
//    at the transcript's line cap, so it holds at most one cap's worth of it
//    whatever the assistant prints;
//  - `ovrin transcript` and `ovrin usage` over a transcript of 1 GB of
//    ordinary turns against one of 100 MB, and over 100 MB of turns with one
//    line of 300 MB among them: both read a piece at a time, so memory stays
//    the same when the file grows tenfold or holds one enormous line.
// The figures noted for bench/run are ratios: the run's peak over the
// 400 MB it must stay under, and each reader's peak over its peak at 100 MB
// (for the enormous line that is the cap's worth it may hold, 16 MiB grown
// by doubling, some five times the small peak).
// Usage: long_lines_bench

#include "bench_git.hpp"
#include "bench_support.hpp"
#include "command_timing.hpp"

#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace ovrin;

namespace {

constexpr std::size_t kMegabyte = 1024 * 1024;
constexpr double kRunBoundKb = 400.0 * 1024;

// The stand-in assistant: takes its prompt, prints one assistant event of
// OVRIN_BENCH_LINE_BYTES bytes of text, then its result.
fs::path write_stand_in(const fs::path& scratch) {
  const fs::path path = scratch / "long-line-claude";
  std::ofstream(path)
      << "#!/bin/sh\ncat >/dev/null\n"
         "printf "
         "'{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"'\n"
         "head -c \"$OVRIN_BENCH_LINE_BYTES\" /dev/zero | tr '\\0' x\n"
         "printf '\"}]}}\\n{\"type\":\"result\",\"total_cost_usd\":0.25,\"result\":\"done\","
         "\"modelUsage\":{\"m\":{\"inputTokens\":1,\"outputTokens\":2,\"costUSD\":0.25}}}\\n'\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// A home with the repository `tool` registered: one commit on main.
fs::path make_run_home(const fs::path& scratch) {
  const fs::path home = scratch / "run-home";
  const fs::path repo = scratch / "tool";
  bench::git(scratch, {"init", "-q", "-b", "main", repo.string()});
  bench::git(repo, {"-c", "user.name=Bench", "-c", "user.email=bench@example.invalid", "commit",
                    "-q", "--allow-empty", "-m", "first"});
  const bench::TimedCommand add{"ovrin add",
                                {OVRIN_BINARY, "add", "tool", "--path", repo.string()},
                                {{"OVRIN_HOME", home}},
                                scratch};
  bench::run_once_ms(add);
  return home;
}

// The peak of one run of `ovrin run` whose assistant prints a line of
// `bytes`, in KB.
long run_peak_kb(const fs::path& scratch, const fs::path& home, const fs::path& stand_in,
                 std::size_t bytes) {
  return bench::peak_rss_kb({"ovrin run",
                             {OVRIN_BINARY, "run", "tool", "say something", "--gate", "true",
                              "--claude-bin", stand_in.string()},
                             {{"OVRIN_HOME", home.string()},
                              {"OVRIN_BENCH_LINE_BYTES", std::to_string(bytes)},
                              {"NO_COLOR", "1"}},
                             scratch});
}

// One turn of ten events, as a working run writes them: the person's text,
// the model's prose and tool calls, tool results (one failed) and the result.
std::string turn_events() {
  const std::string output(520, 'o');
  std::string turn =
      R"({"type":"user","message":{"content":[{"type":"text","text":"The gate failed; fix it."}]}})"
      "\n";
  for (int call = 0; call < 4; ++call) {
    turn += fmt::format(
        R"({{"type":"assistant","message":{{"content":[{{"type":"text","text":"Reading test file {0}."}},{{"type":"tool_use","id":"toolu_{0}","name":"Bash","input":{{"command":"cargo test -- login {0}"}}}}]}}}})"
        "\n",
        call);
    turn += fmt::format(
        R"({{"type":"user","message":{{"content":[{{"type":"tool_result","tool_use_id":"toolu_{}","is_error":{},"content":"running 12 tests\n{}\ntest result: FAILED"}}]}}}})"
        "\n",
        call, call == 3 ? "true" : "false", output);
  }
  turn += R"({"type":"result","total_cost_usd":0.0421,"result":"Fixed it.","modelUsage":)"
          R"({"claude-sonnet-4-5":{"inputTokens":1200,"outputTokens":340,"costUSD":0.0421}}})"
          "\n";
  return turn;
}

// A home holding one run whose transcript is `bytes` of turns, with a line
// of `long_line` bytes after the first turn when that is not 0. The record
// has no usage, so `ovrin usage` sums the transcript.
fs::path make_transcript_home(const fs::path& scratch, const std::string& name, std::size_t bytes,
                              std::size_t long_line) {
  const fs::path home = scratch / name;
  const fs::path dir = home / "runs" / "0123456789abcdef";
  fs::create_directories(dir);
  std::ofstream(dir / "run.json")
      << R"({"id": "0123456789abcdef", "repo": "web", "mode": "prompt", "prompt": "fix it",
            "gate": "true", "branch": "ovrin", "model": "sonnet", "status": "passed",
            "created_at": "2026-12-10T00:00:00+00:00"})";
  std::ofstream out(dir / "transcript.jsonl", std::ios::binary);
  const std::string turn = turn_events();
  for (std::size_t written = 0; written < bytes; written += turn.size()) {
    out << turn;
    if (long_line > 0 && written == 0) {
      out << R"({"type":"user","message":{"content":[{"type":"text","text":")";
      const std::string chunk(kMegabyte, 'y');
      for (std::size_t left = long_line; left > 0; left -= std::min(left, chunk.size()))
        out.write(chunk.data(), static_cast<std::streamsize>(std::min(left, chunk.size())));
      out << "\"}]}}\n";
    }
  }
  return home;
}

long reader_peak_kb(const fs::path& home, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {OVRIN_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return bench::peak_rss_kb({"reader", argv, {{"OVRIN_HOME", home.string()}}, home});
}

} // namespace

int main() {
  const fs::path scratch = bench::make_scratch_directory("ovrin-long-lines");

  const fs::path run_home = make_run_home(scratch);
  const fs::path stand_in = write_stand_in(scratch);
  const long small_line = run_peak_kb(scratch, run_home, stand_in, 3 * kMegabyte);
  const long large_line = run_peak_kb(scratch, run_home, stand_in, 300 * kMegabyte);
  std::printf("peak memory of `ovrin run` whose assistant prints a line of 3 MB: %ld KB\n",
              small_line);
  std::printf("peak memory of `ovrin run` whose assistant prints a line of 300 MB: %ld KB "
              "(%.2f of 400 MB)\n\n",
              large_line, static_cast<double>(large_line) / kRunBoundKb);
  bench::note_for_summary("peak memory of ovrin run with a 300 MB line",
                          static_cast<double>(large_line) / kRunBoundKb);
  fs::remove_all(run_home);

  const struct {
    std::string name;
    std::size_t bytes;
    std::size_t long_line;
  } transcripts[] = {
      {"100 MB of turns", 100 * kMegabyte, 0},
      {"1 GB of turns", 1024 * kMegabyte, 0},
      {"100 MB of turns and a line of 300 MB", 100 * kMegabyte, 300 * kMegabyte},
  };
  const std::vector<std::pair<std::string, std::vector<std::string>>> readers = {
      {"ovrin transcript", {"transcript", "0123456789abcdef"}},
      {"ovrin usage", {"usage"}},
  };
  std::vector<long> base(readers.size());
  for (const auto& t : transcripts) {
    const fs::path home = make_transcript_home(scratch, "transcript-home", t.bytes, t.long_line);
    for (std::size_t i = 0; i < readers.size(); ++i) {
      const long peak = reader_peak_kb(home, readers[i].second);
      if (base[i] == 0) base[i] = peak;
      const double ratio = static_cast<double>(peak) / static_cast<double>(base[i]);
      std::printf("peak memory of `%s` over %s: %ld KB (%.2f of its peak at 100 MB)\n",
                  readers[i].first.c_str(), t.name.c_str(), peak, ratio);
      if (t.bytes != 100 * kMegabyte || t.long_line != 0)
        bench::note_for_summary(fmt::format("peak memory of {} over {}", readers[i].first, t.name),
                                ratio);
    }
    fs::remove_all(home);
  }
  fs::remove_all(scratch);
  return 0;
}
