#include "base/read_ahead.hpp"

#include "base/error.hpp"
#include "base/files.hpp"

#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace ovrin::files {

namespace {

// Buffers filled by the reading thread and emptied by the taker, one after
// the other round the ring. Four keep the reads ahead through a slow piece
// without holding much.
class PieceRing {
public:
  static constexpr std::size_t kSlots = 4;

  PieceRing(int fd, std::size_t piece_size) : fd_(fd), piece_size_(piece_size) {
    for (auto& slot : slots_)
      slot.buffer = std::make_unique_for_overwrite<char[]>(piece_size);
  }

  // Reads into the free buffers until the file ends, a read fails, or the
  // taker has stopped.
  void fill() {
    for (std::uint64_t next = 0;; ++next) {
      Slot& slot = slots_[next % kSlots];
      {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return stopped_ || next - taken_ < kSlots; });
        if (stopped_) return;
      }
      const int error = read_piece(slot);
      std::lock_guard lock(mutex_);
      if (error != 0 || slot.size == 0) {
        error_ = error;
        ended_ = true;
      } else {
        filled_ = next + 1;
      }
      ready_.notify_one();
      if (ended_) return;
    }
  }

  // Hands each filled buffer to `take` in order until the file ends.
  void drain(const std::function<void(std::string_view)>& take) {
    for (std::uint64_t next = 0;; ++next) {
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return ended_ || filled_ > next; });
        if (filled_ <= next) {
          if (error_ != 0) throw os_error(error_);
          return;
        }
      }
      const Slot& slot = slots_[next % kSlots];
      take(std::string_view(slot.buffer.get(), slot.size));
      std::lock_guard lock(mutex_);
      taken_ = next + 1;
      room_.notify_one();
    }
  }

  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    room_.notify_one();
  }

private:
  struct Slot {
    std::unique_ptr<char[]> buffer;
    std::size_t size = 0;
  };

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
  const std::size_t piece_size_;
  std::array<Slot, kSlots> slots_;
  std::mutex mutex_;
  std::condition_variable ready_; // a piece was filled, or the file ended
  std::condition_variable room_;  // a piece was taken, or the taker stopped
  std::uint64_t filled_ = 0;      // pieces filled so far
  std::uint64_t taken_ = 0;       // pieces handed on and done with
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

} // namespace

void read_ahead_in_pieces(int fd, const std::function<void(std::string_view)>& take,
                          std::size_t piece_size) {
  PieceRing ring(fd, piece_size);
  std::thread reader;
  try {
    reader = signal_free_thread([&ring] { ring.fill(); });
  } catch (const std::system_error&) {
    // Out of threads, the reads are made here, one piece at a time.
    read_in_pieces(fd, take);
    return;
  }
  // However the taking ends, the reader is stopped and waited for before the
  // ring it fills goes.
  struct Joined {
    PieceRing& ring;
    std::thread& reader;
    ~Joined() {
      ring.stop();
      reader.join();
    }
  } joined{ring, reader};
  ring.drain(take);
}

} // namespace ovrin::files
