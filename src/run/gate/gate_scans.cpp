/*
 * Answers questions about gate commands, Cargo manifests and Rust source lines with plain string
 * searches. The helpers at the top hand around views into the caller's text, and the public
 * functions copy what they return into owned strings, so results outlive the input. Key-value
 * forms are read by chaining `after`: first past the '=', then past the opening quote, with a
 * missing piece ending the match. Nothing is kept between calls; the one thing a call changes
 * outside itself is the span that `first_missing_item` moves forward.
 */
#include "run/gate/gate_scans.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <map>

namespace ovrin::run {

namespace {

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Quotes mean nothing here: `-F "a b"` gives the words `-F`, `"a` and `b"`. The results are views
// into `s`, so its text must outlive them.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_ascii_space(s[i]))
      ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_ascii_space(s[i]))
      ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Gives at least one piece, an empty one for empty input, and keeps empty pieces between
// separators: "a,,b" gives "a", "" and "b". Callers drop the empty ones themselves.
std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = s.find(separator);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

void add_feature_items(std::string_view list, std::vector<std::string>& out) {
  for (std::string_view item : split(list, ',')) {
    item = text::trim(item);
    if (!item.empty()) out.emplace_back(item);
  }
}

// The line before its first '#' outside double quotes.
std::string_view cut_comment(std::string_view line) {
  // In `path = "a#b" # note` the first '#' falls between quotes and stays; the second ends the
  // line.
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == '#' && !quoted) return line.substr(0, i);
  }
  return line;
}

// `s` after white space and then `expected`; nothing when it is not there.
std::optional<std::string_view> after(std::string_view s, char expected) {
  s = text::trim_start(s);
  if (s.empty() || s.front() != expected) return std::nullopt;
  return s.substr(1);
}

// Takes off repeated characters too, so "[[a]]" becomes "a". The second loop needs its own empty
// check because the first may use up the whole text, as it does for `""`.
std::string_view strip_all(std::string_view s, char front, char back) {
  while (!s.empty() && s.front() == front)
    s.remove_prefix(1);
  while (!s.empty() && s.back() == back)
    s.remove_suffix(1);
  return s;
}

} // namespace

bool gate_runs_tests(std::string_view gate) {
  const std::string lower = text::to_lower_ascii(gate);
  for (std::string_view word : {"test", "pytest", "nextest"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

std::vector<std::string> cargo_feature_args(std::string_view gate,
                                            const std::vector<std::string>& features) {
  if (gate.find("--all-features") != std::string_view::npos) return {};
  std::vector<std::string> enabled;
  const std::vector<std::string_view> all = words(gate);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (starts_with(all[i], "--features="))
      add_feature_items(all[i].substr(std::string_view("--features=").size()), enabled);
    else if ((all[i] == "--features" || all[i] == "-F") && i + 1 < all.size())
      add_feature_items(all[i + 1], enabled);
  }
  std::vector<std::string> wanted = features;
  // `std::unique` drops only neighbouring duplicates, so the sort has to come first.
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  std::vector<std::string> missing;
  // The span points into `wanted`, which must stay unchanged while it is drained. With features
  // {b, a, b} and the gate `cargo test -F a`, `wanted` is {a, b} and the result is {b}.
  std::span<const std::string> rest(wanted);
  while (std::optional<std::string> item = first_missing_item(rest, enabled))
    missing.push_back(std::move(*item));
  return missing;
}

std::optional<std::string> first_missing_item(std::span<const std::string>& rest,
                                              const std::vector<std::string>& present) {
  while (!rest.empty()) {
    const std::string& item = rest.front();
    // Moving on before the comparison keeps a returned item from being met again on the next call.
    // `item` stays valid because it refers to the caller's storage, not to the span.
    rest = rest.subspan(1);
    if (std::find(present.begin(), present.end(), item) == present.end()) return item;
  }
  return std::nullopt;
}

std::vector<std::string> path_dependencies(std::string_view manifest) {
  std::vector<std::string> out;
  for (std::string_view line : text::split_lines(manifest)) {
    line = cut_comment(line);
    // The step expression also runs after each `continue`, so a failed match does not end the
    // line. In `path = "../path"` the second "path" is followed by a quote instead of '=' and is
    // passed over.
    for (std::size_t at = line.find("path"); at != std::string_view::npos;
         at = line.find("path", at + 4)) {
      const std::optional<std::string_view> value = after(line.substr(at + 4), '=');
      if (!value) continue;
      const std::optional<std::string_view> quoted = after(*value, '"');
      if (!quoted) continue;
      const std::size_t close = quoted->find('"');
      if (close == std::string_view::npos) continue;
      out.emplace_back(quoted->substr(0, close));
    }
  }
  return out;
}

std::optional<std::string> sibling_of_path(const std::vector<std::string>& base,
                                           std::string_view path) {
  // Holds the directories between the root and the current position. From base {crates, app},
  // "../../../lib" pops both, the third ".." sets `left_base`, and "lib" is returned; "../../lib"
  // merely empties the stack and gives nothing.
  std::vector<std::string_view> stack(base.begin(), base.end());
  bool left_base = false;
  for (std::string_view piece : split(path, '/')) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (stack.empty())
        left_base = true;
      else
        stack.pop_back();
      continue;
    }
    if (left_base) return std::string(piece);
    stack.push_back(piece);
  }
  return std::nullopt;
}

std::set<std::string> cargo_features(std::string_view manifest) {
  std::map<std::string, std::vector<std::string>, std::less<>> table;
  bool in_table = false;
  for (std::string_view line : text::split_lines(manifest)) {
    line = text::trim(line);
    if (starts_with(line, "[")) {
      // Another header line sets this back to false, which ends the features table.
      in_table = line == "[features]";
      continue;
    }
    if (!in_table || starts_with(line, "#")) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::vector<std::string> items;
    const std::string_view value = strip_all(text::trim(line.substr(eq + 1)), '[', ']');
    for (std::string_view item : split(value, ',')) {
      // The trim must come before the quotes are stripped, since a quote behind a space would not
      // be at the edge.
      item = strip_all(text::trim(item), '"', '"');
      if (!item.empty() && !starts_with(item, "dep:")) items.emplace_back(item);
    }
    table[std::string(text::trim(line.substr(0, eq)))] = std::move(items);
  }

  std::set<std::string> visited;
  if (table.empty()) return visited;
  // An explicit stack does the walk. With default = ["a", "b"] and a = ["c"], the visits are
  // default, a, c, b, and the result is {a, b, c}.
  std::vector<std::string> pending{"default"};
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    // Skipping names already visited is what ends the walk when features enable each other in a
    // circle.
    if (!visited.insert(name).second) continue;
    // A name without an entry of its own stays in the result but leads no further.
    if (const auto it = table.find(name); it != table.end())
      for (auto item = it->second.rbegin(); item != it->second.rend(); ++item)
        pending.push_back(*item);
  }
  visited.erase("default");
  return visited;
}

std::optional<std::string> uses_cfg_feature(std::string_view line) {
  line = text::trim(line);
  constexpr std::string_view opening = "#[cfg(feature";
  if (!starts_with(line, opening)) return std::nullopt;
  // For `#[cfg(feature = "x")]` the text shrinks from ` = "x")]` to ` "x")]` to `x")]`, and the
  // part before the next quote is the name.
  const std::optional<std::string_view> value = after(line.substr(opening.size()), '=');
  if (!value) return std::nullopt;
  const std::optional<std::string_view> quoted = after(*value, '"');
  if (!quoted) return std::nullopt;
  const std::size_t close = quoted->find('"');
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(quoted->substr(0, close));
}

bool block_has_cfg_test(std::span<const std::string_view> lines, std::size_t start) {
  std::size_t depth = 0;
  // Tells a block that has not begun from one that has closed, as `depth` is 0 in both cases.
  bool opened = false;
  for (std::size_t i = start; i < lines.size(); ++i) {
    for (char c : lines[i]) {
      if (c == '{') {
        ++depth;
        opened = true;
      } else if (c == '}' && depth > 0) {
        --depth;
      }
    }
    // Must come before the depth check, so that a block opened and closed on a single line is
    // still searched.
    if (opened && lines[i].find("#[cfg(test)]") != std::string_view::npos) return true;
    if (opened && depth == 0) return false;
  }
  return false;
}

} // namespace ovrin::run
