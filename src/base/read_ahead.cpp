#include "base/read_ahead.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/load.hpp"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace ovrin::files {

namespace {

// Lets a processor waiting in a loop give way to its sibling thread.
inline void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// Waits on `cv` under `lock` until `ready`. A piece is read, prepared or
// taken in some tens of microseconds, about what putting a thread to sleep
// and waking it again costs: when every thread of the ring has a processor
// of its own, the wait looks again for a few microseconds first, which
// usually sees the piece come, and then neither side makes a system call (a
// notify with no one asleep makes none). When they share processors, a
// thread looking again only takes the time of the one it waits for, and
// goes to sleep at once.
template <class Ready>
void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, bool spin,
                Ready ready) {
  constexpr int kLooks = 64;
  constexpr int kPausesPerLook = 32;
  for (int look = 0; spin && look < kLooks && !ready(); ++look) {
    lock.unlock();
    for (int i = 0; i < kPausesPerLook; ++i)
      pause_briefly();
    lock.lock();
  }
  cv.wait(lock, ready);
}

// Buffers filled by the reading thread, prepared by the preparing threads
// and emptied by the taker, one after the other round the ring. Piece n
// lies in buffer n % slots. Every count and flag below is read and written
// under `mutex_` only; a buffer and what is made of it pass from one thread
// to the next through those counts, so each is touched by one thread at a
// time: the reader until `filled_` counts it, one preparer from claiming it
// until `prepared` says so, the taker until `taken_` counts it.
class PieceRing {
public:
  PieceRing(int fd, const PieceWork& work, const RingShape& shape)
      : fd_(fd), work_(work), piece_size_(shape.piece_size), slots_(shape.slots) {
    for (auto& slot : slots_)
      slot.buffer = std::make_unique_for_overwrite<char[]>(piece_size_);
  }

  // Reads into the free buffers until the file ends, a read fails, or the
  // taker has stopped.
  void fill() {
    for (std::uint64_t next = 0;; ++next) {
      Slot& slot = slot_of(next);
      {
        std::unique_lock lock(mutex_);
        wait_until(lock, room_, spin_, [&] { return stopped_ || next - taken_ < slots_.size(); });
        if (stopped_) return;
      }
      const int error = read_piece(slot);
      const bool end = error != 0 || slot.size == 0;
      {
        std::lock_guard lock(mutex_);
        if (end) {
          error_ = error;
          ended_ = true;
        } else {
          filled_ = next + 1;
        }
      }
      // Told once the lock is let go, so a thread woken does not wait for
      // it at once. The taker waits for a filled piece only when no one
      // prepares them; else a preparer tells it.
      if (end) {
        filled_work_.notify_all();
        ready_.notify_one();
        return;
      }
      if (preparing_) {
        filled_work_.notify_one();
      } else {
        ready_.notify_one();
      }
    }
  }

  // Prepares the filled pieces no other preparer has claimed, until none
  // are left to come or the taker has stopped.
  void prepare() {
    for (;;) {
      std::uint64_t piece = 0;
      {
        std::unique_lock lock(mutex_);
        wait_until(lock, filled_work_, spin_,
                   [&] { return stopped_ || ended_ || claimed_ < filled_; });
        if (stopped_ || claimed_ == filled_) return;
        piece = claimed_++;
      }
      Slot& slot = slot_of(piece);
      std::exception_ptr failure;
      try {
        work_.prepare(piece % slots_.size(), view(slot));
      } catch (...) {
        failure = std::current_exception();
      }
      {
        std::lock_guard lock(mutex_);
        slot.failure = failure;
        slot.prepared = true;
      }
      ready_.notify_one();
    }
  }

  // Says whether threads prepare the pieces, and whether a wait looks
  // again before it sleeps; before the reading starts.
  void set_preparing(bool preparing) { preparing_ = preparing; }
  void set_spinning(bool spin) { spin_ = spin; }

  // Hands each filled buffer to `take` in order, prepared, until the file
  // ends. When no thread prepares them, it is done here; when the next
  // piece is filled and no preparer has started on it yet, it is prepared
  // here too instead of waited for, so the taking never sits idle while the
  // preparing is behind.
  void drain() {
    for (std::uint64_t next = 0;; ++next) {
      Slot& slot = slot_of(next);
      bool prepare_here = !preparing_;
      {
        std::unique_lock lock(mutex_);
        wait_until(lock, ready_, spin_, [&] {
          return (filled_ > next && (slot.prepared || !preparing_ || claimed_ == next)) ||
                 (ended_ && filled_ <= next);
        });
        if (filled_ <= next) {
          if (error_ != 0) throw os_error(error_);
          return;
        }
        if (preparing_ && !slot.prepared) {
          ++claimed_;
          prepare_here = true;
        }
        slot.prepared = false;
        if (slot.failure) std::rethrow_exception(std::exchange(slot.failure, nullptr));
      }
      const std::size_t index = next % slots_.size();
      if (prepare_here && work_.prepare) work_.prepare(index, view(slot));
      work_.take(index, view(slot));
      {
        std::lock_guard lock(mutex_);
        taken_ = next + 1;
      }
      room_.notify_one();
    }
  }

  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    room_.notify_one();
    filled_work_.notify_all();
  }

private:
  struct Slot {
    std::unique_ptr<char[]> buffer;
    std::size_t size = 0;
    bool prepared = false;      // prepared and not yet taken
    std::exception_ptr failure; // what preparing it threw
  };

  Slot& slot_of(std::uint64_t piece) { return slots_[piece % slots_.size()]; }
  static std::string_view view(const Slot& slot) { return {slot.buffer.get(), slot.size}; }

  // Fills `slot` with one read; the read's errno, or 0.
  int read_piece(Slot& slot) {
    for (;;) {
      const ssize_t n = ::read(fd_, slot.buffer.get(), piece_size_);
      if (n >= 0) {
        slot.size = static_cast<std::size_t>(n);
        return 0;
      }
      if (errno != EINTR) return errno;
    }
  }

  const int fd_;
  const PieceWork& work_;
  const std::size_t piece_size_;
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable ready_;       // a piece was filled or prepared, or the file ended
  std::condition_variable filled_work_; // a piece was filled, the file ended, or the taker stopped
  std::condition_variable room_;        // a piece was taken, or the taker stopped
  bool preparing_ = false;              // set before the reading starts, then only read
  bool spin_ = true;                    // the same
  std::uint64_t filled_ = 0;            // pieces filled so far
  std::uint64_t claimed_ = 0;           // pieces a preparer has started on
  std::uint64_t taken_ = 0;             // pieces handed on and done with
  bool ended_ = false;
  int error_ = 0;
  bool stopped_ = false;
};

// The pieces of a file that can be read at any offset, each read by the
// thread that prepares it: piece n is the `piece_size` bytes at `start` +
// n * `piece_size`, read into buffer n % slots, prepared there and taken in
// order. A thread then works on the bytes its own read has just brought into
// its processor's cache, and no thread is left that does nothing but read.
// A piece that comes short is where the file ended when it was read: none
// after it is taken. Every count and flag below is read and written under
// `mutex_` only; a buffer passes from the thread that claims its piece to
// the taker through `done`, and back through `taken_`.
class PlacedRing {
public:
  // Reads at most `length` bytes from `start`.
  PlacedRing(int fd, off_t start, const PieceWork& work, const RingShape& shape,
             std::uint64_t length = std::numeric_limits<std::uint64_t>::max())
      : fd_(fd), start_(start), length_(length), work_(work), piece_size_(shape.piece_size),
        slots_(shape.slots),
        range_last_(length == std::numeric_limits<std::uint64_t>::max() || length == 0
                        ? length
                        : (length - 1) / shape.piece_size),
        last_(range_last_) {
    for (auto& slot : slots_)
      slot.buffer = std::make_unique_for_overwrite<char[]>(piece_size_);
  }

  void set_spinning(bool spin) { spin_ = spin; }

  // Reads and prepares the next piece no one has claimed, as soon as its
  // buffer is free, until the file has ended or the taker has stopped.
  void work_ahead() {
    for (;;) {
      std::uint64_t piece = 0;
      {
        std::unique_lock lock(mutex_);
        wait_until(lock, room_, spin_, [&] {
          return stopped_ || claimed_ > last_ || claimed_ - taken_ < slots_.size();
        });
        if (stopped_ || claimed_ > last_) return;
        piece = claimed_++;
      }
      read_and_prepare(piece);
      done_.notify_one();
    }
  }

  // Hands each piece to `take` in order until the file ends. While the next
  // one is not ready, reads and prepares the first that no thread has
  // started on, when its buffer is free, instead of waiting: the taking
  // then never sits idle while the preparing is behind. Gives back where
  // the reading ended.
  off_t drain() {
    for (std::uint64_t next = 0;; ++next) {
      Slot& slot = slot_of(next);
      for (;;) {
        std::uint64_t piece = 0;
        {
          std::unique_lock lock(mutex_);
          wait_until(lock, done_, spin_, [&] {
            return slot.done || (claimed_ <= last_ && claimed_ - taken_ < slots_.size());
          });
          if (slot.done) break;
          piece = claimed_++;
        }
        read_and_prepare(piece);
      }
      {
        std::lock_guard lock(mutex_);
        slot.done = false;
        if (slot.failure) std::rethrow_exception(std::exchange(slot.failure, nullptr));
        if (slot.error != 0) throw os_error(slot.error);
      }
      // Once it is taken, the buffer is the next piece's.
      const std::size_t size = slot.size;
      const off_t end = offset_of(next) + static_cast<off_t>(size);
      if (size == 0) return end;
      work_.take(next % slots_.size(), view(slot));
      {
        std::lock_guard lock(mutex_);
        taken_ = next + 1;
      }
      room_.notify_one();
      if (size < wanted(next) || next == range_last_) return end;
    }
  }

  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    room_.notify_all();
  }

private:
  struct Slot {
    std::unique_ptr<char[]> buffer;
    std::size_t size = 0;
    bool done = false;          // read and prepared, not yet taken
    int error = 0;              // the read's errno
    std::exception_ptr failure; // what preparing it threw
  };

  Slot& slot_of(std::uint64_t piece) { return slots_[piece % slots_.size()]; }
  static std::string_view view(const Slot& slot) { return {slot.buffer.get(), slot.size}; }
  off_t offset_of(std::uint64_t piece) const {
    return start_ + static_cast<off_t>(piece * piece_size_);
  }
  // The bytes `piece` holds when the file is long enough: a whole piece but
  // at the end of the range.
  std::size_t wanted(std::uint64_t piece) const {
    const std::uint64_t from = piece * piece_size_;
    if (from >= length_) return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(piece_size_, length_ - from));
  }

  // Fills the buffer of `piece`, which this thread has claimed, and
  // prepares it; tells the others once it is done.
  void read_and_prepare(std::uint64_t piece) {
    Slot& slot = slot_of(piece);
    const int error = read_piece(slot, offset_of(piece), wanted(piece));
    std::exception_ptr failure;
    if (error == 0 && slot.size > 0 && work_.prepare) {
      try {
        work_.prepare(piece % slots_.size(), view(slot));
      } catch (...) {
        failure = std::current_exception();
      }
    }
    std::lock_guard lock(mutex_);
    slot.error = error;
    slot.failure = failure;
    slot.done = true;
    if (error != 0 || slot.size < wanted(piece)) last_ = std::min(last_, piece);
  }

  // Fills `slot` with `size` bytes from `offset`, or those up to the file's
  // end; the read's errno, or 0.
  int read_piece(Slot& slot, off_t offset, std::size_t size) {
    slot.size = 0;
    while (slot.size < size) {
      const ssize_t n = ::pread(fd_, slot.buffer.get() + slot.size, size - slot.size,
                                offset + static_cast<off_t>(slot.size));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) break;
      slot.size += static_cast<std::size_t>(n);
    }
    return 0;
  }

  const int fd_;
  const off_t start_;
  const std::uint64_t length_;
  const PieceWork& work_;
  const std::size_t piece_size_;
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable done_; // a piece was read and prepared
  std::condition_variable room_; // a piece was taken, or the taker stopped
  bool spin_ = true;             // set before the reading starts, then only read
  std::uint64_t claimed_ = 0;    // pieces a thread has started on
  std::uint64_t taken_ = 0;      // pieces handed on and done with
  // The piece that reaches the end of the range, when one was given.
  const std::uint64_t range_last_;
  // The first piece that came short or failed, or that one: none after it
  // is read.
  std::uint64_t last_;
  bool stopped_ = false;
};

// Starts `work` on a thread that takes no signals: they stay the main
// thread's, as if the reads were made there.
std::thread signal_free_thread(std::function<void()> work) {
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  struct Restored {
    const sigset_t& old;
    ~Restored() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
  } restored{old};
  return std::thread(std::move(work));
}

// The ring's threads, stopped and waited for before the ring goes, however
// the taking ends.
template <class Ring> struct RingThreads {
  Ring& ring;
  std::vector<std::thread> threads;

  ~RingThreads() {
    ring.stop();
    for (std::thread& thread : threads)
      thread.join();
  }

  // Starts up to `count` threads running `work`; false when not one could
  // be started.
  bool start(std::size_t count, const std::function<void()>& work) {
    const std::size_t before = threads.size();
    try {
      while (threads.size() - before < count)
        threads.push_back(signal_free_thread(work));
    } catch (const std::system_error&) {
    }
    return threads.size() > before || count == 0;
  }
};

} // namespace

void read_ahead_in_pieces(int fd, const std::function<void(std::string_view)>& take,
                          std::size_t piece_size) {
  read_ahead_in_pieces(fd, PieceWork{{}, [&](std::size_t, std::string_view piece) { take(piece); }},
                       RingShape{.piece_size = piece_size});
}

namespace {

// Reads on the calling thread, one piece at a time, when no other thread
// can be started.
void read_here(int fd, const PieceWork& work) {
  read_in_pieces(fd, [&](std::string_view piece) {
    if (work.prepare) work.prepare(0, piece);
    work.take(0, piece);
  });
}

// The preparers and the taker each on a processor of their own can afford
// to look again before sleeping; fewer processors cannot.
bool spare_processors_for(std::size_t threads) {
  return load::available_cpus() >= threads;
}

// `read_ahead_in_pieces` for a file read at offsets from `start`: the
// preparers read their pieces themselves. Without one, the taker reads and
// prepares every piece itself.
void read_placed(int fd, off_t start, const PieceWork& work, const RingShape& shape) {
  PlacedRing ring(fd, start, work, shape);
  RingThreads<PlacedRing> threads{ring, {}};
  ring.set_spinning(spare_processors_for(shape.preparers + 1));
  threads.start(shape.preparers, [&ring] { ring.work_ahead(); });
  const off_t end = ring.drain();
  // Where a reading with `read` would have left the file's offset.
  ::lseek(fd, end, SEEK_SET);
}

} // namespace

void read_range_ahead_in_pieces(int fd, std::uint64_t from, std::uint64_t length,
                                const PieceWork& work, const RingShape& shape) {
  PlacedRing ring(fd, static_cast<off_t>(from), work, shape, length);
  RingThreads<PlacedRing> threads{ring, {}};
  ring.set_spinning(spare_processors_for(shape.preparers + 1));
  threads.start(shape.preparers, [&ring] { ring.work_ahead(); });
  ring.drain();
}

void read_ahead_in_pieces(int fd, const PieceWork& work, const RingShape& shape) {
  if (shape.preparers > 0) {
    const off_t start = ::lseek(fd, 0, SEEK_CUR);
    if (start >= 0) {
      read_placed(fd, start, work, shape);
      return;
    }
  }
  PieceRing ring(fd, work, shape);
  RingThreads<PieceRing> threads{ring, {}};
  ring.set_spinning(spare_processors_for(shape.preparers + 2));
  // The preparers start before the reader: once a read is made, the ring
  // is the only way on.
  ring.set_preparing(shape.preparers > 0 &&
                     threads.start(shape.preparers, [&ring] { ring.prepare(); }));
  if (!threads.start(1, [&ring] { ring.fill(); })) {
    // Out of threads, the reads are made here, one piece at a time.
    read_here(fd, work);
    return;
  }
  ring.drain();
}

} // namespace ovrin::files
