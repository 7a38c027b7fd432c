#include "workspace/run_id.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fmt/format.h>
#include <unistd.h>

namespace ovrin::workspace {

bool is_run_id(std::string_view text) {
  if (text.size() != 16) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<std::uint64_t> run_id_value(std::string_view text) {
  if (!is_run_id(text)) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text)
    value = value << 4 | static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  return value;
}

namespace {

// The last stamp handed out in this process.
std::atomic<std::uint64_t> last_stamp{0};

// The clock's nanoseconds, but strictly above every earlier stamp. Mixing a
// counter into the clock by XOR instead lets two threads land on one value
// (counter 0 at time 1 and counter 1 at time 0), and that does happen within
// tens of thousands of ids; a stamp that only ever rises cannot repeat.
std::uint64_t next_stamp() {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // A clock set before 1970 reads as 0; 64 bits of nanoseconds last until 2554.
  const std::uint64_t now = since_epoch > 0 ? static_cast<std::uint64_t>(since_epoch) : 0;
  std::uint64_t last = last_stamp.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint64_t stamp = now > last ? now : last + 1;
    if (last_stamp.compare_exchange_weak(last, stamp, std::memory_order_relaxed)) return stamp;
  }
}

} // namespace

std::string new_run_id() {
  const std::uint64_t pid = static_cast<std::uint32_t>(::getpid());
  return fmt::format("{:016x}", next_stamp() ^ (pid << 32));
}

} // namespace ovrin::workspace
