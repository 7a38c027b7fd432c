#pragma once
// A counting semaphore for gate slots and worker admission: how many of a
// limited thing may be in use at once. Our own rather than
// std::counting_semaphore, whose try_acquire may fail spuriously and whose
// acquire cannot be given up: here a free slot is always taken, and a waiter
// leaves as soon as a stop is requested (a cancelled run must not wait for a
// slot it no longer needs).

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace ovrin {

class Semaphore {
public:
  explicit Semaphore(std::uint64_t count);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes a slot when one is free, without waiting. Never fails while a
  // slot is free.
  bool try_acquire();

  // Waits for a free slot and takes it; false, with nothing taken, when a
  // stop is requested on `stop` while no slot is free (a slot free at the
  // moment of asking is taken even under a stop already requested).
  bool acquire(std::stop_token stop);

  // Gives back `n` slots and wakes waiters. A count that would pass
  // 2^64 - 1 is a caller's mistake: it throws and changes nothing.
  void release(std::uint64_t n = 1);

  // The free slots now; already old when read, so for logs and tests.
  std::uint64_t available() const;

private:
  mutable std::mutex mutex_;
  std::condition_variable_any freed_;
  std::uint64_t count_;
};

// Holds one slot for a scope and gives it back when dropped. Move-only.
class SemaphoreSlot {
public:
  SemaphoreSlot() = default;
  // Adopts a slot the caller has already acquired from `owner`.
  explicit SemaphoreSlot(Semaphore& owner) : owner_(&owner) {}
  SemaphoreSlot(SemaphoreSlot&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
  SemaphoreSlot& operator=(SemaphoreSlot&& other) noexcept;
  SemaphoreSlot(const SemaphoreSlot&) = delete;
  SemaphoreSlot& operator=(const SemaphoreSlot&) = delete;
  ~SemaphoreSlot() { reset(); }

  bool held() const { return owner_ != nullptr; }
  // Gives the slot back now.
  void reset() noexcept;
  // The slot is used up: it is never given back (a started run keeps
  // counting against a run cap), and dropping this gives back nothing.
  void consume() noexcept { owner_ = nullptr; }

  // A slot of `owner` when one is free now, else an empty holder.
  static SemaphoreSlot try_take(Semaphore& owner) {
    return owner.try_acquire() ? SemaphoreSlot(owner) : SemaphoreSlot();
  }

private:
  Semaphore* owner_ = nullptr;
};

} // namespace ovrin
