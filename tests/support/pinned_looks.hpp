#pragma once
// Looks at a work checkout as a run takes them: through its pin, each look
// with a handle of its own, the memory carried from one to the next.

#include "git/checkout_pin.hpp"
#include "git/commit.hpp"
#include "support/sorted.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ovrin::testing {

// A look's message that commits whatever it found, and one that commits
// nothing.
inline std::optional<std::string> swept(const std::vector<std::string>&) {
  return "swept\n";
}
inline std::optional<std::string> never(const std::vector<std::string>&) {
  return std::nullopt;
}

struct PinnedLooks {
  git::CheckoutPin pin;
  git::CheckoutMemory memory;

  // Pins the checkout at `repo`, freshly made, and remembers it as a run
  // does right after making it.
  void start(const std::filesystem::path& repo) {
    pin = git::pin_checkout(repo);
    memory = git::remember_fresh_checkout(*git::open_pinned_checkout(pin));
  }

  git::SweepOutcome look(git::LookDepth depth, const git::SweepMessage& message) {
    // Lets the clock pass the last write, as a turn's own processes do.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return git::sweep_checkout(*git::open_pinned_checkout(pin), memory, depth, message,
                               git::checkout_identity);
  }

  // What a look that remembers nothing lists, committing nothing.
  std::vector<std::string> listed_from_nothing() const {
    git::CheckoutMemory none;
    return sorted(git::sweep_checkout(*git::open_pinned_checkout(pin), none, git::LookDepth::full,
                                      never, git::checkout_identity)
                      .changed);
  }
};

} // namespace ovrin::testing
