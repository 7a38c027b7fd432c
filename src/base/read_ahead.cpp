#include "base/read_ahead.hpp"

#include "base/error.hpp"
#include "base/files.hpp"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <exception>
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
// and waking it again costs: the wait looks again for a few microseconds
// first, which usually sees the piece come, and then neither side makes a
// system call (a notify with no one asleep makes none).
template <class Ready>
void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Ready ready) {
  constexpr int kLooks = 64;
  constexpr int kPausesPerLook = 32;
  for (int look = 0; look < kLooks && !ready(); ++look) {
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
        wait_until(lock, room_, [&] { return stopped_ || next - taken_ < slots_.size(); });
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
        wait_until(lock, filled_work_, [&] { return stopped_ || ended_ || claimed_ < filled_; });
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

  // Says whether threads prepare the pieces; before the reading starts.
  void set_preparing(bool preparing) { preparing_ = preparing; }

  // Hands each filled buffer to `take` in order, prepared, until the file
  // ends. When no thread prepares them, it is done here.
  void drain() {
    for (std::uint64_t next = 0;; ++next) {
      Slot& slot = slot_of(next);
      {
        std::unique_lock lock(mutex_);
        wait_until(lock, ready_, [&] {
          return (filled_ > next && (slot.prepared || !preparing_)) || (ended_ && filled_ <= next);
        });
        if (filled_ <= next) {
          if (error_ != 0) throw os_error(error_);
          return;
        }
        slot.prepared = false;
        if (slot.failure) std::rethrow_exception(std::exchange(slot.failure, nullptr));
      }
      const std::size_t index = next % slots_.size();
      if (!preparing_ && work_.prepare) work_.prepare(index, view(slot));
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
  std::uint64_t filled_ = 0;            // pieces filled so far
  std::uint64_t claimed_ = 0;           // pieces a preparer has started on
  std::uint64_t taken_ = 0;             // pieces handed on and done with
  bool ended_ = false;
  int error_ = 0;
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
struct RingThreads {
  PieceRing& ring;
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

void read_ahead_in_pieces(int fd, const PieceWork& work, const RingShape& shape) {
  PieceRing ring(fd, work, shape);
  RingThreads threads{ring, {}};
  // The preparers start before the reader: once a read is made, the ring
  // is the only way on.
  ring.set_preparing(shape.preparers > 0 &&
                     threads.start(shape.preparers, [&ring] { ring.prepare(); }));
  if (!threads.start(1, [&ring] { ring.fill(); })) {
    // Out of threads, the reads are made here, one piece at a time.
    read_in_pieces(fd, [&](std::string_view piece) {
      if (work.prepare) work.prepare(0, piece);
      work.take(0, piece);
    });
    return;
  }
  ring.drain();
}

} // namespace ovrin::files
