/*
 * Turns log calls into single formatted lines on the shared stdout writer, at a level chosen per
 * module. Start-up fills one settings object from the environment; each module's logger is then
 * built on first request, takes its level from the filter and writes through one common sink,
 * which formats the event and hands it to `out::print`. A logger's level is fixed when it is made,
 * so the settings must be in place before the first `get`, while colour is read again at each
 * event.
 */
#include "base/log.hpp"

#include "base/env.hpp"
#include "base/output.hpp"
#include "base/secret_values.hpp"
#include "base/text.hpp"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <spdlog/sinks/base_sink.h>

namespace ovrin::log {

namespace {

struct Settings {
  Filter filter;
  bool colour = true;
};

Settings& settings() {
  static Settings s;
  return s;
}

// Ignores case but does not trim, so the caller must pass the bare word: " debug" gives nullopt.
std::optional<spdlog::level::level_enum> parse_level(std::string_view word) {
  const std::string lower = text::to_lower_ascii(word);
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn" || lower == "warning") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
  case spdlog::level::trace:
    return "TRACE";
  case spdlog::level::debug:
    return "DEBUG";
  case spdlog::level::info:
    // Padded to five characters, like " WARN", so that module names line up under "ERROR" and
    // "DEBUG".
    return " INFO";
  case spdlog::level::warn:
    return " WARN";
  case spdlog::level::err:
    return "ERROR";
  case spdlog::level::critical:
    return "ERROR";
  default:
    return "";
  }
}

std::string_view level_colour(spdlog::level::level_enum level) {
  switch (level) {
  case spdlog::level::trace:
    return "\x1b[35m";
  case spdlog::level::debug:
    return "\x1b[34m";
  case spdlog::level::info:
    return "\x1b[32m";
  case spdlog::level::warn:
    return "\x1b[33m";
  default:
    return "\x1b[31m";
  }
}

// Every logger writes through the one stdout writer, so log events and
// printed lines never tear each other and a closed pipe is handled alike.
class StdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view module(msg.logger_name.data(), msg.logger_name.size());
    const std::string_view message(msg.payload.data(), msg.payload.size());
    out::print(format_event(msg.level, module, message, settings().colour));
  }
  void flush_() override { out::flush(); }
};

std::shared_ptr<StdoutSink> shared_sink() {
  static auto sink = std::make_shared<StdoutSink>();
  return sink;
}

// Guards the map below. Entries are never erased and each logger is held by pointer, so references
// given out by `get` outlive the lock.
std::mutex registry_mutex;
std::map<std::string, std::unique_ptr<spdlog::logger>, std::less<>>& loggers() {
  static std::map<std::string, std::unique_ptr<spdlog::logger>, std::less<>> map;
  return map;
}

} // namespace

// One bad item rejects the whole text, while empty items are skipped: "info,,a=trace" sets the
// default to info and adds one directive, but "," alone gives nullopt.
std::optional<Filter> parse_filter(std::string_view text) {
  Filter filter;
  bool any = false;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    // Without the npos case, `comma + 1` would wrap to 0 and the last item would be parsed
    // forever.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    item = text::trim(item);
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      const auto level = parse_level(item);
      if (!level) return std::nullopt;
      filter.default_level = *level;
    } else {
      const std::string_view module = item.substr(0, eq);
      const auto level = parse_level(item.substr(eq + 1));
      if (module.empty() || !level) return std::nullopt;
      filter.modules.emplace_back(std::string(module), *level);
    }
    any = true;
  }
  if (!any) return std::nullopt;
  return filter;
}

// With "ovrin=warn,ovrin::queue=trace", "ovrin::queue::x" gets trace, "ovrin::net" gets warn and
// "ovrinx" gets the default.
spdlog::level::level_enum Filter::level_for(std::string_view module) const {
  std::size_t best_length = 0;
  spdlog::level::level_enum best = default_level;
  for (const auto& [name, level] : modules) {
    // The size test comes first because `substr` throws when its start lies past the end of a
    // shorter module name.
    const bool matches = module == name || (module.size() > name.size() + 1 &&
                                            module.substr(0, name.size()) == name &&
                                            module.substr(name.size(), 2) == "::");
    // Two matches of equal length are the same name given twice; `>=` lets the later one win.
    if (matches && name.size() >= best_length) {
      best_length = name.size();
      best = level;
    }
  }
  return best;
}

std::string format_event(spdlog::level::level_enum level, std::string_view module,
                         std::string_view message, bool colour) {
  std::string line;
  // The colour form adds 26 bytes around module and message, the plain form 9, so 32 covers
  // either.
  line.reserve(module.size() + message.size() + 32);
  if (colour) {
    line += level_colour(level);
    line += level_name(level);
    line += "\x1b[0m \x1b[2m";
    line += module;
    line += ":\x1b[0m ";
  } else {
    line += level_name(level);
    line += ' ';
    line += module;
    line += ": ";
  }
  // An event is one line: what it quotes (a title, a file name, a child's
  // words) cannot start another line or reach the terminal as a control.
  // A secret it quotes is masked first, while it is still as it was.
  line += text::printable(secrets::mask(message));
  line += '\n';
  return line;
}

void init_from_environment() {
  Settings& s = settings();
  s.colour = env::non_empty("NO_COLOR") == nullptr;
  const char* filter_text = std::getenv("OVRIN_LOG");
  if (filter_text != nullptr) {
    // A failed parse leaves the filter untouched, which keeps the info default in force.
    if (auto parsed = parse_filter(filter_text)) s.filter = std::move(*parsed);
  }
}

spdlog::logger& get(std::string_view module) {
  // Held across both lookup and insertion, so two threads asking for a new module get the same
  // logger.
  std::lock_guard lock(registry_mutex);
  auto& map = loggers();
  if (auto it = map.find(module); it != map.end()) return *it->second;
  auto logger = std::make_unique<spdlog::logger>(std::string(module), shared_sink());
  logger->set_level(settings().filter.level_for(module));
  // Taken before the move below, which leaves `logger` null.
  auto& ref = *logger;
  map.emplace(std::string(module), std::move(logger));
  return ref;
}

} // namespace ovrin::log
