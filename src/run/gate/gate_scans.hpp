#pragma once
// Small text scanners over a repository's committed files, for the doctor's
// checks of whether a gate can work and what it proves: a Rust workspace
// whose manifests reach sibling checkouts through `path` dependencies (which
// a run's throwaway checkout does not have), and test modules compiled only
// under a manifest feature the gate never turns on, so the gate passes
// without ever building them. They read plain text line by line, without a
// manifest or source parser; their simplifications are deliberate, and the
// doctor's findings are worded for them.

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::run {

// Whether the gate, ASCII lower-cased, mentions "test", "pytest" or
// "nextest" anywhere.
bool gate_runs_tests(std::string_view gate);

// The `features` the gate does not turn on, sorted and without duplicates:
// none when the gate says "--all-features" anywhere; otherwise every feature
// not named by a "--features=a,b" word, or by the word after "--features" or
// "-F" (items split at ',', trimmed, empty ones dropped).
std::vector<std::string> cargo_feature_args(std::string_view gate,
                                            const std::vector<std::string>& features);

// Steps `rest` forward to the next item that `present` lacks (exact
// comparison), returns it and leaves `rest` just past it; nothing once
// `rest` is used up.
std::optional<std::string> first_missing_item(std::span<const std::string>& rest,
                                              const std::vector<std::string>& present);

// The quoted values of `path` keys in a manifest's text, in order. On each
// line (cut before its first '#' outside double quotes; no escapes), every
// occurrence of "path" (no word boundary: `xpath` counts, and so does a
// target table's `path`) followed by optional white space, '=', optional
// white space and a double-quoted text yields that text.
std::vector<std::string> path_dependencies(std::string_view manifest);

// The directory beside the repository that `path` enters, starting from the
// `base` segments (a manifest's directory inside the repository): ".."
// climbs, "" and "." stay; the first name met after climbing above the root
// is the answer. Nothing when the path stays inside.
std::optional<std::string> sibling_of_path(const std::vector<std::string>& base,
                                           std::string_view path);

// The features a manifest turns on by default: the `default` list of its
// `[features]` table followed depth first through what each listed feature
// enables, `default` itself left out. Only a header line that is exactly
// "[features]" opens the table; "dep:" items are dropped; an array spread
// over several lines reads as empty.
std::set<std::string> cargo_features(std::string_view manifest);

// The feature named by an attribute line `#[cfg(feature = "name")]` (white
// space around '=' optional, the line trimmed); nothing for any other line,
// `all`, `any` and `not` wrappers included.
std::optional<std::string> uses_cfg_feature(std::string_view line);

// Whether the brace block that opens on `lines[start]` or after it holds a
// line with "#[cfg(test)]" (braces counted anywhere, strings and comments
// too); the block's closing brace ends the search.
bool block_has_cfg_test(std::span<const std::string_view> lines, std::size_t start);

} // namespace ovrin::run
