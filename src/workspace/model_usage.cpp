#include "workspace/model_usage.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/line_splitter.hpp"
#include "base/text.hpp"

#include <cstdint>
#include <fmt/format.h>
#include <optional>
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

void add_usage(Usage& into, const Usage& more) {
  into.input_tokens += more.input_tokens;
  into.output_tokens += more.output_tokens;
  into.cache_read_tokens += more.cache_read_tokens;
  into.cache_creation_tokens += more.cache_creation_tokens;
  into.list_usd += more.list_usd;
}

bool usage_is_empty(const Usage& usage) {
  return usage.input_tokens == 0 && usage.output_tokens == 0 && usage.cache_read_tokens == 0 &&
         usage.cache_creation_tokens == 0 && usage.list_usd == 0.0;
}

namespace {

// Whether a line can hold a result event with figures: it must name both
// "result" and "modelUsage". JSON can spell a letter of them with an escape
// instead (\u0072 is "r"), so a line holding an escape of a letter is always
// parsed; the escapes terminal output is full of (\u001b) are not letters.
// Parsing every line of a transcript, mostly tool output, is what this saves.
bool may_count(std::string_view line) {
  for (std::size_t at = line.find("\\u00"); at != std::string_view::npos;
       at = line.find("\\u00", at + 1))
    if (at + 4 < line.size() && line[at + 4] >= '4' && line[at + 4] <= '7') return true;
  return line.find("\"result\"") != std::string_view::npos &&
         line.find("\"modelUsage\"") != std::string_view::npos;
}

} // namespace

Usage sum_transcript_usage(const std::filesystem::path& transcript, std::size_t line_cap) {
  Usage total;
  const auto count = [&](std::optional<std::string_view> line) {
    // A line past the cap is passed over unread, as one that is not JSON.
    if (!line) return;
    if (line->ends_with('\r')) line->remove_suffix(1);
    if (!may_count(*line)) return;
    const std::optional<json::Json> event = json::parse_strict_or_none(*line);
    if (!event || !event->is_object()) return;
    const auto type = event->find("type");
    if (type == event->end() || !type->is_string() ||
        type->get_ref<const std::string&>() != "result")
      return;
    add_usage(total, read_model_usage(*event));
  };
  // Read a piece at a time: a transcript grows to gigabytes, mostly tool
  // output that holds no figure.
  text::LineSplitter lines(line_cap);
  try {
    const fd::UniqueFd file = files::open_for_reading(transcript);
    files::read_in_pieces(file.get(), [&](std::string_view piece) { lines.feed(piece, count); });
  } catch (const Error&) {
    // What was read before a failed read still counts.
  }
  lines.finish(count);
  return total;
}

Usage run_usage(const RunRecord& record, const std::filesystem::path& run_dir) {
  if (!usage_is_empty(record.usage)) return record.usage;
  return sum_transcript_usage(run_dir / "transcript.jsonl");
}

std::string format_token_count(std::uint64_t count) {
  if (count < 10000) return std::to_string(count);
  if (count <= 999999) return fmt::format("{:.0f}k", static_cast<double>(count) / 1000.0);
  return fmt::format("{:.1f}M", static_cast<double>(count) / 1000000.0);
}

} // namespace ovrin::workspace
