/*
 * Collects facts from manifests and Rust files, then combines them on request. `add` routes a file
 * by its suffix: manifests feed the climbing dependencies and the default features by directory,
 * sources feed the set of test-holding files and the list of gated modules. `hiding_features`
 * joins the last three at the end, because a module's manifest or its own file may arrive after
 * the line declaring it. Asked before the last `add`, it answers from what has been read so far.
 */
#include "run/gate/gate_sources.hpp"

#include "base/text.hpp"
#include "run/gate/gate_scans.hpp"

#include <algorithm>
#include <optional>
#include <span>

namespace ovrin::run {

namespace {

constexpr std::string_view cfg_test = "#[cfg(test)]";

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size comparison comes first because the subtraction would wrap for a text shorter than the
  // suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The path without its last segment; "" for a file at the top.
std::string_view directory_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::vector<std::string> segments(std::string_view dir) {
  std::vector<std::string> out;
  // The top directory must give no segments at all; one empty segment would count as a level that
  // ".." could climb.
  if (dir.empty()) return out;
  for (;;) {
    const std::size_t slash = dir.find('/');
    out.emplace_back(dir.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    dir.remove_prefix(slash + 1);
  }
}

std::string joined(std::string_view dir, std::string_view name) {
  // Adds no leading slash at the top, so the result can match committed paths such as "net.rs".
  return dir.empty() ? std::string(name) : std::string(dir) + "/" + std::string(name);
}

// The name of the module a `mod` line declares: the rest of the line with
// '{', ';' and spaces cut from both ends.
std::string module_name(std::string_view rest) {
  const auto cut = [](char c) { return c == '{' || c == ';' || c == ' '; };
  while (!rest.empty() && cut(rest.front()))
    rest.remove_prefix(1);
  while (!rest.empty() && cut(rest.back()))
    rest.remove_suffix(1);
  return std::string(text::trim(rest));
}

// Where the `mod` line after the attribute at `at` is: lines in between
// that are blank, attributes or comments are passed over. Nothing when the
// first other line is no `mod` line.
std::optional<std::size_t> module_line_after(std::span<const std::string_view> lines,
                                             std::size_t at) {
  for (std::size_t i = at + 1; i < lines.size(); ++i) {
    const std::string_view line = text::trim(lines[i]);
    if (line.empty() || starts_with(line, "#[") || starts_with(line, "//")) continue;
    if (starts_with(line, "pub mod ") || starts_with(line, "mod ")) return i;
    return std::nullopt;
  }
  return std::nullopt;
}

} // namespace

bool GateSourceScan::wants(std::string_view path) const {
  return ends_with(path, "Cargo.toml") || (sources_ && ends_with(path, ".rs"));
}

void GateSourceScan::add(std::string_view path, std::string_view content) {
  if (ends_with(path, "Cargo.toml")) add_manifest(path, content);
  // Checks `sources_` again, so a source handed over without asking `wants` is ignored when
  // sources are off.
  if (sources_ && ends_with(path, ".rs")) add_source(path, content);
}

void GateSourceScan::add_manifest(std::string_view path, std::string_view content) {
  const std::string_view dir = directory_of(path);
  const std::vector<std::string> base = segments(dir);
  for (std::string& dependency : path_dependencies(content)) {
    std::optional<std::string> sibling = sibling_of_path(base, dependency);
    if (!sibling) continue;
    // Must be built before `dependency` is moved from below. For "crates/app" and "../../../lib"
    // it is "crates/app/../../../lib".
    std::string relative = joined(dir, dependency);
    climbing_.push_back(
        {std::string(path), std::move(dependency), std::move(*sibling), std::move(relative)});
  }
  // Stored even when the set is empty: the entry also marks the directory as a crate, which stops
  // the upward search in `hiding_features`.
  if (sources_) default_features_[std::string(dir)] = cargo_features(content);
}

void GateSourceScan::add_source(std::string_view path, std::string_view content) {
  // Recorded before the early return, since a file can hold tests without having a feature
  // attribute itself.
  if (content.find(cfg_test) != std::string_view::npos) test_holding_.emplace(path);
  if (content.find("#[cfg(feature") == std::string_view::npos) return;
  const std::vector<std::string_view> lines = text::split_lines(content);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Two feature attributes stacked over one `mod` line both reach it and are recorded as
    // separate entries.
    std::optional<std::string> feature = uses_cfg_feature(lines[i]);
    if (!feature) continue;
    const std::optional<std::size_t> at = module_line_after(lines, i);
    if (!at) continue;
    std::string_view line = text::trim(lines[*at]);
    // 8 and 4 are the lengths of "pub mod " and "mod "; `module_line_after` accepts no other
    // start. `pub mod net;` leaves `net;`.
    line.remove_prefix(starts_with(line, "pub mod ") ? 8 : 4);
    // Without this test, the brace search for `mod net;` would run on into the next item's block
    // and credit its tests to `net`.
    const bool inline_module = line.find('{') != std::string_view::npos;
    gated_.push_back({std::string(directory_of(path)), module_name(line), std::move(*feature),
                      inline_module && block_has_cfg_test(lines, *at)});
  }
}

std::vector<std::string> GateSourceScan::hiding_features() const {
  std::vector<std::string> hiding;
  for (const GatedModule& gated : gated_) {
    // The crate is the nearest directory, the file's own first, that has a
    // manifest; a file outside every crate has no default features.
    const std::set<std::string>* defaults = nullptr;
    // From "crates/app/src" the lookups go to "crates/app", "crates" and finally "".
    for (std::string_view dir = gated.dir;; dir = directory_of(dir)) {
      if (const auto it = default_features_.find(dir); it != default_features_.end()) {
        defaults = &it->second;
        break;
      }
      // `directory_of("")` is "" again, so without this exit the loop would not end when no
      // manifest is found.
      if (dir.empty()) break;
    }
    if (defaults != nullptr && defaults->count(gated.feature) != 0) continue;
    // For module `net` in "src" the candidates are "src/net.rs" and "src/net/mod.rs".
    const std::string file = joined(gated.dir, gated.module);
    if (gated.inline_with_tests || test_holding_.count(file + ".rs") != 0 ||
        test_holding_.count(file + "/mod.rs") != 0)
      hiding.push_back(gated.feature);
  }
  std::sort(hiding.begin(), hiding.end());
  hiding.erase(std::unique(hiding.begin(), hiding.end()), hiding.end());
  return hiding;
}

} // namespace ovrin::run
