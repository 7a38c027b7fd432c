#pragma once
// Token counts and cost of one `result` event of the assistant's stream, read
// from its per-model `modelUsage` table, and the arithmetic every report does
// with them. The turn reader takes them for the run record; the usage and
// metrics reports and the transcript renderer read the same events back from
// transcripts. Every dollar is the assistant's own `costUSD`: there is no
// price table here.

#include "base/strict_json.hpp"
#include "workspace/run_record.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace ovrin::workspace {

// The longest line of a transcript that is read. The run cuts a longer line
// of the assistant's there, and a reader passes over one longer still as
// unreadable, so what one line costs is bounded by ovrin, not by the
// assistant. Far above any real event: a tool result holding an image is a
// few megabytes.
inline constexpr std::size_t transcript_line_cap = std::size_t{16} << 20;

// The sums over every model of the event's `modelUsage` object: its
// `inputTokens`, `outputTokens`, `cacheReadInputTokens` and
// `cacheCreationInputTokens` where each is a non-negative integer (anything
// else counts 0), and `costUSD` where it is any number. Zero when
// `modelUsage` is missing or not an object; a model entry that is not an
// object adds nothing. The event's own `usage` member is never read: it
// covers the last call only. Never fails.
Usage read_model_usage(const json::Json& event);

// Adds the four counts and the cost of `more` into `into`.
void add_usage(Usage& into, const Usage& more);

// All four counts 0 and the cost 0.0: nothing was recorded.
bool usage_is_empty(const Usage& usage);

// The sum of `read_model_usage` over the `result` events of a transcript
// (one JSON value per line, a '\r' before the '\n' allowed). A line that is
// not JSON (the truncated last line of a run that was killed, bytes that are
// not UTF-8, a line cut by the run) is passed over on its own, and so is one
// longer than `line_cap`, unread; a file that cannot be read sums to what
// was read of it. The file is read a piece at a time. Never fails.
Usage sum_transcript_usage(const std::filesystem::path& transcript,
                           std::size_t line_cap = transcript_line_cap);

// The usage a run is charged with: its record's, or when that is empty, its
// transcript's sum (`transcript.jsonl` in `run_dir`).
Usage run_usage(const RunRecord& record, const std::filesystem::path& run_dir);

// A token count as the reports show it: the digits below 10000, thousands
// with no decimals and "k" up to 999999 ("1000k" included), millions with
// one decimal and "M" beyond. Halves round to even.
std::string format_token_count(std::uint64_t count);

} // namespace ovrin::workspace
