// The cost of masking secret values. Every line ovrin logs or prints, every
// line of the assistant's stream and every gate output goes through the
// mask, and a run's new blobs are looked through before publishing, so:
//  - MaskLogLine: one 120-byte run-log line, with no value known (the case
//    of most machines), with 12 values known and none in the line, and with
//    one of them in it;
//  - FindInBlob: a `PieceFinder` over 64 MiB of text in 64 KiB pieces with
//    12 values known, none present: the rate a large committed file is read
//    at, next to
//  - MemchrFloor: `memchr` for a byte that is not there over the same bytes,
//    the floor of looking at every byte once.

#include "base/secret_values.hpp"

#include <benchmark/benchmark.h>
#include <cstring>
#include <fmt/format.h>
#include <string>
#include <vector>

namespace {

using namespace ovrin;

std::vector<secrets::Secret> twelve_values() {
  std::vector<secrets::Secret> known;
  for (int i = 0; i < 12; ++i)
    known.push_back(
        {fmt::format("BENCH_{}_TOKEN", i), fmt::format("ghp_bench{:02}abcdefghijklmn", i)});
  return known;
}

std::string text_of(std::size_t size) {
  static const char* const words[] = {"the ", "gate ", "fails ", "because ", "ghp_", "test ",
                                      "now ", "sk-",   "src/",   "lib.rs ",  "42 ",  "token "};
  std::string out;
  for (std::size_t i = 0; out.size() < size; ++i)
    out += words[(i * 7) % std::size(words)];
  out.resize(size);
  return out;
}

void MaskLogLine(benchmark::State& state) {
  secrets::replace_known(state.range(0) ? twelve_values() : std::vector<secrets::Secret>{});
  std::string line = text_of(120);
  if (state.range(1)) line.replace(40, 25, "ghp_bench07abcdefghijklmn");
  for (auto _ : state) {
    std::string copy = line;
    secrets::mask_in_place(copy);
    benchmark::DoNotOptimize(copy);
  }
  secrets::replace_known({});
}
BENCHMARK(MaskLogLine)->ArgNames({"known", "present"})->Args({0, 0})->Args({12, 0})->Args({12, 1});

const std::string& blob() {
  static const std::string bytes = text_of(64 << 20);
  return bytes;
}

void FindInBlob(benchmark::State& state) {
  secrets::replace_known(twelve_values());
  const std::string& bytes = blob();
  for (auto _ : state) {
    secrets::PieceFinder finder;
    for (std::size_t at = 0; at < bytes.size(); at += 64 * 1024)
      finder.feed(std::string_view(bytes).substr(at, 64 * 1024));
    benchmark::DoNotOptimize(finder.found());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  secrets::replace_known({});
}
BENCHMARK(FindInBlob)->Unit(benchmark::kMillisecond);

void MemchrFloor(benchmark::State& state) {
  const std::string& bytes = blob();
  for (auto _ : state)
    benchmark::DoNotOptimize(std::memchr(bytes.data(), '\x01', bytes.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blob().size()));
}
BENCHMARK(MemchrFloor)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
