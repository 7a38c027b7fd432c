/*
 * Tests the per-repository memory of task attempts, kept as one JSON file under `memory`. Most
 * tests call remember_run, which loads the file, updates one task and saves it, and then look at
 * the result through load_task_state or as raw text. Loading answers damage with an empty state,
 * saving throws, and remember_run turns that failure into a printed warning. The last test runs
 * two writing processes against a reader to show that a save replaces the file whole.
 */
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/output.hpp"
#include "base/strict_json.hpp"
#include "base/time.hpp"
#include "support/pinned_clock.hpp"
#include "support/temp_dir.hpp"
#include "workspace/loop_memory.hpp"
#include "workspace/workspace.hpp"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <sys/wait.h>
#include <unistd.h>

namespace ovrin::workspace {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// 2026-03-05T14:02:11.250 UTC
const time::TimePoint kAt =
    time::TimePoint{std::chrono::seconds(1772719331)} + std::chrono::milliseconds(250);

using testing::PinnedClock;

// `created_at` is over two minutes before kAt, so a `last_at` taken from the record instead of the
// clock would show. `pushed` is not set, which keeps the branch out of the memory.
RunRecord finished(const std::string& id, const std::string& status) {
  RunRecord r;
  r.id = id;
  r.repo = "web";
  r.mode = RecordMode::task;
  r.branch = "skav/0001";
  r.model = "haiku";
  r.status = workspace::StoredRunStatus::from_word(status);
  r.created_at = "2026-03-05T14:00:00+00:00";
  return r;
}

Turn turn_on(const std::string& model) {
  Turn t;
  t.n = 1;
  t.model = model;
  return t;
}

TEST(LoopMemory, FirstRunCreatesTheDirectoryAndTheFile) {
  // remember_run takes no time argument; pinning the clock is what makes `last_at` predictable.
  PinnedClock clock(kAt);
  TempDir home;
  const TaskState empty = load_task_state(home.path(), "web");
  EXPECT_EQ(empty.repo, "web");
  EXPECT_TRUE(empty.tasks.empty());
  EXPECT_EQ(empty.path, home / "memory" / "web.json");
  // Loading must not create the directory; only a save does.
  EXPECT_FALSE(fs::exists(home / "memory"));

  RunRecord r = finished("0123456789abcdef", "failed");
  r.verdict = Verdict::blocked;
  // The last turn decides `last_model`: `sonnet` is stored, not the record's own `haiku`.
  r.turns = {turn_on("haiku"), turn_on("sonnet")};
  remember_run(home.path(), "web", "0001", r);
  EXPECT_EQ(read_text(home / "memory" / "web.json"), R"({
  "repo": "web",
  "tasks": {
    "0001": {
      "attempts": 1,
      "last_run": "0123456789abcdef",
      "last_status": "failed",
      "last_at": "2026-03-05T14:02:11.250+00:00",
      "branch": "",
      "verdict": "blocked",
      "last_model": "sonnet"
    }
  }
})");
  // A temporary file left behind by the save would appear in this listing.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(home / "memory"))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"web.json"});
}

TEST(LoopMemory, EmptyStateIsWrittenWithAnEmptyObject) {
  TempDir home;
  TaskState state = load_task_state(home.path(), "web");
  save_task_state(state);
  EXPECT_EQ(read_text(home / "memory" / "web.json"), "{\n  \"repo\": \"web\",\n  \"tasks\": {}\n}");
}

TEST(LoopMemory, DamagedFilesReadAsEmpty) {
  // This entry is valid by itself, so the case that uses it fails only because of the text after
  // the closing brace.
  const std::string entry = R"({"attempts":2,"last_run":"0123456789abcdef"})";
  // One bad field discards the whole file, not just its entry. 4294967296 is one more than 32 bits
  // hold, and the last case carries a byte that is not valid UTF-8.
  const std::string damaged[] = {
      "{}",
      "",
      "not json",
      "[]",
      R"({"repo":"web","tasks":{"0001":5}})",
      R"({"repo":"web","tasks":[]})",
      R"({"repo":"web","tasks":null})",
      R"({"repo":7,"tasks":{}})",
      R"({"repo":"web","repo":"web","tasks":{}})",
      R"({"tasks":{"0001":{"attempts":-1}}})",
      R"({"tasks":{"0001":{"attempts":4294967296}}})",
      R"({"tasks":{"0001":{"attempts":1.5}}})",
      R"({"tasks":{"0001":{"last_run":7}}})",
      R"({"tasks":{"0001":{"branch":null}}})",
      R"({"tasks":{"0001":{"attempts":1,"attempts":2}}})",
      R"({"tasks":{"0001":)" + entry + "}} x",
      R"({"tasks":{"0001":{"verdict":"bad )"
      "\xff"
      R"("}}})",
  };
  for (const auto& text : damaged) {
    TempDir home;
    write_text(home / "memory" / "web.json", text);
    const TaskState state = load_task_state(home.path(), "web");
    EXPECT_TRUE(state.tasks.empty()) << text;
    // The name comes from the argument, so it is right even where the file holds 7 or nothing.
    EXPECT_EQ(state.repo, "web");
  }
}

TEST(LoopMemory, ReadingIsLenientAboutWhatIsMissingOrUnknown) {
  TempDir home;
  // 4294967295 is the largest attempt count that fits, one below the value refused as damage
  // above. The ids stand in reverse order so that the sorting on save can be seen.
  write_text(home / "memory" / "web.json",
             R"({"repo":"other","future":[1],"tasks":{"0002":{"attempts":4294967295,)"
             R"("last_status":"passed","next_try":"soon"},"0001":{}}})");
  TaskState state = load_task_state(home.path(), "web");
  EXPECT_EQ(state.repo, "web");
  ASSERT_EQ(state.tasks.size(), 2u);
  TaskMemory expected;
  expected.attempts = 4294967295u;
  expected.last_status = workspace::RunStatus::passed;
  EXPECT_EQ(task_memory_entry(state.tasks, "0002"), expected);
  EXPECT_EQ(task_memory_entry(state.tasks, "0001"), TaskMemory{});

  // The next save writes the requested name and drops what it does not know.
  save_task_state(state);
  const std::string text = read_text(home / "memory" / "web.json");
  EXPECT_NE(text.find("\"repo\": \"web\""), std::string::npos);
  EXPECT_EQ(text.find("other"), std::string::npos);
  EXPECT_EQ(text.find("future"), std::string::npos);
  EXPECT_EQ(text.find("next_try"), std::string::npos);
  EXPECT_LT(text.find("\"0001\""), text.find("\"0002\""));
}

TEST(LoopMemory, EntryLookupDoesNotAddTheId) {
  TaskMemories tasks;
  tasks["0001"].attempts = 3;
  EXPECT_EQ(task_memory_entry(tasks, "0001").attempts, 3u);
  // A lookup through operator[] would insert a blank entry, and the next save would write it out
  // as if the task had been tried.
  EXPECT_EQ(task_memory_entry(tasks, "0002"), TaskMemory{});
  EXPECT_EQ(tasks.size(), 1u);
}

TEST(LoopMemory, RememberRunCountsAttemptsAndNotesTheOutcome) {
  PinnedClock clock(kAt);
  TempDir home;
  remember_run(home.path(), "web", "0001", finished("aaaaaaaaaaaaaaa1", "failed"));
  // A misconfigured run does not count as an attempt, so two runs leave the count at 1 and the
  // third brings it to 2.
  remember_run(home.path(), "web", "0001", finished("aaaaaaaaaaaaaaa2", "misconfigured"));
  EXPECT_EQ(task_memory_entry(load_task_state(home.path(), "web").tasks, "0001").attempts, 1u);
  remember_run(home.path(), "web", "0001", finished("aaaaaaaaaaaaaaa3", "passed"));
  const TaskMemory m = task_memory_entry(load_task_state(home.path(), "web").tasks, "0001");
  EXPECT_EQ(m.attempts, 2u);
  EXPECT_EQ(m.last_run, "aaaaaaaaaaaaaaa3");
  EXPECT_EQ(m.last_status.word(), "passed");
  EXPECT_EQ(m.last_at, "2026-03-05T14:02:11.250+00:00");
  // "Misconfigured" spelled otherwise is an ordinary status and counts.
  remember_run(home.path(), "web", "0001", finished("aaaaaaaaaaaaaaa4", "Misconfigured"));
  EXPECT_EQ(task_memory_entry(load_task_state(home.path(), "web").tasks, "0001").attempts, 3u);
}

TEST(LoopMemory, BranchVerdictAndModelComeFromTheRecord) {
  struct Case {
    bool pushed;
    std::vector<std::string> turn_models;
    std::string branch;
    std::string last_model;
  };
  // The record always names `skav/0001`, but it is remembered only if the run was pushed. With no
  // turns the record's `haiku` is used; with turns the last one wins even when its model is empty,
  // as in the final case.
  const Case cases[] = {
      {false, {}, "", "haiku"},
      {true, {}, "skav/0001", "haiku"},
      {true, {"haiku", "opus"}, "skav/0001", "opus"},
      {false, {"opus", ""}, "", ""},
  };
  for (const auto& c : cases) {
    TempDir home;
    RunRecord r = finished("aaaaaaaaaaaaaaa1", "passed");
    r.pushed = c.pushed;
    r.verdict = Verdict::needs;
    for (const auto& model : c.turn_models)
      r.turns.push_back(turn_on(model));
    remember_run(home.path(), "web", "0001", r);
    const TaskMemory m = task_memory_entry(load_task_state(home.path(), "web").tasks, "0001");
    EXPECT_EQ(m.branch, c.branch) << c.pushed;
    EXPECT_EQ(m.last_model, c.last_model);
    EXPECT_EQ(m.verdict, "needs");
  }
}

TEST(LoopMemory, OtherTasksAreKeptAsTheyWere) {
  TempDir home;
  // The one-digit fraction in `last_at` differs from the three digits remember_run writes. It must
  // come back unchanged after the other task's save, so the stamp is carried as text and not
  // reformatted.
  const std::string first = R"({"repo":"web","tasks":{"0001":{"attempts":7,)"
                            R"("last_run":"aaaaaaaaaaaaaaa1","last_status":"failed",)"
                            R"("last_at":"2026-01-01T00:00:00.5+00:00","branch":"skav/0001",)"
                            R"("verdict":"wontfix","last_model":"opus"}}})";
  write_text(home / "memory" / "web.json", first);
  const TaskMemory before = task_memory_entry(load_task_state(home.path(), "web").tasks, "0001");
  remember_run(home.path(), "web", "0002", finished("bbbbbbbbbbbbbbb1", "passed"));
  const TaskState after = load_task_state(home.path(), "web");
  EXPECT_EQ(task_memory_entry(after.tasks, "0001"), before);
  EXPECT_EQ(before.attempts, 7u);
  EXPECT_EQ(before.last_at, "2026-01-01T00:00:00.5+00:00");
  EXPECT_EQ(task_memory_entry(after.tasks, "0002").attempts, 1u);
}

TEST(LoopMemory, AttemptsSaturate) {
  TempDir home;
  write_text(home / "memory" / "web.json",
             R"({"repo":"web","tasks":{"0001":{"attempts":4294967295}}})");
  // Adding 1 to the 32-bit maximum would wrap to 0 and make a much-tried task look new; the count
  // has to stay at the top.
  remember_run(home.path(), "web", "0001", finished("aaaaaaaaaaaaaaa1", "failed"));
  EXPECT_EQ(task_memory_entry(load_task_state(home.path(), "web").tasks, "0001").attempts,
            std::numeric_limits<std::uint32_t>::max());
}

TEST(LoopMemory, AFailedSaveIsAWarningAndChangesNothing) {
  TempDir home;
  // A plain file where the memory directory belongs: the directory cannot be
  // made (this works under root too, where permissions would not stop us).
  write_text(home / "memory", "in the way");
  ::testing::internal::CaptureStdout();
  // No exception may escape here: losing the memory must not bring down the caller, which has
  // already finished its run.
  remember_run(home.path(), "web", "0001", finished("aaaaaaaaaaaaaaa1", "failed"));
  // Flush before the capture ends, or text still held in the output buffer would be missing from
  // it.
  out::flush();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("WARN"), std::string::npos) << printed;
  EXPECT_NE(printed.find("loop memory not saved: File exists — attempts will not be counted, "
                         "and this task can be picked again\n"),
            std::string::npos)
      << printed;
  EXPECT_EQ(read_text(home / "memory"), "in the way");
}

TEST(LoopMemory, SaveFailuresAreBareOperatingSystemErrors) {
  TempDir home;
  // This makes `web.json` a directory with a file inside. Loading sees an empty state, and the
  // save gets as far as putting its file in place, where the system answers EISDIR.
  write_text(home / "memory" / "web.json" / "occupied", "");
  TaskState state = load_task_state(home.path(), "web");
  state.tasks["0001"].attempts = 1;
  try {
    save_task_state(state);
    ADD_FAILURE() << "replaced a directory";
  } catch (const Error& e) {
    // A chain of one means no context is wrapped around the system error, so the caller adds its
    // own words, as the warning in the test above does.
    EXPECT_EQ(e.chain().size(), 1u) << e.render();
    EXPECT_EQ(e.os_code(), EISDIR) << e.render();
  }
  // The failed save must also clear away any temporary file it made.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(home / "memory"))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"web.json"});
}

TEST(LoopMemory, AnUnusableNameNeverLeadsOutOfTheMemoryDirectory) {
  TempDir home;
  // Joined to `h/memory`, this name would lead to `h/escape.json`. Loading keeps the name but
  // leaves the path empty, and saving refuses such a state, so neither `h` nor anything beside it
  // is created.
  const TaskState state = load_task_state(home / "h", "../escape");
  EXPECT_EQ(state.repo, "../escape");
  EXPECT_TRUE(state.path.empty());
  try {
    save_task_state(state);
    ADD_FAILURE() << "saved under an unusable name";
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "`../escape` is not a usable repository name");
  }
  ::testing::internal::CaptureStdout();
  remember_run(home / "h", "../escape", "0001", finished("aaaaaaaaaaaaaaa1", "failed"));
  out::flush();
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("loop memory not saved"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(home / "h"));
  EXPECT_FALSE(fs::exists(home / "escape.json"));
}

TEST(LoopMemory, TwoProcessesNeverLeaveAHalfWrittenFile) {
  TempDir home;
  const fs::path file = home / "memory" / "web.json";
  pid_t children[2];
  // Both children update the same task of the same file with no lock between them, while the
  // parent keeps reading it.
  for (pid_t& child : children) {
    child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int status = 0;
      // An exception must not leave this block, or the child would unwind into the test runner and
      // carry on as a second copy of it. The exit status reports it to the parent instead.
      try {
        for (int i = 0; i < 500; ++i)
          remember_run(home.path(), "web", "0001", finished("aaaaaaaaaaaaaaa1", "failed"));
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
  }

  int reads = 0;
  int running = 2;
  int statuses[2] = {-1, -1};
  while (running > 0) {
    // WNOHANG keeps the parent reading while the children write. Reaping comes before the read in
    // each pass, so one read still follows the exit of the last child, and `reads` ends above 0
    // even if both finish at once.
    for (int i = 0; i < 2; ++i) {
      // A child already reaped is skipped, since waiting for it again would fail.
      if (statuses[i] != -1) continue;
      int status = 0;
      if (::waitpid(children[i], &status, WNOHANG) == children[i]) {
        statuses[i] = status;
        --running;
      }
    }
    std::string text;
    try {
      text = files::read_text_file(file);
    } catch (const Error& e) {
      ASSERT_EQ(e.os_code(), ENOENT) << e.render(); // only before the first save
      continue;
    }
    ++reads;
    try {
      // A file caught half written would be cut short and fail the strict parse; one missing the
      // task would fail the checks after it.
      const auto doc = json::parse_strict(text);
      ASSERT_EQ(doc.at("repo"), "web");
      ASSERT_TRUE(doc.at("tasks").contains("0001"));
    } catch (const Error& e) {
      FAIL() << "read a broken file: " << e.render() << "\n" << text;
    }
  }
  for (const int status : statuses) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_GT(reads, 0);
  const std::uint32_t attempts =
      task_memory_entry(load_task_state(home.path(), "web").tasks, "0001").attempts;
  // Concurrent updates may be lost (nothing locks the file), never invented.
  EXPECT_GE(attempts, 1u);
  // Two children with 500 runs each give at most 1000. If both load 7 and both save 8, one update
  // is lost, so the total may be lower.
  EXPECT_LE(attempts, 1000u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(home / "memory"))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"web.json"});
}

} // namespace
} // namespace ovrin::workspace
