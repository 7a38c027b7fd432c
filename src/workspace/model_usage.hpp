#pragma once
// Token counts and cost of one `result` event of the assistant's stream, read
// from its per-model `modelUsage` table. The turn reader takes them for the
// run record; the usage report and the transcript renderer read the same
// events back from transcripts.

#include "base/strict_json.hpp"
#include "workspace/run_record.hpp"

namespace ovrin::workspace {

// The sums over every model of the event's `modelUsage` object: its
// `inputTokens`, `outputTokens`, `cacheReadInputTokens` and
// `cacheCreationInputTokens` where each is a non-negative integer (anything
// else counts 0), and `costUSD` where it is any number. Zero when
// `modelUsage` is missing or not an object; a model entry that is not an
// object adds nothing. The event's own `usage` member is never read: it
// covers the last call only. Never fails.
Usage read_model_usage(const json::Json& event);

} // namespace ovrin::workspace
