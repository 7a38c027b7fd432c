#pragma once
// Leveled log events on standard output: the level and the emitting module's
// name, then the message; no time, no thread, no source position. Colour
// unless NO_COLOR is set to something non-empty, whether or not standard
// output is a terminal. The filter comes from OVRIN_LOG: a default level
// and/or `module=level` directives separated by commas (`debug`,
// `info,ovrin::queue=trace`); unset or unparsable means `info`. A known
// secret value in a message is masked (base/secret_values.hpp).

#include <optional>
#include <spdlog/logger.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovrin::log {

// Installs the process-wide settings from the environment. Called once at
// start-up, before any logger is used.
void init_from_environment();

// The logger of one module ("ovrin::queue"), made on first use.
spdlog::logger& get(std::string_view module);

// A parsed filter: the default level and per-module levels.
struct Filter {
  spdlog::level::level_enum default_level = spdlog::level::info;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> modules;
  // The level for `module`: the longest matching module directive (exact, or
  // a parent path followed by "::"), else the default.
  spdlog::level::level_enum level_for(std::string_view module) const;
};
// nullopt when the text does not parse.
std::optional<Filter> parse_filter(std::string_view text);

// Formats one event as it is written (exposed for tests).
std::string format_event(spdlog::level::level_enum level, std::string_view module,
                         std::string_view message, bool colour);

} // namespace ovrin::log
