#include "base/time.hpp"

#include <atomic>
#include <fmt/format.h>
#include <limits>

namespace ovrin::time {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kNanosPerDay = kNanosPerSecond * kSecondsPerDay;

// The pinned clock, in nanoseconds since the epoch. One atomic word, so a
// reader never sees half of an update; the lowest value means "not pinned"
// (it is a moment in 1677 no test needs).
constexpr std::int64_t kNotPinned = std::numeric_limits<std::int64_t>::min();
std::atomic<std::int64_t> pinned_now{kNotPinned};

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct CivilDate {
  std::int64_t year;
  unsigned month; // 1..12
  unsigned day;   // 1..31
};

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's
// algorithm: eras of 400 years, each year starting in March so the leap day
// falls at its end).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);                // [0, 399]
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1; // [0, 365]
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;           // [0, 146096]
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil.
CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);                   // [0, 146096]
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365; // [0, 399]
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);               // [0, 365]
  const unsigned mp = (5 * doy + 2) / 153;                                    // [0, 11]
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;                            // [1, 31]
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;                               // [1, 12]
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  return {y, m, d};
}

bool is_leap_year(std::int64_t y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// A moment split into its UTC day and the time within that day.
struct Split {
  CivilDate date;
  unsigned hour;
  unsigned minute;
  unsigned second;
  std::int64_t nanos; // [0, 1e9)
};

Split split(TimePoint t) {
  const std::int64_t ns = t.time_since_epoch().count();
  const std::int64_t day = floor_div(ns, kNanosPerDay);
  const std::int64_t in_day = ns - day * kNanosPerDay;
  const std::int64_t secs = in_day / kNanosPerSecond;
  return {civil_from_days(day), static_cast<unsigned>(secs / 3600),
          static_cast<unsigned>(secs / 60 % 60), static_cast<unsigned>(secs % 60),
          in_day % kNanosPerSecond};
}

// Reads exactly `n` ASCII digits at `pos`.
bool read_digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  unsigned v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  out = v;
  return true;
}

// The fractional second, in groups of three digits as far as it is non-zero.
std::string fraction_text(std::int64_t nanos) {
  if (nanos == 0) return "";
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

} // namespace

TimePoint now() {
  const std::int64_t pinned = pinned_now.load(std::memory_order_relaxed);
  if (pinned != kNotPinned) return TimePoint(std::chrono::nanoseconds(pinned));
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now());
}

void set_now_for_testing(std::optional<TimePoint> at) {
  pinned_now.store(at ? at->time_since_epoch().count() : kNotPinned, std::memory_order_relaxed);
}

std::string format_rfc3339(TimePoint t) {
  const Split s = split(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", s.date.year, s.date.month,
                     s.date.day, s.hour, s.minute, s.second, fraction_text(s.nanos));
}

std::string format_utc_seconds_z(TimePoint t) {
  const Split s = split(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", s.date.year, s.date.month, s.date.day,
                     s.hour, s.minute, s.second);
}

std::string format_hms(TimePoint t) {
  const Split s = split(t);
  return fmt::format("{:02}:{:02}:{:02}", s.hour, s.minute, s.second);
}

std::optional<TimePoint> parse_rfc3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS is 19 bytes at fixed places.
  unsigned year, month, day, hour, minute, second;
  if (!read_digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
      !read_digits(text, 5, 2, month) || text[7] != '-' || !read_digits(text, 8, 2, day) ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !read_digits(text, 11, 2, hour) ||
      text[13] != ':' || !read_digits(text, 14, 2, minute) || text[16] != ':' ||
      !read_digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }

  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t first = pos;
    std::int64_t scale = kNanosPerSecond;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (scale > 1) {
        scale /= 10;
        nanos += (text[pos] - '0') * scale;
      }
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }

  std::int64_t offset_seconds = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    unsigned oh, om;
    if (!read_digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !read_digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_seconds = (text[pos] == '-' ? -1 : 1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  // Local time minus its offset is UTC.
  const std::int64_t seconds = days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 +
                               minute * 60 + second - offset_seconds;
  std::int64_t ns;
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &ns) ||
      __builtin_add_overflow(ns, nanos, &ns)) {
    return std::nullopt;
  }
  return TimePoint(std::chrono::nanoseconds(ns));
}

std::int64_t days_since_epoch(TimePoint t) {
  return floor_div(t.time_since_epoch().count(), kNanosPerDay);
}

std::string format_date(TimePoint t) {
  const CivilDate d = civil_from_days(days_since_epoch(t));
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

unsigned utc_hour(TimePoint t) {
  return split(t).hour;
}

std::string now_rfc3339() {
  return format_rfc3339(now());
}

std::string now_utc_seconds_z() {
  return format_utc_seconds_z(now());
}

std::int64_t seconds_between(TimePoint from, TimePoint to) {
  using std::chrono::floor;
  using std::chrono::seconds;
  return (floor<seconds>(to) - floor<seconds>(from)).count();
}

std::int64_t span_seconds(std::uint64_t count, std::uint64_t unit_secs) {
  constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(count, unit_secs, &total) || total > largest)
    return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(total);
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point from,
                                                     std::uint64_t secs) {
  using Steady = std::chrono::steady_clock;
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Steady::time_point::max() - from);
  if (room.count() < 0 || secs >= static_cast<std::uint64_t>(room.count()))
    return Steady::time_point::max();
  return from + std::chrono::seconds(static_cast<std::int64_t>(secs));
}

} // namespace ovrin::time
