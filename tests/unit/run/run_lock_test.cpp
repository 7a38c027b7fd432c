#include "base/lock_file.hpp"
#include "base/process.hpp"
#include "run/run_lock.hpp"
#include "support/error_of.hpp"
#include "support/process_race.hpp"
#include "support/reaped_pid.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>
#include <vector>

namespace ovrin::run {
namespace {

using testing::race_processes;
using testing::RaceOutcome;
using testing::reaped_pid;

namespace fs = std::filesystem;
using testing::error_of;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

fs::path lock_of(const TempDir& home, const std::string& repo) {
  return home / "locks" / (repo + ".lock");
}

TEST(RunLock, IsTakenInLocksAndRemovedWhenDropped) {
  TempDir home;
  const fs::path path = lock_of(home, "web");
  {
    const RunLock lock = acquire_run_lock(home.path(), "web");
    EXPECT_EQ(lock.path(), path);
    EXPECT_EQ(parse_lock_owner(read_text(path)), this_lock_owner());
    // While it is held, another run of the same repository is refused and the
    // file stays as it is; another repository is not held back.
    EXPECT_EQ(error_of([&] { acquire_run_lock(home.path(), "web"); }),
              fmt::format("a run for `web` is already in progress (pid {})", ::getpid()));
    EXPECT_EQ(parse_lock_owner(read_text(path)), this_lock_owner());
    EXPECT_EQ(acquire_run_lock(home.path(), "api").path(), lock_of(home, "api"));
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(lock_of(home, "api")));
  EXPECT_EQ(acquire_run_lock(home.path(), "web").path(), path);
}

TEST(RunLock, WhatTheFileHoldsDecidesBetweenRefusalAndTakeover) {
  TempDir home;
  const fs::path path = lock_of(home, "web");
  const std::string self = std::to_string(::getpid());
  const std::string dead = std::to_string(reaped_pid());
  const struct {
    const char* name;
    std::string text;
    bool refused;
  } cases[] = {
      {"our live pid with blanks around it", " " + self + " \n", true},
      {"our live pid without a line feed", self, true},
      {"a dead pid", dead + "\n", false},
      {"letters", "abc\n", false},
      {"a negative number", "-5\n", false},
      {"past 32 bits", "4294967296\n", false},
      {"past the largest pid", "2147483648\n", false},
      {"an empty file", "", false},
      // ovrin never writes a sign, but a leading plus is still a number.
      {"a live pid with a plus sign", "+" + self + "\n", true},
      {"a live pid with two plus signs", "++" + self + "\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    write_text(path, c.text);
    if (c.refused) {
      EXPECT_EQ(error_of([&] { acquire_run_lock(home.path(), "web"); }),
                fmt::format("a run for `web` is already in progress (pid {})", self));
      EXPECT_EQ(read_text(path), c.text);
    } else {
      const RunLock lock = acquire_run_lock(home.path(), "web");
      EXPECT_EQ(parse_lock_owner(read_text(path)), this_lock_owner());
    }
  }
}

TEST(RunLock, ANameThatWouldLeaveLocksIsRefused) {
  TempDir home;
  EXPECT_EQ(error_of([&] { acquire_run_lock(home.path(), "../web"); }),
            "`../web` is not a usable repository name");
  EXPECT_FALSE(fs::exists(home / "web.lock"));
}

// A lock that cannot be made at all is an error naming the lock, not a
// refusal: `locks` is a file here, so nothing can be created under it.
TEST(RunLock, ALockThatCannotBeMadeIsAnErrorNamingIt) {
  TempDir home;
  write_text(home / "locks", "");
  const std::string error = error_of([&] { acquire_run_lock(home.path(), "web"); });
  EXPECT_EQ(error.rfind("locking " + lock_of(home, "web").string(), 0), 0u) << error;
}

// Fifty processes, started together, each try for one repository's lock and
// keep what they got until all have tried: exactly one holds it, every other
// one is told who does, and the file names the winner.
TEST(RunLock, OfFiftyRacingProcessesExactlyOneHoldsIt) {
  TempDir home;
  constexpr int racers = 50;
  // A dead owner to take over makes the race harder than a free name.
  write_text(lock_of(home, "web"), std::to_string(reaped_pid()) + "\n");
  std::optional<RunLock> held; // in each racer: what it took
  LockOwner owner;
  const RaceOutcome race = race_processes(
      racers,
      [&] {
        try {
          held.emplace(acquire_run_lock(home.path(), "web"));
          return 'y';
        } catch (const Error& e) {
          return e.render().starts_with("a run for `web` is already in progress (pid ") ? 'n' : 'e';
        }
      },
      [&] { owner = parse_lock_owner(read_text(lock_of(home, "web"))); });
  EXPECT_EQ(race.won, 1);
  EXPECT_EQ(race.refused, racers - 1);
  EXPECT_NE(std::find(race.racers.begin(), race.racers.end(), owner.pid), race.racers.end());
}

} // namespace
} // namespace ovrin::run
