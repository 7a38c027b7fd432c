#include "base/process.hpp"
#include "base/process_identity.hpp"
#include "support/run_record_builder.hpp"
#include "support/temp_dir.hpp"
#include "workspace/run_cleanup.hpp"
#include "workspace/run_record.hpp"
#include "workspace/stripped_runs.hpp"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace ovrin::workspace {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::numbered_run_id;
using testing::read_text;
using testing::RunRecordBuilder;
using testing::TempDir;
using testing::write_text;

using Names = std::vector<std::string>;
const Names kRecords = {"log.txt", "run.json", "transcript.jsonl"};

// A run directory as a finished run leaves it: its three permanent files and
// what a run works with, including the awkward kinds of entry.
void put_run(const fs::path& runs, const std::string& dir_name, const RunRecord& record) {
  const fs::path dir = runs / dir_name;
  fs::create_directories(dir);
  write_run_record(record, dir);
  write_text(dir / "log.txt", "[10:00:00] started\n");
  write_text(dir / "transcript.jsonl", "{}\n");
  write_text(dir / "checkout" / "src" / "main.c", "int main;\n");
  write_text(dir / "checkout" / "target" / "debug" / "big.o", "0101");
  write_text(dir / "cancel", "");
  write_text(dir / "run.json.tmp", "{");
  write_text(dir / "deny.sh", "#!/bin/sh\n");
  write_text(dir / "name \xff not utf-8", "x");
  fs::create_directories(dir / "checkout" / "locked" / "inner");
  write_text(dir / "checkout" / "locked" / "inner" / "f", "x");
  ::chmod((dir / "checkout" / "locked").c_str(), 0555);
}

// A judge that finds nothing worth keeping in any run.
const KeepJudge keep_none = [](const StripCandidate&) { return std::optional<std::string>(); };

RunRecord finished_record(int n) {
  return RunRecordBuilder()
      .id(numbered_run_id(n))
      .created_at(fmt::format("2026-12-{:02}T00:00:00+00:00", n))
      .build();
}

// A run still going, driven by this very process: no sweep finishes it.
RunRecord running_record(int n) {
  RunRecord record = finished_record(n);
  record.status = RunStatus::running;
  record.pid = static_cast<std::uint32_t>(::getpid());
  record.pid_started = process::start_time(*record.pid);
  return record;
}

// What the clean-up strips, as the daemon and `gc` call it.
StripResult clean_up(const fs::path& runs, std::size_t keep, const KeepJudge& judge) {
  const TidyResult tidy = tidy_runs(runs, keep, judge);
  EXPECT_EQ(tidy.reaped, Names{}) << "no run here is abandoned";
  return tidy.strip;
}

TEST(StripFinishedRuns, StripsOldFinishedRunsToTheirRecordsAndKeepsTheNewest) {
  TempDir home;
  const fs::path runs = home / "runs";
  // Day 1 is the oldest. Days 1..7 finished; day 8 still running (counts
  // toward the kept); day 2 running among the old ones; day 9 an old
  // finished run already stripped.
  for (int day = 1; day <= 8; ++day)
    put_run(runs, numbered_run_id(day),
            day == 2 || day == 8 ? running_record(day) : finished_record(day));
  const RunRecord stripped_before =
      RunRecordBuilder().id(numbered_run_id(9)).created_at("2026-11-30T00:00:00+00:00").build();
  fs::create_directories(runs / numbered_run_id(9));
  write_run_record(stripped_before, runs / numbered_run_id(9));
  // A directory by a kept name stays too.
  fs::create_directories(runs / numbered_run_id(9) / "log.txt");
  const Names whole = names_in(runs / numbered_run_id(8));

  // Newest first: 8 7 6 5 4 | 3 2 1 9. Of the old ones, 2 runs and 9 has
  // nothing more to lose.
  EXPECT_EQ(clean_up(runs, 5, keep_none).stripped, 2u);
  for (int day : {8, 7, 6, 5, 4, 2})
    EXPECT_EQ(names_in(runs / numbered_run_id(day)), whole) << day;
  for (int day : {3, 1}) {
    EXPECT_EQ(names_in(runs / numbered_run_id(day)), kRecords) << day;
    EXPECT_EQ(load_run_record(runs / numbered_run_id(day)), finished_record(day));
    EXPECT_EQ(read_text(runs / numbered_run_id(day) / "log.txt"), "[10:00:00] started\n");
  }
  EXPECT_EQ(names_in(runs / numbered_run_id(9)), (Names{"log.txt", "run.json"}));

  EXPECT_EQ(clean_up(runs, 5, keep_none).stripped, 0u);
  // Keep 0 strips every finished run, and still no running one.
  EXPECT_EQ(clean_up(runs, 0, keep_none).stripped, 4u);
  for (int day : {7, 6, 5, 4})
    EXPECT_EQ(names_in(runs / numbered_run_id(day)), kRecords) << day;
  EXPECT_EQ(names_in(runs / numbered_run_id(2)), whole);
  EXPECT_EQ(names_in(runs / numbered_run_id(8)), whole);
}

TEST(StripFinishedRuns, NeverFollowsASymbolicLinkOut) {
  TempDir home;
  const fs::path runs = home / "runs";
  const fs::path outside = home / "outside";
  write_text(outside / "precious" / "a.txt", "keep me");
  write_text(outside / "file.txt", "keep me too");
  put_run(runs, numbered_run_id(1), finished_record(1));
  fs::create_directory_symlink(outside / "precious",
                               runs / numbered_run_id(1) / "checkout" / "to-dir");
  fs::create_symlink(outside / "file.txt", runs / numbered_run_id(1) / "to-file");
  fs::create_directory_symlink(outside,
                               runs / numbered_run_id(1) / "checkout" / "src" / "deep-link");
  // A run directory that is itself a link to somewhere else is not touched.
  const fs::path elsewhere = home / "elsewhere";
  put_run(home.path(), "elsewhere", finished_record(2));
  fs::create_directory_symlink(elsewhere, runs / numbered_run_id(2));
  const Names elsewhere_before = names_in(elsewhere);

  EXPECT_EQ(clean_up(runs, 0, keep_none).stripped, 1u);
  EXPECT_EQ(names_in(runs / numbered_run_id(1)), kRecords);
  EXPECT_EQ(read_text(outside / "precious" / "a.txt"), "keep me");
  EXPECT_EQ(read_text(outside / "file.txt"), "keep me too");
  EXPECT_EQ(names_in(outside), (Names{"file.txt", "precious"}));
  EXPECT_EQ(names_in(elsewhere), elsewhere_before);
}

TEST(StripFinishedRuns, ARecordThatIsNotItsDirectorysOwnIsNeverActedOn) {
  TempDir home;
  const fs::path runs = home / "runs";
  write_text(home / "repos.toml", "root = \"~/x\"\n");
  put_run(runs, numbered_run_id(1), finished_record(1));
  const Names whole = names_in(runs / numbered_run_id(1));
  for (const std::string& forged :
       std::vector<std::string>{"", "..", "/", ".", numbered_run_id(1), "../..",
                                numbered_run_id(1) + "/..", "0000000000000ABC"}) {
    RunRecord record = finished_record(2);
    record.id = forged;
    put_run(runs, "0000000000000abc", record);
    EXPECT_EQ(clean_up(runs, 0, keep_none).stripped, 1u) << forged; // run 1 only, the first time
    EXPECT_EQ(names_in(runs / "0000000000000abc").size(), whole.size()) << forged;
    EXPECT_TRUE(fs::exists(home / "repos.toml")) << forged;
    EXPECT_TRUE(fs::exists(runs / numbered_run_id(1) / "run.json")) << forged;
    fs::remove_all(runs / "0000000000000abc");
    put_run(runs, numbered_run_id(1), finished_record(1));
  }
}

TEST(StripFinishedRuns, ARunWhoseDriverStillRunsIsLeftWholeWhateverItsRecordSays) {
  TempDir home;
  const fs::path runs = home / "runs";
  process::SpawnOptions options;
  options.argv = {"sleep", "300"};
  options.cwd = "/";
  process::Child driver = process::Child::spawn(options);
  const auto pid = static_cast<std::uint32_t>(driver.pid());
  const auto self = static_cast<std::uint32_t>(::getpid());
  struct Case {
    const char* why;
    RunRecord record;
    bool stripped;
  };
  const auto driven_by = [](int day, std::uint32_t pid, std::optional<std::string> started) {
    RunRecord record = finished_record(day);
    record.pid = pid;
    record.pid_started = std::move(started);
    return record;
  };
  const Case cases[] = {
      {"another live driver with its start", driven_by(1, pid, process::start_time(pid)), false},
      {"another live driver, no start recorded", driven_by(2, pid, std::nullopt), false},
      {"the pid now names another process", driven_by(3, pid, "Thu Jan  1 00:00:00 1970"), true},
      {"this process: its status decides", driven_by(4, self, process::start_time(self)), true},
  };
  for (const Case& c : cases)
    put_run(runs, c.record.id, c.record);
  EXPECT_EQ(clean_up(runs, 0, keep_none).stripped, 2u);
  for (const Case& c : cases)
    EXPECT_EQ(names_in(runs / c.record.id) == kRecords, c.stripped) << c.why;
}

// The newest runs are picked out while the records stream past in the
// order of their ids, holding only as many as are kept: runs created in
// shuffled order, several on the same second, come out exactly as the
// listing orders them, for a keep below, at and above their number.
TEST(StripFinishedRuns, TheNewestAreKeptWhateverOrderTheDirectoryListsThemIn) {
  constexpr int kRuns = 40;
  for (const std::size_t keep : {0u, 1u, 7u, 39u, 40u, 41u}) {
    SCOPED_TRACE(keep);
    TempDir home;
    const fs::path runs = home / "runs";
    std::vector<std::pair<std::string, std::string>> made; // created_at, id
    for (int n = 1; n <= kRuns; ++n) {
      RunRecord record = finished_record(n);
      // Days out of order, three runs to a day.
      record.created_at = fmt::format("2026-11-{:02}T00:00:00+00:00", 1 + (n * 17) % 14);
      put_run(runs, record.id, record);
      made.emplace_back(record.created_at, record.id);
    }
    std::vector<std::string> newest;
    for (const RunEntry& entry : list_run_entries(runs))
      newest.push_back(entry.dir_name);
    ASSERT_EQ(newest.size(), static_cast<std::size_t>(kRuns));
    newest.resize(std::min<std::size_t>(keep, kRuns));

    std::vector<std::string> judged;
    const StripResult result = clean_up(runs, keep, [&](const StripCandidate& run) {
      judged.emplace_back(run.id);
      return std::optional<std::string>();
    });
    EXPECT_EQ(result.stripped, kRuns - newest.size());
    for (const auto& [created_at, id] : made) {
      const bool kept = std::find(newest.begin(), newest.end(), id) != newest.end();
      EXPECT_EQ(names_in(runs / id) == kRecords, !kept) << id << " " << created_at;
      EXPECT_EQ(std::find(judged.begin(), judged.end(), id) != judged.end(), !kept) << id;
    }
  }
}

TEST(StripFinishedRuns, ARunItsJudgeGivesAReasonForStaysWholeAndIsListed) {
  TempDir home;
  const fs::path runs = home / "runs";
  // Newest first: 5 (running) 4 | 3 2 1. Only the older finished runs are
  // put to the judge, each with its own directory and record.
  for (int day = 1; day <= 5; ++day) {
    RunRecord record = day == 5 ? running_record(day) : finished_record(day);
    record.repo = fmt::format("repo-{}", day);
    record.pushed = day == 2;
    put_run(runs, numbered_run_id(day), record);
  }
  const Names whole = names_in(runs / numbered_run_id(1));
  std::vector<std::string> asked;
  const KeepJudge judge = [&](const StripCandidate& run) -> std::optional<std::string> {
    asked.push_back(
        fmt::format("{} {} {} {}", run.id, run.dir.filename().string(), run.repo, run.pushed));
    if (run.id == numbered_run_id(3)) return "3 commits that reached no branch of repo-3";
    if (run.id == numbered_run_id(1)) return "uncommitted changes in its checkout";
    return std::nullopt;
  };

  const StripResult result = clean_up(runs, 2, judge);
  EXPECT_EQ(result.stripped, 1u);
  ASSERT_EQ(result.kept.size(), 2u);
  EXPECT_EQ(result.kept[0].id, numbered_run_id(3));
  EXPECT_EQ(result.kept[0].reason, "3 commits that reached no branch of repo-3");
  EXPECT_EQ(result.kept[1].id, numbered_run_id(1));
  EXPECT_EQ(result.kept[1].reason, "uncommitted changes in its checkout");
  // The judge is asked as each run falls out of the newest, which follows
  // the order of the ids, not the listing's: each is asked once.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (Names{fmt::format("{0} {0} repo-1 false", numbered_run_id(1)),
                          fmt::format("{0} {0} repo-2 true", numbered_run_id(2)),
                          fmt::format("{0} {0} repo-3 false", numbered_run_id(3))}));
  for (int day : {5, 4, 3, 1})
    EXPECT_EQ(names_in(runs / numbered_run_id(day)), whole) << day;
  EXPECT_EQ(names_in(runs / numbered_run_id(2)), kRecords);
}

// The records are read in the order of their ids, which says nothing of
// their age, their place in the directory or their state: a home of every
// kind of run, ids shuffled against days, is stripped, kept and reported as
// the listing's order says, and so again by the passes after it, which go
// by the book.
TEST(StripFinishedRuns, AMixedHomeIsStrippedAndReportedAsItsListingSaysWhateverTheIds) {
  TempDir home;
  const fs::path runs = home / "runs";
  process::SpawnOptions options;
  options.argv = {"sleep", "300"};
  options.cwd = "/";
  process::Child other_driver = process::Child::spawn(options);
  const auto other = static_cast<std::uint32_t>(other_driver.pid());
  enum class Left { whole, records, untouched };
  struct Row {
    const char* what;
    int id; // its run id's number
    int day;
    std::function<void(RunRecord&)> shape;
    Left left;
    bool reaped;
    bool stripped_now; // counted by the first pass
    bool judged;       // put to the judge at each pass
  };
  const auto live_here = [](RunRecord& r) {
    r.status = RunStatus::running;
    r.pid = static_cast<std::uint32_t>(::getpid());
    r.pid_started = process::start_time(*r.pid);
  };
  const auto driver_gone = [](RunRecord& r) {
    r.status = RunStatus::running;
    r.pid = static_cast<std::uint32_t>(::getpid());
    r.pid_started = "Thu Jan  1 00:00:00 1970";
  };
  const auto failed_with_work = [](RunRecord& r) {
    r.status = RunStatus::failed;
    r.repo = "unlanded";
  };
  const auto failed = [](RunRecord& r) { r.status = RunStatus::failed; };
  const auto other_live = [other](RunRecord& r) {
    r.pid = other;
    r.pid_started = process::start_time(other);
  };
  const auto passed = [](RunRecord&) {};
  const Row rows[] = {
      {"the newest, passed", 0x90, 20, passed, Left::whole, false, false, false},
      {"running, its driver alive", 0x15, 19, live_here, Left::whole, false, false, false},
      {"running, its driver gone", 0xa1, 5, driver_gone, Left::records, true, true, true},
      {"failed with unlanded work", 0x03, 10, failed_with_work, Left::whole, false, false, true},
      {"old and passed", 0x77, 3, passed, Left::records, false, true, true},
      {"stripped already", 0x42, 4, passed, Left::records, false, false, true},
      {"finished, another live driver", 0x08, 6, other_live, Left::whole, false, false, false},
      {"failed with unlanded work, newer", 0x99, 12, failed_with_work, Left::whole, false, false,
       true},
      {"old and failed", 0x21, 1, failed, Left::records, false, true, true},
  };
  for (const Row& row : rows) {
    RunRecord record = finished_record(row.day);
    record.id = numbered_run_id(row.id);
    record.repo = "app";
    row.shape(record);
    if (std::string_view(row.what) != "stripped already") {
      put_run(runs, record.id, record);
      continue;
    }
    fs::create_directories(runs / record.id);
    write_run_record(record, runs / record.id);
    write_text(runs / record.id / "log.txt", "[10:00:00] started\n");
    write_text(runs / record.id / "transcript.jsonl", "{}\n");
  }
  // A record that is not its directory's own: never touched.
  RunRecord forged = finished_record(2);
  forged.id = numbered_run_id(0x50);
  put_run(runs, numbered_run_id(0x51), forged);
  const Names whole = names_in(runs / numbered_run_id(0x90));

  const auto pass = [&](std::size_t expect_stripped, const Names& expect_reaped) {
    Names judged;
    const TidyResult tidy = tidy_runs(runs, 2, [&](const StripCandidate& run) {
      judged.emplace_back(run.id);
      return run.repo == "unlanded" ? std::optional<std::string>("work that reached no branch")
                                    : std::nullopt;
    });
    EXPECT_EQ(tidy.reaped, expect_reaped);
    EXPECT_EQ(tidy.strip.stripped, expect_stripped);
    // Kept whole for their work, newest first.
    ASSERT_EQ(tidy.strip.kept.size(), 2u);
    EXPECT_EQ(tidy.strip.kept[0].id, numbered_run_id(0x99));
    EXPECT_EQ(tidy.strip.kept[1].id, numbered_run_id(0x03));
    EXPECT_EQ(tidy.strip.kept[1].reason, "work that reached no branch");
    for (const Row& row : rows) {
      const fs::path dir = runs / numbered_run_id(row.id);
      EXPECT_EQ(names_in(dir), row.left == Left::whole ? whole : kRecords) << row.what;
      EXPECT_EQ(std::count(judged.begin(), judged.end(), numbered_run_id(row.id)),
                row.judged ? 1 : 0)
          << row.what;
    }
    EXPECT_EQ(names_in(runs / numbered_run_id(0x51)), whole) << "not its directory's own";
  };
  const auto count = static_cast<std::size_t>(
      std::count_if(std::begin(rows), std::end(rows), [](const Row& r) { return r.stripped_now; }));
  pass(count, Names{numbered_run_id(0xa1)});
  // Later passes, the first of them noting what is stripped, the next going
  // by the book, find nothing more to do and say the same of the rest.
  std::this_thread::sleep_for(settle_margin + std::chrono::milliseconds(50));
  pass(0, Names{});
  pass(0, Names{});
}

// A stripped run that changes after a pass noted it is stripped by the next
// pass just as a pass that never saw it strips it.
TEST(StripFinishedRuns, AStrippedRunThatChangesIsStrippedAsIfNoPassHadNotedIt) {
  struct Case {
    const char* change;
    std::function<void(const fs::path&)> apply;
    Names left;
    bool stripped; // something was removed
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}, kRecords, false},
      {"the deny script comes back", [](const fs::path& dir) { write_text(dir / "deny.sh", ""); },
       kRecords, true},
      {"a checkout appears",
       [](const fs::path& dir) { write_text(dir / "web" / "target" / "big.o", "0101"); }, kRecords,
       true},
      {"a link appears",
       [](const fs::path& dir) { fs::create_directory_symlink("/", dir / "root"); }, kRecords,
       true},
      {"a permanent file is renamed",
       [](const fs::path& dir) { fs::rename(dir / "log.txt", dir / "log.old"); },
       (Names{"run.json", "transcript.jsonl"}), true},
      {"a permanent file becomes a directory",
       [](const fs::path& dir) {
         fs::remove(dir / "log.txt");
         write_text(dir / "log.txt" / "inner", "x");
       },
       kRecords, false},
  };
  const int n = static_cast<int>(std::size(cases));
  TempDir noted;
  TempDir fresh;
  for (const TempDir* home : {&noted, &fresh}) {
    for (int i = 1; i <= n; ++i)
      put_run(*home / "runs", numbered_run_id(i), finished_record(i));
    ASSERT_EQ(clean_up(*home / "runs", 0, keep_none).stripped, std::size_t(n));
  }
  std::this_thread::sleep_for(settle_margin + std::chrono::milliseconds(50));
  for (const TempDir* home : {&noted, &fresh})
    ASSERT_EQ(clean_up(*home / "runs", 0, keep_none).stripped, 0u);
  // The pass noted every run; the other home forgets what it noted.
  {
    const int fd = ::open((noted / "runs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    StrippedRunsPass book(fd);
    for (int i = 1; i <= n; ++i) {
      struct stat st {};
      ASSERT_EQ(::lstat((noted / "runs" / numbered_run_id(i)).c_str(), &st), 0);
      EXPECT_TRUE(book.unchanged(numbered_run_id(i), st)) << i;
    }
    ::close(fd);
  }
  fs::remove(fresh / "runs" / std::string(stripped_runs_book));

  for (const TempDir* home : {&noted, &fresh})
    for (int i = 1; i <= n; ++i)
      cases[i - 1].apply(*home / "runs" / numbered_run_id(i));
  const auto changed = static_cast<std::size_t>(
      std::count_if(std::begin(cases), std::end(cases), [](const Case& c) { return c.stripped; }));
  EXPECT_EQ(clean_up(noted / "runs", 0, keep_none).stripped, changed);
  EXPECT_EQ(clean_up(fresh / "runs", 0, keep_none).stripped, changed);
  for (int i = 1; i <= n; ++i) {
    const Case& c = cases[i - 1];
    EXPECT_EQ(names_in(noted / "runs" / numbered_run_id(i)), c.left) << c.change;
    EXPECT_EQ(names_in(fresh / "runs" / numbered_run_id(i)), c.left) << c.change;
  }
}

} // namespace
} // namespace ovrin::workspace
