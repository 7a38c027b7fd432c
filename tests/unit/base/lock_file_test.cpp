#include "base/error.hpp"
#include "base/lock_file.hpp"
#include "base/process_identity.hpp"
#include "support/process_race.hpp"
#include "support/reaped_pid.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <csignal>
#include <ctime>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ovrin {
namespace {

using testing::race_processes;
using testing::RaceOutcome;
using testing::reaped_pid;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

std::string own_pid() {
  return std::to_string(::getpid());
}

// Our own start as a writer whose local time is `offset` seconds ahead of
// UTC would have written it, shifted by `skew` seconds more.
std::string own_start_in_zone(long long offset, long long skew = 0) {
  const std::optional<long long> started = process::start_seconds(::getpid());
  EXPECT_TRUE(started.has_value());
  const std::time_t shifted = static_cast<std::time_t>(started.value_or(0) + offset + skew);
  std::tm fields{};
  ::gmtime_r(&shifted, &fields);
  char text[64];
  std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &fields);
  return text;
}

TEST(LockFile, TakesAFreeNameAndNamesItsOwner) {
  TempDir dir;
  const fs::path path = dir / "locks" / "web.lock";
  std::optional<LockFile> lock = LockFile::try_acquire(path);
  ASSERT_TRUE(lock.has_value());
  const LockOwner self = this_lock_owner();
  ASSERT_TRUE(self.started.has_value());
  EXPECT_EQ(read_text(path), fmt::format("{}\n{}\n", ::getpid(), *self.started));
  // Nothing but the lock is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "locks"), fs::directory_iterator()), 1);
  EXPECT_TRUE(lock->release());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(lock->release());
}

TEST(LockFile, AFileWhoseOwnerIsGoneIsTakenOver) {
  TempDir dir;
  const fs::path path = dir / "run.lock";
  const std::string dead = std::to_string(reaped_pid());
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"pid 0", "0\n"},
      {"pid -1", "-1\n"},
      {"pid 2^32-1", "4294967295\n"},
      {"pid past the largest", "2147483648\n"},
      {"garbage", "not a pid\n"},
      {"empty", ""},
      {"a dead pid", dead + "\n"},
      {"a dead pid with its start time", dead + "\nSat Dec 12 09:05:01 2026\n"},
      {"our live pid with another start time", own_pid() + "\nMon Jan  1 00:00:00 2001\n"},
      {"our live pid, started 7 s off", own_pid() + "\n" + own_start_in_zone(0, 7) + "\n"},
      {"our live pid, a zone's offset and 1 s off",
       own_pid() + "\n" + own_start_in_zone(19800, 1) + "\n"},
      {"our live pid, further off than any zone",
       own_pid() + "\n" + own_start_in_zone(15 * 3600) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(path, c.text);
    std::optional<LockFile> lock = LockFile::try_acquire(path);
    ASSERT_TRUE(lock.has_value());
    EXPECT_EQ(parse_lock_owner(read_text(path)), this_lock_owner());
  }
}

TEST(LockFile, ALiveOwnerKeepsItsLock) {
  TempDir dir;
  const fs::path path = dir / "run.lock";
  const LockOwner self = this_lock_owner();
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"pid and the same start time", render_lock_owner(self)},
      {"the pid alone", own_pid() + "\n"},
      {"the pid alone, no newline", own_pid()},
      // The start time is local time: the same instant written by an owner
      // in another time zone is still the same owner.
      {"the same start written at +05:30", own_pid() + "\n" + own_start_in_zone(19800) + "\n"},
      {"the same start written at -08:00", own_pid() + "\n" + own_start_in_zone(-28800) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(path, c.text);
    LockOwner holder;
    EXPECT_FALSE(LockFile::try_acquire(path, &holder).has_value());
    EXPECT_EQ(holder.pid, ::getpid());
    EXPECT_EQ(read_text(path), c.text);
  }
}

// A start that names its zone is one instant, compared to the second (the
// boot time starts are counted from may drift by one): a later process that
// took the pid a whole number of quarter hours after the owner started is
// not the owner. Only a text without a zone, which an earlier version wrote
// in UTC or its local time, keeps the leeway of a zone's offset.
TEST(LockFile, AStartThatNamesItsZoneIsTheOwnerOnlyToTheSecond) {
  TempDir dir;
  const fs::path path = dir / "run.lock";
  const struct {
    const char* name;
    std::string started;
    bool owner_alive;
  } cases[] = {
      {"UTC, exact", own_start_in_zone(0) + " UTC", true},
      {"UTC, a second late", own_start_in_zone(0, 1) + " UTC", true},
      {"UTC, a second early", own_start_in_zone(0, -1) + " UTC", true},
      {"UTC, two seconds late", own_start_in_zone(0, 2) + " UTC", false},
      {"UTC, a quarter hour late", own_start_in_zone(15 * 60) + " UTC", false},
      {"UTC, five and a half hours early", own_start_in_zone(-19800) + " UTC", false},
      {"its own offset, +05:30", own_start_in_zone(19800) + " +0530", true},
      {"its own offset, -08:00", own_start_in_zone(-28800) + " -0800", true},
      {"an offset that is not the one written in", own_start_in_zone(19800) + " +0000", false},
      {"an unreadable zone", own_start_in_zone(0) + " CEST", false},
      {"no zone, written at +05:30", own_start_in_zone(19800), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = own_pid() + "\n" + c.started + "\n";
    EXPECT_EQ(lock_owner_alive(parse_lock_owner(text)), c.owner_alive);
    write_text(path, text);
    std::optional<LockFile> lock = LockFile::try_acquire(path);
    EXPECT_EQ(lock.has_value(), !c.owner_alive);
    EXPECT_EQ(read_text(path), c.owner_alive ? text : render_lock_owner(this_lock_owner()));
  }
}

// Signalling needs more than liveness. A start without its zone matches any
// process that started a whole number of quarter hours off, so it names the
// owner only when that process also runs this program; a start that names
// its zone is one instant and enough alone. The stranger is a `sleep` this
// test starts (and ends) itself.
TEST(LockFile, AStartWithoutItsZoneIdentifiesOnlyAProcessRunningThisProgram) {
  const pid_t stranger = ::fork();
  ASSERT_GE(stranger, 0);
  if (stranger == 0) {
    // A test run before this one in the same process may have blocked
    // SIGTERM for its signal thread; the stranger must not inherit that, or
    // the SIGTERM that ends it waits out the whole sleep.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Until it has exec'd, the child still runs this program.
  const std::string self_exe = fs::read_symlink("/proc/self/exe").string();
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    if (fs::read_symlink(fmt::format("/proc/{}/exe", stranger), ec).string() != self_exe) break;
    std::this_thread::sleep_for(5ms);
  }
  const auto start_of = [](long long pid, long long offset) {
    const std::time_t at =
        static_cast<std::time_t>(process::start_seconds(pid).value_or(0) + offset);
    std::tm fields{};
    ::gmtime_r(&at, &fields);
    char text[64];
    std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &fields);
    return std::string(text);
  };
  const struct {
    const char* name;
    long long pid;
    std::string started;
    bool identified;
  } cases[] = {
      {"stranger, no zone, an hour off", stranger, start_of(stranger, 3600), false},
      {"stranger, no zone, exact", stranger, start_of(stranger, 0), false},
      {"stranger, its start in UTC", stranger, start_of(stranger, 0) + " UTC", true},
      {"this program, no zone, an hour off", ::getpid(), start_of(::getpid(), 3600), true},
      {"this program, no zone, two seconds off", ::getpid(), start_of(::getpid(), 2), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lock_owner_identified(LockOwner{c.pid, c.started}), c.identified);
  }
  ::kill(stranger, SIGTERM);
  int status = 0;
  ::waitpid(stranger, &status, 0);
}

TEST(LockFile, ReleaseLeavesAFileThatIsNoLongerOurs) {
  TempDir dir;
  const fs::path path = dir / "run.lock";
  std::optional<LockFile> lock = LockFile::try_acquire(path);
  ASSERT_TRUE(lock.has_value());
  // Someone replaced our lock meanwhile: theirs now.
  fs::remove(path);
  write_text(path, "1\n");
  EXPECT_FALSE(lock->release());
  EXPECT_EQ(read_text(path), "1\n");
}

TEST(LockFile, ParsesWhatLockFilesHold) {
  const struct {
    std::string text;
    LockOwner owner;
  } cases[] = {
      {"42\nSat Dec 12 09:05:01 2026\n", {42, "Sat Dec 12 09:05:01 2026"}},
      {" 42 \r\n", {42, std::nullopt}},
      {"42", {42, std::nullopt}},
      {"42\n\n", {42, std::nullopt}},
      {"2147483647\n", {2147483647, std::nullopt}},
      {"+42\n", {42, std::nullopt}},
      {" +42\nSat Dec 12 09:05:01 2026\n", {42, "Sat Dec 12 09:05:01 2026"}},
      {"++42\n", {0, std::nullopt}},
      {"+-42\n", {0, std::nullopt}},
      {"+\n", {0, std::nullopt}},
      {"+2147483648\n", {0, std::nullopt}},
      {"-42\n", {0, std::nullopt}},
      {"42x\n", {0, std::nullopt}},
      {"99999999999999999999999\n", {0, std::nullopt}},
      {"", {0, std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_lock_owner(c.text), c.owner) << c.text;
  }
}

TEST(LockFile, WaitingGivesUpByKind) {
  TempDir dir;
  const fs::path path = dir / "run.lock";
  std::optional<LockFile> held = LockFile::try_acquire(path);
  ASSERT_TRUE(held.has_value());
  try {
    LockFile::acquire(path, 20ms);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::timeout) << e.render();
    EXPECT_EQ(e.render(), path.string() + " is held by pid " + own_pid());
  }
  std::stop_source stop;
  stop.request_stop();
  try {
    LockFile::acquire(path, 1h, stop.get_token());
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::cancelled) << e.render();
  }
  held->release();
  EXPECT_EQ(LockFile::acquire(path, 1h).path(), path);
}

// Fifty processes race for one lock file, each keeping what it got until
// all have tried: exactly one may hold it, and the file names that one.
void race_for(const fs::path& path) {
  constexpr int racers = 50;
  std::optional<LockFile> held; // in each racer: what it took
  LockOwner owner;
  const RaceOutcome race = race_processes(
      racers,
      [&] {
        held = LockFile::try_acquire(path);
        return held ? 'y' : 'n';
      },
      [&] { owner = parse_lock_owner(read_text(path)); });
  EXPECT_EQ(race.won, 1);
  EXPECT_EQ(race.refused, racers - 1);
  EXPECT_EQ(race.failed, 0);
  EXPECT_NE(std::find(race.racers.begin(), race.racers.end(), owner.pid), race.racers.end());
  EXPECT_TRUE(owner.started.has_value());
}

TEST(LockFile, OfFiftyRacersExactlyOneWins) {
  TempDir dir;
  const struct {
    const char* name;
    std::optional<std::string> before;
  } cases[] = {
      {"a free name", std::nullopt},
      {"a dead owner", std::to_string(reaped_pid()) + "\n"},
      {"a pid reused by a live process", own_pid() + "\nMon Jan  1 00:00:00 2001\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / (std::string(c.name) + ".lock");
    if (c.before) write_text(path, *c.before);
    race_for(path);
  }
}

} // namespace
} // namespace ovrin
