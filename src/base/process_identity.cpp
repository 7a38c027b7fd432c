#include "base/process_identity.hpp"

#include "base/error.hpp"
#include "base/files.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fmt/format.h>
#include <unistd.h>

namespace ovrin::process {

namespace fs = std::filesystem;

bool process_alive(long long pid) {
  if (pid < 1 || pid > 2147483647) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

namespace {

// The boot time in seconds since the epoch (`btime` of /proc/stat); nullopt
// when it cannot be read. Read at every call, never kept: the kernel gives
// it as the wall clock less the time since boot, so it moves when the clock
// is set (a machine that sets its clock after it starts, or one restored
// from a snapshot). A copy kept from earlier would then date every start
// apart from what `ps` and every other process say of it now.
std::optional<long long> boot_time() {
  std::string stat;
  try {
    stat = files::read_file("/proc/stat");
  } catch (const Error&) {
    return std::nullopt;
  }
  std::size_t at = 0;
  while (at < stat.size()) {
    const std::size_t end = std::min(stat.find('\n', at), stat.size());
    const std::string_view line(stat.data() + at, end - at);
    constexpr std::string_view key = "btime ";
    if (line.substr(0, key.size()) == key) {
      long long value = 0;
      const std::string_view digits = line.substr(key.size());
      const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (ec != std::errc() || ptr == digits.data()) return std::nullopt;
      return value;
    }
    at = end + 1;
  }
  return std::nullopt;
}

// Field 22 of /proc/<pid>/stat: the start in clock ticks since boot. The
// second field, the command name in parentheses, may itself hold spaces and
// parentheses, so fields are counted from the last ')'.
std::optional<unsigned long long> start_ticks(long long pid) {
  std::string stat;
  try {
    stat = files::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  } catch (const Error&) {
    return std::nullopt;
  }
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(stat).substr(close + 1);
  // After the ')' come fields 3, 4, ...: field 22 is the twentieth.
  for (int field = 3;; ++field) {
    const std::size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    if (field == 22) {
      unsigned long long ticks = 0;
      const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + end, ticks);
      if (ec != std::errc() || ptr != rest.data() + end) return std::nullopt;
      return ticks;
    }
    rest.remove_prefix(end);
  }
}

} // namespace

std::optional<long long> start_seconds(long long pid) {
  if (pid < 1 || pid > 2147483647) return std::nullopt;
  const std::optional<unsigned long long> ticks = start_ticks(pid);
  const std::optional<long long> boot = boot_time();
  const long per_second = ::sysconf(_SC_CLK_TCK);
  if (!ticks || !boot || per_second <= 0) return std::nullopt;
  // Whole seconds, cut as `ps` cuts them.
  return *boot + static_cast<long long>(*ticks / static_cast<unsigned long long>(per_second));
}

std::optional<std::string> start_time(long long pid) {
  const std::optional<long long> seconds = start_seconds(pid);
  if (!seconds) return std::nullopt;
  const auto started = static_cast<std::time_t>(*seconds);
  std::tm local{};
  // UTC, never the caller's zone: a daemon started without TZ and a person's
  // shell must render one start the same way.
  if (::gmtime_r(&started, &local) == nullptr) return std::nullopt;
  // The C library's `ctime` form, as `ps` prints it in the C locale: English
  // names, the day of month padded with a space.
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (local.tm_wday < 0 || local.tm_wday > 6 || local.tm_mon < 0 || local.tm_mon > 11)
    return std::nullopt;
  return fmt::format("{} {} {:2} {:02}:{:02}:{:02} {} UTC", days[local.tm_wday],
                     months[local.tm_mon], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     local.tm_year + 1900LL);
}

namespace {

// What /proc/<pid>/exe names, without the " (deleted)" the kernel adds once
// the file was replaced or removed; nullopt when it cannot be read.
std::optional<std::string> executable_of(const std::string& pid) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(fs::path("/proc") / pid / "exe", ec);
  if (ec) return std::nullopt;
  std::string text = target.string();
  constexpr std::string_view deleted = " (deleted)";
  if (text.ends_with(deleted)) text.resize(text.size() - deleted.size());
  return text;
}

// The first word of /proc/<pid>/cmdline; nullopt when it cannot be read or
// is empty (a kernel thread, a zombie).
std::optional<std::string> first_argument_of(long long pid) {
  std::string line;
  try {
    line = files::read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
  } catch (const Error&) {
    return std::nullopt;
  }
  line.resize(std::min(line.find('\0'), line.size()));
  if (line.empty()) return std::nullopt;
  return line;
}

} // namespace

bool runs_this_program(long long pid) {
  if (pid < 1 || pid > 2147483647) return false;
  const std::optional<std::string> ours = executable_of("self");
  if (!ours) return false;
  const std::optional<std::string> theirs = executable_of(std::to_string(pid));
  // The executable, when /proc shows it, is the whole truth: the first word
  // of a command line is whatever the starter chose (`exec -a`, a link
  // named like us), and says nothing about what runs.
  if (theirs) return *theirs == *ours || fs::path(*theirs).filename() == fs::path(*ours).filename();
  const std::optional<std::string> argument = first_argument_of(pid);
  return argument && fs::path(*argument).filename() == fs::path(*ours).filename();
}

namespace {

std::atomic<SignalSender> signal_sender{nullptr};

int send_signal(pid_t pid, int sig) {
  if (const SignalSender sender = signal_sender.load()) return sender(pid, sig);
  return ::kill(pid, sig);
}

} // namespace

void set_signal_sender_for_testing(SignalSender sender) {
  signal_sender.store(sender);
}

bool kill_if_started_at(long long pid, std::string_view started) {
  if (pid < 1 || pid > 2147483647 || started.empty()) return false;
  const auto target = static_cast<pid_t>(pid);
  if (target == ::getpid()) return false;
  const std::optional<std::string> now = start_time(pid);
  // A record written before the zone was added holds the text without it;
  // it names this start only when it is the UTC text. Anything else is
  // doubt, and doubt never kills.
  if (!now || (*now != started && *now != std::string(started) + " UTC")) return false;
  // Only a group the process leads is its own; one it shares (ours, or a
  // shell's) is signalled through the process alone.
  const pid_t group = ::getpgid(target);
  const bool leads_own_group = group == target && group != ::getpgrp();
  return send_signal(leads_own_group ? -target : target, SIGKILL) == 0;
}

} // namespace ovrin::process
