#include "base/error.hpp"
#include "base/files.hpp"
#include "support/run_record_builder.hpp"
#include "support/temp_dir.hpp"
#include "workspace/run_id.hpp"
#include "workspace/run_record.hpp"
#include "workspace/run_record_reader.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <sys/stat.h>

namespace ovrin::workspace {
namespace {

namespace fs = std::filesystem;
using testing::record_ids;
using testing::RunRecordBuilder;
using testing::TempDir;

std::string members(const std::string& id, const std::string& created_at) {
  return fmt::format(R"("id": "{}", "repo": "web", "mode": "task", "gate": "make test",
    "branch": "ovrin", "model": "haiku", "status": "passed", "created_at": "{}")",
                     id, created_at);
}

// The newest few are found by a look at the start of each record; records
// written by hand or by other versions, where that look cannot be sure or
// could be misled, come out exactly where reading every record whole puts
// them, and records that do not load stay out.
TEST(ListRuns, RecordsOfEveryShapeComeOutInTheOrderOfTheirWholeReading) {
  TempDir home;
  const fs::path runs = home / "runs";
  const auto put = [&](const std::string& id, const std::string& text) {
    files::make_directories(runs / id);
    files::write_file(runs / id / "run.json", text);
  };
  const auto put_record = [&](const RunRecord& r) {
    files::make_directories(runs / r.id);
    write_run_record(r, runs / r.id);
  };
  put_record(RunRecordBuilder().id("aaaaaaaaaaaaaaa1").created_at("2026-01-01T00:00:00Z").build());
  // A prompt far longer than the look at the start, holding a decoy.
  put_record(RunRecordBuilder()
                 .id("aaaaaaaaaaaaaaa2")
                 .prompt(std::string(9000, 'p') + "\", \"created_at\": \"2099")
                 .created_at("2026-01-07T00:00:00Z")
                 .build());
  // Members in another order: nested decoys and escapes before the real one.
  put("aaaaaaaaaaaaaaa3",
      R"({"usage": {"created_at": "2099"}, "turns": [{"n": 1, "model": "x", "created_at": 1}],
          "prompt": "say \"created_at\": \"2099\" \\", )" +
          members("aaaaaaaaaaaaaaa3", "2026-01-05T00:00:00Z") + "}");
  // An escaped name and an escaped value: the same member to a JSON reader.
  put("aaaaaaaaaaaaaaa4",
      R"({"prompt": "p", "created\u005fat": "2026-01-06T00:00:00Z", )"
      R"("id": "aaaaaaaaaaaaaaa4", "repo": "web", "mode": "task", "gate": "g", "branch": "b",)"
      R"( "model": "m", "status": "passed"})");
  put("aaaaaaaaaaaaaaa5",
      "{\"prompt\": \"p\", " + members("aaaaaaaaaaaaaaa5", "2026-01-0\\u0034T00:00:00Z") + "}");
  // Records that do not load, however new they look at the start.
  put("bbbbbbbbbbbbbbb1", "{" + members("bbbbbbbbbbbbbbb1", "2099-01-01T00:00:00Z") +
                              ", \"prompt\": \"p\", \"id\": \"twice\"}");
  put("bbbbbbbbbbbbbbb2",
      "{" + members("bbbbbbbbbbbbbbb2", "2099-01-01T00:00:00Z") + ", \"prompt\": \"p\"} trailing");
  put("bbbbbbbbbbbbbbb3", "{\"created_at\": \"2099-01-01T00:00:00Z\", \"prompt\": ");
  files::make_directories(runs / "bbbbbbbbbbbbbbb4" / "run.json");

  const std::vector<std::string> newest_first = {"aaaaaaaaaaaaaaa2", "aaaaaaaaaaaaaaa4",
                                                 "aaaaaaaaaaaaaaa3", "aaaaaaaaaaaaaaa5",
                                                 "aaaaaaaaaaaaaaa1"};
  for (std::size_t limit = 1; limit <= newest_first.size() + 1; ++limit) {
    const std::size_t n = std::min(limit, newest_first.size());
    EXPECT_EQ(record_ids(list_runs(runs, limit)),
              std::vector<std::string>(newest_first.begin(), newest_first.begin() + n))
        << "limit " << limit;
  }
  std::vector<std::string> entries;
  for (const RunEntry& entry : list_run_entries(runs))
    entries.push_back(entry.dir_name);
  EXPECT_EQ(entries, newest_first);
}

// Random damage to records (bytes replaced by JSON's own punctuation, cuts,
// members moved to the front): whatever the look at the start makes of them,
// the newest few are the first of the records read whole. Under the
// sanitizers this is also the look's bounded random-input run.
TEST(ListRuns, DamagedRecordsListAsReadingThemWholeLists) {
  TempDir home;
  const fs::path runs = home / "runs";
  std::mt19937 random(1212);
  const std::string punctuation = "{}[],:\"\\ x0u";
  for (int i = 0; i < 300; ++i) {
    const std::string id = fmt::format("{:016x}", i);
    const RunRecord record =
        RunRecordBuilder()
            .id(id)
            .prompt(std::string(random() % 3 == 0 ? 5000 : 10, 'p'))
            .created_at(fmt::format("2026-01-{:02}T00:00:00Z", 1 + random() % 28))
            .build();
    files::make_directories(runs / id);
    write_run_record(record, runs / id);
    std::string text = files::read_file(runs / id / "run.json");
    switch (random() % 4) {
    case 0:
      for (int n = 1 + random() % 3; n > 0; --n)
        text[random() % text.size()] = punctuation[random() % punctuation.size()];
      break;
    case 1:
      text.resize(random() % text.size());
      break;
    case 2: // a decoy member in front of every other
      text.insert(1, R"("x": {"created_at": "2099"}, "created_at2": "2098", )");
      break;
    default:
      break;
    }
    files::write_file(runs / id / "run.json", text);
  }
  std::vector<std::string> whole;
  for (const RunEntry& entry : list_run_entries(runs))
    whole.push_back(entry.record.id);
  ASSERT_GT(whole.size(), 100u);
  for (const std::size_t limit : {1u, 7u, 60u, 400u}) {
    const std::size_t n = std::min<std::size_t>(limit, whole.size());
    EXPECT_EQ(record_ids(list_runs(runs, limit)),
              std::vector<std::string>(whole.begin(), whole.begin() + n))
        << "limit " << limit;
  }
}

// More records than two batches of a walk's reading hold, among them damaged
// ones, a record that is a directory and one that is a FIFO, and names that
// are no run ids. Every other record says it is still running; a day's
// records (January 1 to 6) are all of one kind.
void write_many_runs(const fs::path& runs) {
  std::mt19937 random(1413);
  // A few records rendered once, each written under many ids.
  std::vector<std::string> texts;
  for (int i = 0; i < 6; ++i) {
    const TempDir scratch;
    write_run_record(RunRecordBuilder()
                         .id("@@@@@@@@@@@@@@@@")
                         .status(i % 2 ? RunStatus::running : RunStatus::passed)
                         .created_at(fmt::format("2026-01-{:02}T00:00:00Z", 1 + i))
                         .prompt(fmt::format("prompt {}", i))
                         .build(),
                     scratch.path());
    texts.push_back(files::read_file(scratch / "run.json"));
  }
  for (int i = 0; i < 2600; ++i) {
    const std::string id = fmt::format("{:016x}", random());
    std::string text = texts[random() % texts.size()];
    // Some are copies of another run's record, some are cut short.
    text.replace(text.find("@@@@@@@@@@@@@@@@"), 16, random() % 50 == 0 ? "0123456789abcdef" : id);
    if (random() % 20 == 0) text.resize(random() % text.size());
    files::make_directories(runs / id);
    files::write_file(runs / id / "run.json", text);
  }
  files::make_directories(runs / "fedcba9876543210" / "run.json");
  files::make_directories(runs / "fedcba9876543211");
  ASSERT_EQ(::mkfifo((runs / "fedcba9876543211" / "run.json").c_str(), 0600), 0);
  files::make_directories(runs / "not-a-run");
  write_run_record(RunRecordBuilder().id("not-a-run").build(), runs / "not-a-run");
}

std::vector<RunEntry> walk_whole(const fs::path& runs, ReadOn on) {
  std::vector<RunEntry> entries;
  for_each_run_entry(
      runs, RecordTexts::all, [&](RunEntry&& entry) { entries.push_back(std::move(entry)); }, on);
  return entries;
}

// A walk that reads the records on a few threads hands over what a walk on
// one thread does, in the same order.
TEST(RunEntries, ReadOnAFewThreadsTheyComeAsReadOnOne) {
  TempDir home;
  const fs::path runs = home / "runs";
  write_many_runs(runs);

  const std::vector<RunEntry> one = walk_whole(runs, ReadOn::this_thread);
  const std::vector<RunEntry> few = walk_whole(runs, ReadOn::a_few_threads);
  ASSERT_GT(one.size(), 2 * 1024u);
  ASSERT_EQ(few.size(), one.size());
  for (std::size_t i = 0; i < one.size(); ++i) {
    ASSERT_EQ(few[i].dir_name, one[i].dir_name) << i;
    ASSERT_EQ(few[i].record, one[i].record) << i;
  }
}

// A walk in the order of the ids hands over every record a walk in the
// directory's order does, each with its place in that order, while the
// batches after the one handed over are read.
TEST(RunEntries, InTheOrderOfTheIdsEachComesWithItsPlaceInTheListing) {
  TempDir home;
  const fs::path runs = home / "runs";
  write_many_runs(runs);
  // Every run id the directory lists, in its order, loading or not.
  std::vector<std::string> listing;
  {
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(runs.c_str()), ::closedir);
    ASSERT_TRUE(dir);
    while (const dirent* entry = ::readdir(dir.get()))
      if (is_run_id(entry->d_name)) listing.emplace_back(entry->d_name);
  }
  std::map<std::string, RunRecord> loaded;
  for (RunEntry& entry : walk_whole(runs, ReadOn::this_thread))
    loaded.emplace(entry.dir_name, std::move(entry.record));

  std::vector<std::pair<RunEntry, std::size_t>> by_id;
  for_each_run_entry_by_id(runs, RecordTexts::all, [&](RunEntry&& entry, std::size_t place) {
    by_id.emplace_back(std::move(entry), place);
  });
  ASSERT_EQ(by_id.size(), loaded.size());
  for (std::size_t i = 0; i < by_id.size(); ++i) {
    const auto& [entry, place] = by_id[i];
    if (i > 0) {
      ASSERT_LT(by_id[i - 1].first.dir_name, entry.dir_name) << i;
    }
    ASSERT_LT(place, listing.size()) << i;
    ASSERT_EQ(entry.dir_name, listing[place]) << i;
    ASSERT_EQ(entry.record, loaded.at(entry.dir_name)) << i;
  }
}

// A taker that throws ends the walk with its exception, whichever batch is
// being read meanwhile, and leaves nothing reading: the next walk is whole.
TEST(RunEntries, AWalkItsTakerStopsEndsThereAndTheNextIsWhole) {
  TempDir home;
  const fs::path runs = home / "runs";
  write_many_runs(runs);
  const std::size_t all = walk_whole(runs, ReadOn::this_thread).size();
  for (const std::size_t stop_at : {std::size_t{0}, std::size_t{1500}, all - 1}) {
    std::size_t taken = 0;
    const auto take = [&] {
      if (taken++ == stop_at) throw std::runtime_error("stop");
    };
    EXPECT_THROW(for_each_run_entry(
                     runs, RecordTexts::all, [&](RunEntry&&) { take(); }, ReadOn::a_few_threads),
                 std::runtime_error);
    EXPECT_EQ(taken, stop_at + 1);
    taken = 0;
    EXPECT_THROW(
        for_each_run_entry_by_id(runs, RecordTexts::all, [&](RunEntry&&, std::size_t) { take(); }),
        std::runtime_error);
    EXPECT_EQ(taken, stop_at + 1);
    EXPECT_EQ(walk_whole(runs, ReadOn::a_few_threads).size(), all);
  }
}

// A walk given a reading of its own hands over what that reading made of
// each text, on a few threads as on one, in the directory's order: here a
// run still going whole, any other run only its id, status and time, and
// nothing of the records the reading refuses.
TEST(RunEntries, AReadingOfItsOwnMakesEachRecordOnAnyThread) {
  TempDir home;
  const fs::path runs = home / "runs";
  write_many_runs(runs);
  const RecordFields few{"id", "status", "created_at"};
  const RecordReading read = [&](std::string_view text) {
    RunRecord record = parse_run_record(text, few);
    if (record.created_at.starts_with("2026-01-04")) throw Error("refused");
    if (record.status == RunStatus::running) return parse_run_record(text);
    return record;
  };
  std::vector<RunEntry> expected;
  std::size_t refused = 0;
  for (RunEntry& entry : walk_whole(runs, ReadOn::this_thread)) {
    const RunRecord& whole = entry.record;
    if (whole.created_at.starts_with("2026-01-04")) {
      ++refused;
      continue;
    }
    if (whole.status != RunStatus::running) {
      RunRecord kept;
      kept.id = whole.id;
      kept.status = whole.status;
      kept.created_at = whole.created_at;
      entry.record = kept;
    }
    expected.push_back(std::move(entry));
  }
  ASSERT_GT(refused, 0u);
  for (const ReadOn on : {ReadOn::this_thread, ReadOn::a_few_threads}) {
    std::vector<RunEntry> entries;
    for_each_run_entry(
        runs, read, [&](RunEntry&& entry) { entries.push_back(std::move(entry)); }, on);
    ASSERT_EQ(entries.size(), expected.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      ASSERT_EQ(entries[i].dir_name, expected[i].dir_name) << i;
      ASSERT_EQ(entries[i].record, expected[i].record) << i;
    }
  }
}

} // namespace
} // namespace ovrin::workspace
