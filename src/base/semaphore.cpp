#include "base/semaphore.hpp"

#include "base/error.hpp"

#include <limits>

namespace ovrin {

Semaphore::Semaphore(std::uint64_t count) : count_(count) {}

bool Semaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (count_ == 0) return false;
  --count_;
  return true;
}

bool Semaphore::acquire(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // The stop-aware wait returns the predicate's value: false only when the
  // stop came first.
  if (!freed_.wait(lock, stop, [&] { return count_ > 0; })) return false;
  --count_;
  return true;
}

void Semaphore::release(std::uint64_t n) {
  if (n == 0) return;
  {
    std::lock_guard lock(mutex_);
    if (count_ > std::numeric_limits<std::uint64_t>::max() - n)
      throw Error("a semaphore was given back more slots than it can count");
    count_ += n;
  }
  if (n == 1) {
    freed_.notify_one();
  } else {
    freed_.notify_all();
  }
}

std::uint64_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return count_;
}

SemaphoreSlot& SemaphoreSlot::operator=(SemaphoreSlot&& other) noexcept {
  if (this != &other) {
    reset();
    owner_ = other.owner_;
    other.owner_ = nullptr;
  }
  return *this;
}

void SemaphoreSlot::reset() noexcept {
  if (owner_ == nullptr) return;
  try {
    owner_->release(1);
  } catch (const Error&) {
    // Only a count already at its limit refuses the slot: nothing is lost.
  }
  owner_ = nullptr;
}

} // namespace ovrin
