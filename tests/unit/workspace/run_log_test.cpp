/*
 * Pins down how a run's log.txt is written and read back. Appending stamps a message and repairs
 * bytes that are not UTF-8, and also reports it on standard output. Reading yields the log whole,
 * in pieces through a callback, or as a tail from a byte offset. A follower feeds each tail's
 * length back as the next offset, so lengths count bytes in the file, not in the repaired text.
 * Most tests write raw bytes straight into log.txt, so the reader is tried on content that
 * appending would have repaired.
 */
#include "base/output.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "support/pinned_clock.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "workspace/run_log.hpp"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>

namespace ovrin::workspace {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// 2026-12-10T14:03:07.250 UTC: 23:03:07 in Tokyo, so a local-time stamp would
// show.
const time::TimePoint kLoggedAt =
    time::TimePoint{std::chrono::seconds(1796911387)} + std::chrono::milliseconds(250);

using testing::PinnedClock;

// A message gets one stamp however many lines it has, and an empty one still makes an entry.
// Broken UTF-8 is replaced before it reaches the file: the cut sequence e2 82 becomes a single
// replacement character.
TEST(RunLog, EntriesAreStampedWithTheUtcTimeOfDay) {
  PinnedClock clock(kLoggedAt);
  ScopedEnv env;
  env.set("TZ", "Asia/Tokyo");
  struct Case {
    std::string message;
    std::string line;
  };
  const Case cases[] = {
      {"turn 1 on haiku", "[14:03:07] turn 1 on haiku\n"},
      {"", "[14:03:07] \n"},
      {"gate failed:\n  make: *** [test] Error 1",
       "[14:03:07] gate failed:\n  make: *** [test] Error 1\n"},
      {"raw \xff output \xe2\x82", "[14:03:07] raw \xef\xbf\xbd output \xef\xbf\xbd\n"},
  };
  TempDir dir;
  std::string expected;
  for (const auto& c : cases) {
    append_run_log(dir.path(), c.message);
    expected += c.line;
    // The whole file is compared after each append, so an append that overwrote or reordered
    // earlier entries would fail here.
    EXPECT_EQ(read_text(dir / "log.txt"), expected) << c.message;
  }
  EXPECT_TRUE(text::is_valid_utf8(read_text(dir / "log.txt")));
}

TEST(RunLog, EveryEntryIsAlsoAnInfoEvent) {
  TempDir dir;
  ::testing::internal::CaptureStdout();
  // The directory is missing, so no file can take the entry, yet the event must still be printed
  // and nothing thrown.
  append_run_log(dir / "gone", "pushed ovrin to origin");
  // Output still held in a buffer would miss the capture, so it is flushed before the capture
  // ends.
  out::flush();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("INFO"), std::string::npos) << printed;
  EXPECT_NE(printed.find("ovrin::run"), std::string::npos) << printed;
  EXPECT_NE(printed.find("pushed ovrin to origin\n"), std::string::npos) << printed;
  // A run directory that does not exist is not created.
  EXPECT_FALSE(fs::exists(dir / "gone"));
}

// Three ways of having no log read as empty: no run directory, a directory without log.txt, and a
// log.txt that is itself a directory.
TEST(RunLog, ReadingNeverFails) {
  TempDir dir;
  EXPECT_EQ(read_run_log(dir / "missing"), "");
  EXPECT_EQ(read_run_log(dir.path()), "");
  fs::create_directories(dir / "log.txt");
  EXPECT_EQ(read_run_log(dir.path()), "");
  const LogTail tail = read_log_since(dir.path(), 0);
  EXPECT_EQ(tail.text, "");
  EXPECT_EQ(tail.length, 0u);
}

// Only the stray lead byte c3 is replaced; the parenthesis after it is no continuation byte and
// stays.
TEST(RunLog, ABadByteDoesNotHideTheLog) {
  TempDir dir;
  write_text(dir / "log.txt", "[10:00:00] ok\n[10:00:01] bad \xc3( byte\n");
  EXPECT_EQ(read_run_log(dir.path()), "[10:00:00] ok\n[10:00:01] bad \xef\xbf\xbd( byte\n");
}

TEST(RunLog, ReadSinceAnOffset) {
  // "a", "é" (2 bytes), "€" (3 bytes), "\n": 7 bytes.
  const std::string log = "a\xc3\xa9\xe2\x82\xac\n";
  struct Case {
    std::size_t offset;
    std::string text;
  };
  const Case cases[] = {
      {0, log},
      {1, "\xc3\xa9\xe2\x82\xac\n"},
      {2, "\xc3\xa9\xe2\x82\xac\n"}, // inside "é": back to its lead byte
      {3, "\xe2\x82\xac\n"},
      {4, "\xe2\x82\xac\n"},
      {5, "\xe2\x82\xac\n"},
      {6, "\n"},
      {7, ""},
      {100, ""},
  };
  TempDir dir;
  write_text(dir / "log.txt", log);
  for (const auto& c : cases) {
    const LogTail tail = read_log_since(dir.path(), c.offset);
    EXPECT_EQ(tail.text, c.text) << c.offset;
    // The length is where the log ends, whatever the offset: a start at 100 still reports 7, which
    // brings a follower back into range.
    EXPECT_EQ(tail.length, 7u) << c.offset;
  }
}

TEST(RunLog, OffsetsStayByteOffsetsInABadLog) {
  struct Case {
    std::string log;
    std::size_t offset;
    std::string text;
  };
  const Case cases[] = {
      {"a\xff"
       "b\n",
       0,
       "a\xef\xbf\xbd"
       "b\n"},
      {"a\xff"
       "b\n",
       2, "b\n"},
      // A stray continuation byte is a character of its own.
      {"a\x80\x80"
       "b",
       2,
       "\xef\xbf\xbd"
       "b"},
      // A broken sequence is one replaced character, read from its start.
      {"\xe2\x82"
       "x\x80y",
       1, "\xef\xbf\xbdx\xef\xbf\xbdy"},
      {"\xe2\x82"
       "x\x80y",
       2, "x\xef\xbf\xbdy"},
      // A lead byte whose character ends before the offset does not claim it.
      {"\xc3\x80\x80"
       "y",
       2, "\xef\xbf\xbdy"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_text(dir / "log.txt", c.log);
    const LogTail tail = read_log_since(dir.path(), c.offset);
    EXPECT_EQ(tail.text, c.text) << c.offset;
    // This is the raw size: a, ff, b and a line break count 4 bytes, though the repaired text has
    // 6.
    EXPECT_EQ(tail.length, c.log.size());
  }
}

TEST(RunLog, AFollowerSeesACharacterCutByAWriteWhole) {
  TempDir dir;
  write_text(dir / "log.txt", "[10:00:00] price \xe2\x82");
  LogTail tail = read_log_since(dir.path(), 0);
  EXPECT_EQ(tail.text, "[10:00:00] price ");
  // The text stops after 17 bytes, but the length counts the two withheld bytes as well.
  EXPECT_EQ(tail.length, 19u);
  write_text(dir / "log.txt", "[10:00:00] price \xe2\x82\xac\n");
  // Offset 19 now falls on ac, the last byte of the euro sign, so the read backs up to its lead
  // byte at 17 and nothing is lost or shown twice.
  tail = read_log_since(dir.path(), tail.length);
  EXPECT_EQ(tail.text, "\xe2\x82\xac\n");
  EXPECT_EQ(tail.length, 21u);
  // The whole log still shows everything, even a character that never ends.
  write_text(dir / "log.txt", "end \xe2\x82");
  EXPECT_EQ(read_run_log(dir.path()), "end \xef\xbf\xbd");
}

TEST(RunLog, ALongLogIsReadInPiecesThatEndOnWholeCharactersAndLineBreaks) {
  // The first piece would end inside "€", the second between "\r" and "\n".
  const std::size_t piece = 64 * 1024;
  std::string log(piece - 1, 'a');
  log += "\xe2\x82\xac";
  // The euro sign fills bytes 65535 to 65537 and the b's run up to 131070, so "\r" is byte 131071,
  // the last of the second 64 KiB, and "\n" opens the third.
  log += std::string(piece - 3, 'b') + "\r\n";
  log += "end \xc3";
  TempDir dir;
  write_text(dir / "log.txt", log);
  std::vector<std::string> pieces;
  read_run_log(dir.path(), [&](std::string_view text) { pieces.emplace_back(text); });
  ASSERT_GE(pieces.size(), 3u);
  std::string joined;
  for (const std::string& text : pieces) {
    EXPECT_TRUE(text::is_valid_utf8(text));
    // The last piece is exempt, since no later text could complete its line break.
    if (&text != &pieces.back()) {
      EXPECT_FALSE(text.ends_with('\r'));
    }
    joined += text;
  }
  // Repairing piece by piece must give what repairing the log in one go gives, the unfinished c3
  // at the end included.
  EXPECT_EQ(joined, text::decode_lossy(log));
}

TEST(RunLog, AFollowerTakingSmallPiecesSeesTheWholeLog) {
  const std::string log = "[10:00:00] a\xc3\xa9\xe2\x82\xac\r\n"
                          "[10:00:01] \xff\xf0\x9f\x98\x80 \xe2\x82x\r\n";
  TempDir dir;
  write_text(dir / "log.txt", log);
  // Even the smallest limit has room for the longest UTF-8 character, 4 bytes.
  for (const std::size_t most : {5u, 6u, 7u, 8u, 64u}) {
    std::string seen;
    std::size_t offset = 0;
    for (bool more = true; more;) {
      const LogTail tail = read_log_since(dir.path(), offset, most);
      // With a limit, the length is where this piece ends. The subtraction is unsigned, so a
      // length behind the offset would wrap to a huge number and fail too.
      EXPECT_LE(tail.length - offset, most) << most;
      seen += tail.text;
      offset = tail.length;
      more = tail.more;
    }
    EXPECT_EQ(seen, read_run_log(dir.path())) << most;
    EXPECT_EQ(offset, log.size()) << most;
  }
}

TEST(RunLog, FollowingAGrowingLog) {
  PinnedClock clock(kLoggedAt);
  TempDir dir;
  std::string seen;
  std::size_t offset = 0;
  for (const char* message : {"one", "zwei \xc3\xbc", "three"}) {
    append_run_log(dir.path(), message);
    // Each read starts where the last one ended, so it brings just the entry appended since.
    const LogTail tail = read_log_since(dir.path(), offset);
    seen += tail.text;
    offset = tail.length;
  }
  EXPECT_EQ(seen, read_run_log(dir.path()));
  EXPECT_EQ(seen, "[14:03:07] one\n[14:03:07] zwei \xc3\xbc\n[14:03:07] three\n");
}

} // namespace
} // namespace ovrin::workspace
