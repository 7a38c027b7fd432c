#pragma once
// Time as records keep it: UTC only, written as RFC 3339 texts. There are no
// time zones anywhere in ovrin, so this is plain civil-date arithmetic on the
// system clock. The clock can be pinned by tests.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovrin::time {

using Clock = std::chrono::system_clock;
// An instant in UTC with nanosecond precision (years 1678 to 2261).
using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// The current time: the system clock, or the instant a test pinned.
TimePoint now();
// Pins `now()` to `at`; nullopt returns it to the system clock. Safe to call
// while other threads read the clock.
void set_now_for_testing(std::optional<TimePoint> at);

// "2026-12-10T11:57:07.125+00:00": UTC with a numeric offset, never "Z". The
// fraction is written in groups of three digits only as far as it is
// non-zero: none, milliseconds, microseconds or nanoseconds.
std::string format_rfc3339(TimePoint t);
// "2026-12-12T08:30:00Z": whole seconds (task files' created/updated stamps).
std::string format_utc_seconds_z(TimePoint t);
// "08:30:05": the time of day in UTC (the run log's stamp).
std::string format_hms(TimePoint t);

// `format_rfc3339(now())`: the stamp run records and loop memory keep.
std::string now_rfc3339();
// `format_utc_seconds_z(now())`: the stamp of task files' created/updated.
std::string now_utc_seconds_z();

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)" (separator 'T', 't' or a
// space; 'z' too) into UTC. Digits past nanoseconds are dropped. Anything
// else is nullopt: impossible dates and times (month 13, February 30, hour
// 24, second 60), a missing offset, trailing text, or an instant outside the
// range of TimePoint.
std::optional<TimePoint> parse_rfc3339(std::string_view text);

// Whole UTC days since 1970-01-01 (negative before it).
std::int64_t days_since_epoch(TimePoint t);
// The UTC day, "YYYY-MM-DD".
std::string format_date(TimePoint t);
// The UTC hour, 0 to 23.
unsigned utc_hour(TimePoint t);

// Whole seconds from `from` to `to` (negative when `to` is earlier), each
// instant cut down to its second before they are subtracted: the distance
// between any two instants of the range fits, where it may not fit in
// nanoseconds (1678 to 2261 is more than 292 years).
std::int64_t seconds_between(TimePoint from, TimePoint to);

// `count` spans of `unit_secs` seconds each (a configured number of days,
// hours or seconds), saturating at the largest int64: no count, however
// large, wraps into a short span.
std::int64_t span_seconds(std::uint64_t count, std::uint64_t unit_secs);

// `from` plus `secs` seconds on the steady clock, saturating at the clock's
// last instant: a configured interval of any size gives a deadline that lies
// ahead, never one that overflowed into the past.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point from,
                                                     std::uint64_t secs);

} // namespace ovrin::time
