#include "workspace/run_hold.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/log.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

namespace ovrin::workspace {

namespace {

// More than any reason the hold is given.
constexpr std::size_t kLongestReason = 4096;

} // namespace

std::filesystem::path hold_path(const std::filesystem::path& home) {
  return home / "hold.txt";
}

void hold_unattended_runs(const std::filesystem::path& home, std::string_view why) {
  try {
    // The first reason is the one to look at: a later run tripped over the
    // same change, or one that followed from it.
    files::create_exclusive_whole(hold_path(home), fmt::format("{}\n", why));
  } catch (const Error& e) {
    if (e.os_code() == EEXIST) return;
    log::get("ovrin::run").error("unattended runs could not be held: {}", e.render());
  }
}

std::optional<std::string> unattended_runs_hold(const std::filesystem::path& home) {
  const std::filesystem::path path = hold_path(home);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  try {
    std::string text = files::read_file_prefix(path, kLongestReason);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
      text.pop_back();
    if (!text.empty()) return text;
  } catch (const Error&) {
  }
  return std::string("the hold's file is there");
}

std::string hold_refusal(const std::filesystem::path& home, std::string_view why) {
  return fmt::format("unattended runs are held — {} — remove {} once you have looked (`rm {}`)",
                     why, files::path_text(hold_path(home)), files::path_text(hold_path(home)));
}

} // namespace ovrin::workspace
