#pragma once
// Reading a long file while the bytes before are being worked on: a thread
// of its own does the reads into a ring of buffers in turn, so the kernel's
// copy of the next piece costs no time of the reader's. Work that a piece
// needs nothing else for can be done on a few more threads, each on a piece
// of its own, ahead of the taking; a file that can be read at any offset is
// then read by those threads themselves, each piece where it lies. The
// memory held is the ring, whatever the file's size.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace ovrin::files {

// What `read_in_pieces` does, with the reads made ahead on another thread:
// `take` sees every byte of `fd` to its end, in order, on the calling thread.
// Throws the operating system's error when a read fails, once every piece
// read before it has been taken; whatever `take` throws ends the reading.
// When no thread can be started, the reads are made on the calling thread.
void read_ahead_in_pieces(int fd, const std::function<void(std::string_view)>& take,
                          std::size_t piece_size = 256 * 1024);

// What is done with each piece read. Both are told which buffer of the ring
// (0 to `slots` - 1) the piece lies in, so what `prepare` makes of a piece can
// be kept beside it until the piece is taken; the buffer is not read into
// again before `take` has returned.
struct PieceWork {
  // Called once for each piece, on one of the preparing threads, pieces in
  // different buffers at the same time; or on the calling thread, instead
  // of waiting while the piece it takes next is not ready. Whatever it
  // throws is thrown on the calling thread when that piece's turn to be
  // taken comes.
  std::function<void(std::size_t slot, std::string_view piece)> prepare;
  // Called for each piece in order, on the calling thread, once it has been
  // prepared.
  std::function<void(std::size_t slot, std::string_view piece)> take;
};

struct RingShape {
  std::size_t piece_size = 256 * 1024;
  std::size_t slots = 4;
  // Threads that prepare pieces; with none (or none that could be started)
  // the calling thread prepares each piece just before it takes it.
  std::size_t preparers = 0;
};

// The same with each piece prepared first. With preparers, a file read at
// offsets from where `fd` stands (a regular file) is read in pieces of
// exactly `piece_size` bytes but the last, each by the thread that prepares
// it; the first piece that comes short ends the reading, and `fd` is left
// at its end. When no thread can be started, each piece is read, prepared
// and taken on the calling thread, in buffer 0.
void read_ahead_in_pieces(int fd, const PieceWork& work, const RingShape& shape);

// The same for the `length` bytes of `fd`, a regular file, from offset
// `from`, each piece read at its offset by the thread that prepares it (or
// by the calling thread, which prepares a piece no preparer has started on
// instead of waiting): `fd`'s own offset is left as it was, so a reading of
// the same file that is going on is not disturbed. Where the file ends
// inside the range, the reading ends.
void read_range_ahead_in_pieces(int fd, std::uint64_t from, std::uint64_t length,
                                const PieceWork& work, const RingShape& shape);

} // namespace ovrin::files
