// `parse_operator` on generated files with many stanzas. The daemon and the
// loop re-read `operator.toml` before every tick and pass, so reading must
// stay linear in the number of stanzas: the per-stanza time reported for 50,
// 500 and 5,000 stanzas should stay flat.

#include "workspace/operator_config.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

namespace {

std::string generated_config(int stanzas) {
  std::string text = "[daemon]\ninterval_secs = 600\n\n[loop]\nenabled = true\nparallel = 4\n\n"
                     "[models]\nladder = [\"haiku\", \"sonnet\", \"opus\"]\n\n";
  for (int i = 0; i < stanzas; ++i) {
    text += fmt::format("# repository {}\n[repos.repo-{:05}]\nloop = true\ntriage = {}\n"
                        "merge = \"{}\"\nmerge_kinds = [\"docs\", \"test\"]\n"
                        "siblings = [\"../lib-{}\"]\ngate = \"make test\"\n"
                        "remote = \"git@github.com:acme/repo-{}.git\"\nhost = \"github\"\n"
                        "pr = true\ngate_timeout_secs = 900\n\n",
                        i, i, i % 2 == 0 ? "true" : "false", i % 3 == 0 ? "auto" : "manual", i, i);
  }
  return text;
}

void ParseOperator(benchmark::State& state) {
  const int stanzas = static_cast<int>(state.range(0));
  const std::string text = generated_config(stanzas);
  for (auto _ : state) {
    auto config = ovrin::workspace::parse_operator(text);
    benchmark::DoNotOptimize(config);
  }
  state.counters["per_stanza"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * stanzas,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ParseOperator)->Arg(50)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
