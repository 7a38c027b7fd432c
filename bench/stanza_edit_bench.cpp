// One `config <repo> --…` edit of a generated operator.toml with many stanzas,
// against reading the same file the way every command reads it, at 500, 2,000
// and 5,000 stanzas. The edit parses the file, scans its layout, parses the
// edited text again for the tree check and the strict reader, and replaces
// the file, so it costs a few reads; what must hold is that it stays a few
// reads: the ratios printed at the end should stay a small constant as the
// file grows tenfold, never grow with it.

#include "base/files.hpp"
#include "workspace/operator_config.hpp"
#include "workspace/stanza_editor.hpp"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace ovrin;

std::string generated_config(int stanzas) {
  std::string text = "# the operator's own settings\n[daemon]\ninterval_secs = 600\n\n[loop]\n"
                     "enabled = true\nparallel = 4\n\n";
  for (int i = 0; i < stanzas; ++i) {
    text += fmt::format("# repository {}\n[repos.repo-{:05}]\nloop = true  # in the loop\n"
                        "merge = \"{}\"\nsiblings = [\n  \"../lib-{}\",  # shared code\n]\n"
                        "gate = \"make test\"\nremote = \"git@github.com:acme/repo-{}.git\"\n"
                        "pr = true\n\n[repos.repo-{:05}.ci]\nimage = \"rust:1\"\n\n",
                        i, i, i % 3 == 0 ? "auto" : "manual", i, i, i);
  }
  return text;
}

// A scratch home holding a generated operator.toml, one per size.
const fs::path& home_with(int stanzas) {
  static std::map<int, fs::path> homes;
  auto it = homes.find(stanzas);
  if (it != homes.end()) return it->second;
  std::string pattern = (fs::temp_directory_path() / "ovrin-stanza-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  files::write_file(fs::path(pattern) / "operator.toml", generated_config(stanzas));
  return homes.emplace(stanzas, fs::path(pattern)).first->second;
}

void per_stanza(benchmark::State& state, int stanzas) {
  state.counters["per_stanza"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * stanzas,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void ReadOperator(benchmark::State& state) {
  const int stanzas = static_cast<int>(state.range(0));
  const fs::path& home = home_with(stanzas);
  for (auto _ : state) {
    auto config = workspace::load_operator(home);
    benchmark::DoNotOptimize(config);
  }
  per_stanza(state, stanzas);
}
BENCHMARK(ReadOperator)->Arg(500)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond);

// A stanza in the middle of the file, its `loop` switched every time so each
// edit really writes.
void EditStanza(benchmark::State& state) {
  const int stanzas = static_cast<int>(state.range(0));
  const fs::path& home = home_with(stanzas);
  const std::string name = fmt::format("repo-{:05}", stanzas / 2);
  static std::map<int, bool> on_for;
  bool& on = on_for[stanzas];
  for (auto _ : state) {
    workspace::StanzaPatch patch;
    patch.loop = on;
    on = !on;
    auto changes = workspace::edit_repo_stanza(home, name, patch);
    if (changes.empty()) {
      state.SkipWithError("the edit changed nothing");
      break;
    }
  }
  per_stanza(state, stanzas);
}
BENCHMARK(EditStanza)->Arg(500)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond);

// Prints the usual table and keeps what the ratios need.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // With --benchmark_repetitions, the median stands for the benchmark.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      times_[run.run_name.str()] = run.GetAdjustedRealTime();
    }
  }
  void print_ratios() const {
    for (const char* size : {"500", "2000", "5000"}) {
      const auto edit = times_.find(std::string("EditStanza/") + size);
      const auto read = times_.find(std::string("ReadOperator/") + size);
      if (edit != times_.end() && read != times_.end() && read->second > 0)
        std::printf("one edit / one read of operator.toml, %s stanzas: %.2f\n", size,
                    edit->second / read->second);
    }
  }

private:
  std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  std::error_code ec;
  for (const int size : {500, 2000, 5000})
    fs::remove_all(home_with(size), ec);
  return 0;
}
