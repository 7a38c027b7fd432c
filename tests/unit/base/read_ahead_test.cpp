#include "base/error.hpp"
#include "base/read_ahead.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace ovrin::files {
namespace {

using testing::TempDir;

// Bytes that differ from place to place, so a piece handed on twice, out of
// order or overwritten before it was taken shows.
std::string varied_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return bytes;
}

class OpenFile {
public:
  explicit OpenFile(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OpenFile() { ::close(fd_); }
  int fd() const { return fd_; }

private:
  int fd_;
};

TEST(ReadAhead, HandsOnEveryByteInOrderWhateverTheSizes) {
  struct Case {
    std::size_t file_size;
    std::size_t piece_size;
  };
  // Empty, less than a piece, exactly the ring's worth and more, far more
  // pieces than buffers, and the size the transcript reads in.
  for (const Case c : {Case{0, 16}, Case{1, 16}, Case{16 * 4, 16}, Case{16 * 9 + 5, 16},
                       Case{20000, 7}, Case{700000, 256 * 1024}}) {
    TempDir dir;
    const std::string bytes = varied_bytes(c.file_size);
    testing::write_text(dir / "f", bytes);
    OpenFile file(dir / "f");
    std::string seen;
    read_ahead_in_pieces(
        file.fd(),
        [&](std::string_view piece) {
          EXPECT_FALSE(piece.empty());
          EXPECT_LE(piece.size(), c.piece_size);
          seen += piece;
        },
        c.piece_size);
    EXPECT_EQ(seen, bytes) << c.file_size << " bytes in pieces of " << c.piece_size;
  }
}

TEST(ReadAhead, AFailedReadIsTheOperatingSystemsError) {
  TempDir dir;
  OpenFile directory(dir.path());
  bool took = false;
  try {
    read_ahead_in_pieces(directory.fd(), [&](std::string_view) { took = true; });
    FAIL() << "a directory was read";
  } catch (const Error& e) {
    EXPECT_EQ(e.os_code(), EISDIR);
  }
  EXPECT_FALSE(took);
}

// The taker gives up part way: its error comes out, and the reading thread
// is stopped and waited for while reads are still ahead of it.
TEST(ReadAhead, WhatTheTakerThrowsEndsTheReading) {
  TempDir dir;
  testing::write_text(dir / "f", varied_bytes(64 * 1024));
  OpenFile file(dir / "f");
  int pieces = 0;
  EXPECT_THROW(read_ahead_in_pieces(
                   file.fd(),
                   [&](std::string_view) {
                     if (++pieces == 2) throw Error("enough");
                   },
                   64),
               Error);
  EXPECT_EQ(pieces, 2);
}

// Each piece is prepared once, in the buffer it is taken from, before it is
// taken, whether the preparing is done on threads of its own or just before
// the taking; what was prepared of a buffer is still there when it is taken,
// however many preparers work on the ring at once.
TEST(ReadAhead, EveryPieceIsPreparedInItsBufferBeforeItIsTaken) {
  struct Case {
    std::size_t piece_size;
    std::size_t slots;
    std::size_t preparers;
  };
  const std::string bytes = varied_bytes(6007);
  for (const Case c : {Case{7, 1, 3}, Case{7, 2, 1}, Case{16, 5, 0}, Case{3, 5, 2},
                       Case{4096, 6, 2}, Case{64 * 1024, 3, 3}}) {
    TempDir dir;
    testing::write_text(dir / "f", bytes);
    OpenFile file(dir / "f");
    std::vector<std::string> prepared(c.slots);
    std::vector<int> times_prepared(c.slots, 0);
    std::string seen;
    read_ahead_in_pieces(file.fd(),
                         PieceWork{[&](std::size_t slot, std::string_view piece) {
                                     ASSERT_LT(slot, c.slots);
                                     prepared[slot] = piece;
                                     ++times_prepared[slot];
                                   },
                                   [&](std::size_t slot, std::string_view piece) {
                                     ASSERT_LT(slot, c.slots);
                                     EXPECT_EQ(times_prepared[slot], 1);
                                     EXPECT_EQ(prepared[slot], piece);
                                     times_prepared[slot] = 0;
                                     seen += piece;
                                   }},
                         RingShape{c.piece_size, c.slots, c.preparers});
    EXPECT_EQ(seen, bytes) << "pieces of " << c.piece_size << " in " << c.slots << " buffers, "
                           << c.preparers << " preparers";
  }
}

// A piece that cannot be prepared stops the reading when its turn comes:
// the pieces before it are all taken, none after it.
TEST(ReadAhead, WhatPreparingThrowsComesOutInThePiecesTurn) {
  TempDir dir;
  std::string bytes(16 * 40, 'a');
  bytes[16 * 5 + 3] = 'X';
  testing::write_text(dir / "f", bytes);
  for (const std::size_t preparers : {0, 1, 3}) {
    OpenFile file(dir / "f");
    std::string seen;
    EXPECT_THROW(
        read_ahead_in_pieces(file.fd(),
                             PieceWork{[](std::size_t, std::string_view piece) {
                                         if (piece.find('X') != std::string_view::npos)
                                           throw Error("cannot prepare");
                                       },
                                       [&](std::size_t, std::string_view piece) { seen += piece; }},
                             RingShape{16, 4, preparers}),
        Error);
    EXPECT_EQ(seen, bytes.substr(0, 16 * 5)) << preparers << " preparers";
  }
}

// With preparers, the pieces of a file are read where they lie: from the
// descriptor's offset on, ending exactly where the file does, whether or not
// it ends on a piece's edge, with the offset left at its end as reading
// would leave it.
TEST(ReadAhead, PreparersReadFromTheOffsetToTheEnd) {
  struct Case {
    std::size_t file_size;
    std::size_t start;
    std::size_t piece_size;
    std::size_t preparers;
  };
  for (const Case c : {Case{0, 0, 16, 1}, Case{16 * 12, 0, 16, 1}, Case{16 * 12, 0, 16, 3},
                       Case{16 * 12 + 1, 0, 16, 2}, Case{1000, 37, 16, 2}, Case{1000, 1000, 16, 1},
                       Case{300000, 5, 64 * 1024, 2}}) {
    TempDir dir;
    const std::string bytes = varied_bytes(c.file_size);
    testing::write_text(dir / "f", bytes);
    OpenFile file(dir / "f");
    ASSERT_EQ(::lseek(file.fd(), static_cast<off_t>(c.start), SEEK_SET),
              static_cast<off_t>(c.start));
    std::string prepared;
    std::string seen;
    read_ahead_in_pieces(
        file.fd(),
        PieceWork{[&](std::size_t, std::string_view piece) { EXPECT_FALSE(piece.empty()); },
                  [&](std::size_t, std::string_view piece) {
                    EXPECT_LE(piece.size(), c.piece_size);
                    seen += piece;
                  }},
        RingShape{c.piece_size, 4, c.preparers});
    const std::string context = std::to_string(c.file_size) + " bytes from " +
                                std::to_string(c.start) + ", " + std::to_string(c.preparers) +
                                " preparers";
    EXPECT_EQ(seen, bytes.substr(c.start)) << context;
    EXPECT_EQ(::lseek(file.fd(), 0, SEEK_CUR), static_cast<off_t>(c.file_size)) << context;
  }
}

// A range of a file is read where it lies, ending exactly at the range's
// end or where the file ends first, whatever the edges of the pieces and
// however many threads prepare them, and the descriptor's own offset is
// left where it stood.
TEST(ReadAhead, ARangeIsReadToItsEndOrTheFilesWithTheOffsetLeftAsItWas) {
  struct Case {
    std::size_t file_size;
    std::size_t from;
    std::size_t length;
    std::size_t piece_size;
  };
  for (const Case c :
       {Case{0, 0, 0, 16}, Case{100, 0, 0, 16}, Case{100, 10, 1, 16}, Case{16 * 12, 0, 16 * 12, 16},
        Case{16 * 12, 16, 16 * 4, 16}, Case{1000, 37, 500, 16}, Case{1000, 37, 5000, 16},
        Case{1000, 1000, 10, 16}, Case{1000, 2000, 10, 16}, Case{300000, 5, 200000, 64 * 1024}}) {
    for (const std::size_t preparers : {0, 1, 3}) {
      TempDir dir;
      const std::string bytes = varied_bytes(c.file_size);
      testing::write_text(dir / "f", bytes);
      OpenFile file(dir / "f");
      ASSERT_EQ(::lseek(file.fd(), 7, SEEK_SET), 7);
      std::string seen;
      read_range_ahead_in_pieces(
          file.fd(), c.from, c.length,
          PieceWork{[&](std::size_t, std::string_view piece) { EXPECT_FALSE(piece.empty()); },
                    [&](std::size_t, std::string_view piece) {
                      EXPECT_LE(piece.size(), c.piece_size);
                      seen += piece;
                    }},
          RingShape{c.piece_size, 4, preparers});
      const std::string context = std::to_string(c.length) + " of " + std::to_string(c.file_size) +
                                  " bytes from " + std::to_string(c.from) + ", " +
                                  std::to_string(preparers) + " preparers";
      const std::string expected =
          c.from < bytes.size() ? bytes.substr(c.from, c.length) : std::string();
      EXPECT_EQ(seen, expected) << context;
      EXPECT_EQ(::lseek(file.fd(), 0, SEEK_CUR), 7) << context;
    }
  }
}

// A file that another program cuts short or writes on while it is read (a
// run's transcript, read as the run goes on) gives a start of what the file
// held, without a hole, a repeat or a failure, and the reading ends.
TEST(ReadAhead, AFileChangedWhileItIsReadGivesAStartOfIt) {
  enum class Change { cut, grown };
  for (const Change change : {Change::cut, Change::grown}) {
    for (const std::size_t preparers : {0, 1, 3}) {
      TempDir dir;
      const std::string bytes = varied_bytes(16 * 40);
      testing::write_text(dir / "f", bytes);
      OpenFile file(dir / "f");
      const int writer = ::open((dir / "f").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_GE(writer, 0);
      const std::string more = varied_bytes(16 * 50).substr(16 * 40);
      int pieces = 0;
      std::string seen;
      read_ahead_in_pieces(file.fd(),
                           PieceWork{{},
                                     [&](std::size_t, std::string_view piece) {
                                       seen += piece;
                                       if (++pieces != 3) return;
                                       if (change == Change::cut) {
                                         ASSERT_EQ(::ftruncate(writer, 16 * 20), 0);
                                       } else {
                                         ASSERT_EQ(::write(writer, more.data(), more.size()),
                                                   static_cast<ssize_t>(more.size()));
                                       }
                                     }},
                           RingShape{16, 4, preparers});
      ::close(writer);
      const std::string held = change == Change::cut ? bytes : bytes + more;
      const std::string context = std::string(change == Change::cut ? "cut" : "grown") + ", " +
                                  std::to_string(preparers) + " preparers";
      EXPECT_GE(seen.size(), change == Change::cut ? 16u * 3 : bytes.size()) << context;
      EXPECT_EQ(seen, held.substr(0, seen.size())) << context;
    }
  }
}

TEST(ReadAhead, AFailedReadIsTheOperatingSystemsErrorWithPreparersToo) {
  TempDir dir;
  OpenFile directory(dir.path());
  bool touched = false;
  try {
    read_ahead_in_pieces(directory.fd(),
                         PieceWork{[&](std::size_t, std::string_view) { touched = true; },
                                   [&](std::size_t, std::string_view) { touched = true; }},
                         RingShape{64, 4, 2});
    FAIL() << "a directory was read";
  } catch (const Error& e) {
    EXPECT_EQ(e.os_code(), EISDIR);
  }
  EXPECT_FALSE(touched);
}

} // namespace
} // namespace ovrin::files
