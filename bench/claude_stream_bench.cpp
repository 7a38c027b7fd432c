// Reading the assistant's event stream: 100,000 events of about 2 KB each
// (what the model says, tool calls, tool results, system lines, and a result
// now and then) through `read_claude_stream` into `transcript.jsonl`, with
// its trace lines in the run log, against `cat` of the same bytes into a
// file in the same run, reported as a ratio (ours / cat's). `cat` runs with
// the allocator thresholds that keep it from paying for fresh pages, so it
// is the floor of reading and writing those bytes at all.
// Rounds alternate between the two so the machine's noise falls on both;
// the outputs are removed between rounds, outside the timing. The run log's
// events are not printed (its file is still written), so the terminal is
// not what is measured.
// Usage: claude_stream_bench [rounds]

#include "base/log.hpp"
#include "base/process.hpp"
#include "bench_support.hpp"
#include "run/assistant/claude_stream.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using ovrin::bench::median;

constexpr int kEvents = 100000;
constexpr std::size_t kEventBytes = 2048;

// Filler of `n` bytes that reads like text and needs no JSON escaping.
std::string words(std::size_t n, int seed) {
  static const char* const vocabulary[] = {"the ",    "gate ",   "fails ", "because ", "login ",
                                           "cookie ", "test ",   "now ",   "passes ",  "fix ",
                                           "src/",    "lib.rs ", "error ", "line ",    "42 "};
  std::string out;
  for (int i = seed; out.size() < n; ++i)
    out += vocabulary[static_cast<unsigned>(i * 7 + seed) % std::size(vocabulary)];
  out.resize(n);
  return out;
}

// One event line of about kEventBytes, without its newline.
std::string event(int i) {
  const std::string session = R"("session_id":"1557ef0b-b114-4748-b687-28bea89877bf")";
  switch (i % 10) {
  case 0:
    return fmt::format(R"({{"type":"system","subtype":"status","status":"{}",{}}})",
                       words(kEventBytes - 100, i), session);
  case 1:
  case 2:
    return fmt::format(
        R"({{"type":"assistant","message":{{"id":"msg_{}","type":"message","role":"assistant","content":[{{"type":"tool_use","id":"toolu_{}","name":"Bash","input":{{"command":"{}","description":"run it"}}}}]}},{}}})",
        i, i, words(kEventBytes - 260, i), session);
  case 3:
  case 4:
  case 5:
    return fmt::format(
        R"({{"type":"user","message":{{"role":"user","content":[{{"tool_use_id":"toolu_{}","type":"tool_result","content":"{}","is_error":{}}}]}},{}}})",
        i, words(kEventBytes - 220, i), i % 20 == 3 ? "true" : "false", session);
  case 9:
    if (i % 100 == 99) {
      return fmt::format(
          R"({{"type":"result","subtype":"success","is_error":false,"total_cost_usd":0.{},"result":"{}","modelUsage":{{"opus":{{"inputTokens":2400,"outputTokens":100,"cacheReadInputTokens":8000,"cacheCreationInputTokens":600,"costUSD":0.0162}}}},{}}})",
          i, words(kEventBytes - 330, i), session);
    }
    [[fallthrough]];
  default:
    return fmt::format(
        R"({{"type":"assistant","message":{{"id":"msg_{}","type":"message","role":"assistant","content":[{{"type":"text","text":"{}"}}]}},{}}})",
        i, words(kEventBytes - 180, i), session);
  }
}

double ours_ms(const fs::path& input, const fs::path& run_dir) {
  const int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror("open");
    std::exit(1);
  }
  ovrin::process::LineReader reader(fd);
  ovrin::run::StreamOutputs outputs;
  const auto start = Clock::now();
  ovrin::run::read_claude_stream(reader, Clock::time_point::max(), run_dir / "transcript.jsonl",
                                 run_dir, outputs);
  const auto end = Clock::now();
  ::close(fd);
  if (outputs.usage.input_tokens != 2400) {
    std::fprintf(stderr, "the stream was not read: no result event seen\n");
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(end - start).count();
}

double cat_ms(const fs::path& input, const fs::path& output) {
  ovrin::process::SpawnOptions options;
  options.argv = {"/bin/sh", "-c",           "exec cat \"$1\" > \"$2\"",
                  "sh",      input.string(), output.string()};
  options.cwd = "/";
  options.env_set = {{"MALLOC_MMAP_THRESHOLD_", "4194304"}, {"MALLOC_TRIM_THRESHOLD_", "67108864"}};
  options.out = ovrin::process::Stdio::Null;
  const auto start = Clock::now();
  auto child = ovrin::process::Child::spawn(options);
  const auto status = child.wait();
  const auto end = Clock::now();
  if (!status.success()) {
    std::fprintf(stderr, "cat failed: %s\n", status.describe().c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(end - start).count();
}

} // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  ovrin::log::get("ovrin::run").set_level(spdlog::level::warn);
  char pattern[] = "/tmp/ovrin-stream-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path scratch = pattern;
  const fs::path input = scratch / "stream.jsonl";
  {
    std::ofstream out(input, std::ios::binary);
    for (int i = 0; i < kEvents; ++i)
      out << event(i) << '\n';
  }
  const fs::path run_dir = scratch / "run";
  std::vector<double> ours, cats;
  for (int round = 0; round < rounds; ++round) {
    fs::remove_all(run_dir);
    fs::create_directories(run_dir);
    ours.push_back(ours_ms(input, run_dir));
    fs::remove(scratch / "copy.jsonl");
    cats.push_back(cat_ms(input, scratch / "copy.jsonl"));
  }
  const double bytes = static_cast<double>(fs::file_size(input));
  const double ours_median = median(ours), cat_median = median(cats);
  std::printf("%d events, %.0f MB\n", kEvents, bytes / 1e6);
  std::printf("read_claude_stream into transcript.jsonl  median %8.1f ms\n", ours_median);
  std::printf("cat into a file                            median %8.1f ms\n", cat_median);
  std::printf("ratio (ours / cat)                          %8.1f\n", ours_median / cat_median);
  fs::remove_all(scratch);
  return 0;
}
