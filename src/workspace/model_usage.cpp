#include "workspace/model_usage.hpp"

#include <cstdint>
#include <string_view>

namespace ovrin::workspace {

namespace {

// A count is a JSON integer that is not negative (the parser keeps those
// unsigned); a float, a negative number or another value counts 0.
std::uint64_t count_of(const json::Json& entry, std::string_view name) {
  const auto found = entry.find(name);
  if (found == entry.end()) return 0;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  return 0;
}

double cost_of(const json::Json& entry) {
  const auto found = entry.find("costUSD");
  if (found == entry.end() || !found->is_number()) return 0.0;
  return found->get<double>();
}

} // namespace

Usage read_model_usage(const json::Json& event) {
  Usage total;
  if (!event.is_object()) return total;
  const auto table = event.find("modelUsage");
  if (table == event.end() || !table->is_object()) return total;
  for (const auto& [model, entry] : table->items()) {
    if (!entry.is_object()) continue;
    total.input_tokens += count_of(entry, "inputTokens");
    total.output_tokens += count_of(entry, "outputTokens");
    total.cache_read_tokens += count_of(entry, "cacheReadInputTokens");
    total.cache_creation_tokens += count_of(entry, "cacheCreationInputTokens");
    total.list_usd += cost_of(entry);
  }
  return total;
}

} // namespace ovrin::workspace
