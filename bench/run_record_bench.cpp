// One run record read and written, against the floors in the same run: the
// record reader against the strict JSON reader building a tree of the same
// text (the reader exists because reports read every record there is), and
// `write_run_record` against writing the same bytes with the atomic writer.
// The record is a realistic one: 30 turns and a 4 KB final message of
// several paragraphs, so escapes are read too.

#include "base/files.hpp"
#include "base/strict_json.hpp"
#include "realistic_record.hpp"
#include "workspace/run_record.hpp"
#include "workspace/run_record_reader.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <string>

namespace fs = std::filesystem;
using namespace ovrin;

namespace {

std::string final_text() {
  std::string text;
  while (text.size() < 4096)
    text += "The login test failed because the \\\"session\\\" cookie was dropped on restart."
            "\\n\\nI kept it in the store\\tand added a test.\\n";
  return text;
}

std::string record_text() {
  return realistic_record(1234, final_text());
}

void per_record(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void ReadRecord(benchmark::State& state) {
  const std::string text = record_text();
  for (auto _ : state)
    benchmark::DoNotOptimize(workspace::parse_run_record(text));
  per_record(state, text.size());
}
BENCHMARK(ReadRecord)->Unit(benchmark::kMicrosecond);

void ReadRecordWithoutLongTexts(benchmark::State& state) {
  const std::string text = record_text();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        workspace::parse_run_record(text, workspace::RecordTexts::without_long_texts));
  per_record(state, text.size());
}
BENCHMARK(ReadRecordWithoutLongTexts)->Unit(benchmark::kMicrosecond);

// What the status screen and the clean-up read of every record: a few
// members kept, every other one checked all the same.
void ReadRecordFewMembers(benchmark::State& state) {
  const std::string text = record_text();
  const workspace::RecordFields fields{"repo",        "mode",        "status",
                                       "created_at",  "pid",         "task_kind",
                                       "task_effort", "escalations", "pid_started"};
  for (auto _ : state)
    benchmark::DoNotOptimize(workspace::parse_run_record(text, fields));
  per_record(state, text.size());
}
BENCHMARK(ReadRecordFewMembers)->Unit(benchmark::kMicrosecond);

// What `ovrin gc` keeps of every record, from the record its benchmark
// writes (a final message without escapes): the clean-up's members only.
void ReadRecordForCleanUp(benchmark::State& state) {
  const std::string text = realistic_record(1234, std::string(4096, 'x'));
  const workspace::RecordFields fields{"id",  "repo",        "status", "created_at",
                                       "pid", "pid_started", "pushed"};
  for (auto _ : state)
    benchmark::DoNotOptimize(workspace::parse_run_record(text, fields));
  per_record(state, text.size());
}
BENCHMARK(ReadRecordForCleanUp)->Unit(benchmark::kMicrosecond);

// The floor of reading: the strict reader's tree of the same text.
void StrictJsonTree(benchmark::State& state) {
  const std::string text = record_text();
  for (auto _ : state)
    benchmark::DoNotOptimize(json::parse_strict(text));
  per_record(state, text.size());
}
BENCHMARK(StrictJsonTree)->Unit(benchmark::kMicrosecond);

struct Scratch {
  Scratch() {
    char pattern[] = "/tmp/ovrin-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
  }
  ~Scratch() { fs::remove_all(dir); }
  fs::path dir;
};

void WriteRecord(benchmark::State& state) {
  const Scratch scratch;
  const workspace::RunRecord record = workspace::parse_run_record(record_text());
  for (auto _ : state)
    workspace::write_run_record(record, scratch.dir);
  per_record(state, fs::file_size(scratch.dir / "run.json"));
}
BENCHMARK(WriteRecord)->Unit(benchmark::kMicrosecond);

// The floor of writing: the same bytes through the same atomic writer.
void WriteSameBytes(benchmark::State& state) {
  const Scratch scratch;
  workspace::write_run_record(workspace::parse_run_record(record_text()), scratch.dir);
  const std::string bytes = files::read_file(scratch.dir / "run.json");
  for (auto _ : state)
    files::write_file_atomic(scratch.dir / "run.json", bytes, files::RenameWording::renaming);
  per_record(state, bytes.size());
}
BENCHMARK(WriteSameBytes)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
