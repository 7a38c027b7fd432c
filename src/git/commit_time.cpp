/*
 * Turns a commit's raw author header into local date and time text. `commit_time` resolves the
 * revision and hands the header to `author_time_text`, which reads the line from its end, checks
 * the zone and the seconds, shifts the instant by the offset and has `civil_from_days` work out
 * the date. A revision or header that does not fit gives nullopt rather than an error.
 */
#include "git/commit_time.hpp"

#include "git/libgit.hpp"
#include "git/repository.hpp"

#include <charconv>
#include <cstdint>
#include <fmt/format.h>

namespace ovrin::git {

namespace {

// The civil date of a day count since 1970-01-01 (proleptic Gregorian), for
// any year the 64-bit count reaches: the records' own clock stops at 2261,
// and a commit may claim any year at all.
struct CivilDate {
  std::int64_t year;
  unsigned month, day;
};

CivilDate civil_from_days(std::int64_t days) {
  // The shift counts days from 0000-03-01, so a leap day falls at the end of its counted year. Day
  // 0 becomes 719468: era 4, `doe` 135080, `yoe` 369, `doy` 306, `mp` 10, hence 1 January of 369 +
  // 1600 + 1 = 1970.
  days += 719468;
  // Rounds down for negative counts too, which keeps `doe` within 0 to 146096.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(days - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Years beyond these cannot be written with four digits.
constexpr std::int64_t earliest_seconds = -62167219200; // 0000-01-01T00:00:00
constexpr std::int64_t latest_seconds = 253402300799;   // 9999-12-31T23:59:59

} // namespace

std::optional<std::string> author_time_text(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  const std::size_t zone_at = line.rfind(' ');
  if (zone_at == std::string_view::npos) return std::nullopt;
  const std::string_view zone = line.substr(zone_at + 1);
  std::string_view rest = line.substr(0, zone_at);
  const std::size_t seconds_at = rest.rfind(' ');
  const std::string_view seconds_text =
      seconds_at == std::string_view::npos ? rest : rest.substr(seconds_at + 1);

  if (zone.size() != 5 || (zone[0] != '+' && zone[0] != '-') || !all_digits(zone.substr(1)))
    return std::nullopt;
  // Minutes above 59 are carried, not refused: "+0575" makes 375 minutes and is written "+06:15".
  const int hours = (zone[1] - '0') * 10 + (zone[2] - '0');
  const int minutes = (zone[3] - '0') * 10 + (zone[4] - '0');
  const int offset_minutes = hours * 60 + minutes;
  if (offset_minutes >= 24 * 60) return std::nullopt;
  const int signed_offset = zone[0] == '-' ? -offset_minutes : offset_minutes;

  std::string_view digits = seconds_text;
  // The sign comes off first because `all_digits` refuses it; a second sign therefore gives
  // nullopt.
  const bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  if (!all_digits(digits)) return std::nullopt;
  std::int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (negative) seconds = -seconds;

  // The local wall time; the bounds keep the sums far from overflowing.
  if (seconds < earliest_seconds - 86400 || seconds > latest_seconds + 86400) return std::nullopt;
  const std::int64_t local = seconds + std::int64_t{signed_offset} * 60;
  // The check above leaves a day of slack because the offset can bring an instant back into range:
  // 253402300800 at "-0100" is still 9999-12-31T23:00:00.
  if (local < earliest_seconds || local > latest_seconds) return std::nullopt;
  // Rounds down, so `in_day` is never negative: local -1 gives day -1 and second 86399, which is
  // 23:59:59.
  const std::int64_t days = (local >= 0 ? local : local - 86399) / 86400;
  const std::int64_t in_day = local - days * 86400;
  const CivilDate date = civil_from_days(days);
  // The sign comes from the signed offset, so "-0000" is written "+00:00".
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", date.year, date.month,
                     date.day, in_day / 3600, in_day / 60 % 60, in_day % 60,
                     signed_offset < 0 ? '-' : '+', offset_minutes / 60, offset_minutes % 60);
}

std::optional<std::string> commit_time(git_repository& repo, const std::string& revision) {
  return run_git_operation([&]() -> std::optional<std::string> {
    // `c_str()` would end at an embedded NUL and resolve only the part before it.
    if (revision.find('\0') != std::string::npos) return std::nullopt;
    git_object* raw = nullptr;
    if (git_revparse_single(&raw, &repo, revision.c_str()) != 0) return std::nullopt;
    Object object(raw);
    // Nothing is peeled here, so an annotated tag gives nullopt.
    if (git_object_type(object.get()) != GIT_OBJECT_COMMIT) return std::nullopt;
    Buf author;
    if (git_commit_header_field(author.out(), reinterpret_cast<git_commit*>(object.get()),
                                "author") != 0)
      return std::nullopt;
    return author_time_text(std::string_view(author->ptr, author->size));
  });
}

std::optional<std::string> commit_time(std::filesystem::path path, std::string revision) {
  return run_git_operation([&] { return commit_time(*open_repository(path), revision); });
}

} // namespace ovrin::git
