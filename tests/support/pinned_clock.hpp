#pragma once
// Pins ovrin's clock for the life of one test, then lets it run again.

#include "base/time.hpp"

#include <string_view>

namespace ovrin::testing {

class PinnedClock {
public:
  explicit PinnedClock(time::TimePoint at) { time::set_now_for_testing(at); }
  explicit PinnedClock(std::string_view rfc3339)
      : PinnedClock(time::parse_rfc3339(rfc3339).value()) {}
  ~PinnedClock() { time::set_now_for_testing(std::nullopt); }
  PinnedClock(const PinnedClock&) = delete;
  PinnedClock& operator=(const PinnedClock&) = delete;
};

} // namespace ovrin::testing
