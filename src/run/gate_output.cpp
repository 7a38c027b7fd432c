/*
 * Reads gate output line by line for two separate purposes. `failure_signature` joins the lines
 * `failure_excerpt` keeps, with the parts that vary between runs replaced, so that outputs can be
 * compared as strings. `is_environment_failure` runs a series of line tests and returns the
 * original line that matched. Most phrase tests lower-case the line first, so their phrase tables
 * must be written in lower case.
 */
#include "run/gate_output.hpp"

#include "base/text.hpp"

#include <fmt/format.h>

namespace ovrin::run {

namespace {

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Taking the array by reference lets the compiler deduce its length. The comparison is exact, so
// callers lower-case the haystack beforehand.
template <std::size_t N>
bool contains_any(std::string_view haystack, const std::string_view (&needles)[N]) {
  for (const std::string_view needle : needles)
    if (contains(haystack, needle)) return true;
  return false;
}

bool has_failure_word(std::string_view line) {
  return contains_any(text::to_lower_ascii(line), failure_words);
}

// `from` must not be empty: it would match at 0 and remove nothing, and the loop would not end.
// Inserted text goes straight to `out` and is not searched again.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  for (std::size_t at; (at = s.find(from)) != std::string_view::npos;) {
    out.append(s.substr(0, at));
    out.append(to);
    s.remove_prefix(at + from.size());
  }
  out.append(s);
  return out;
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

std::string digit_runs_as_hash(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!is_ascii_digit(s[i])) {
      out += s[i];
    } else if (i == 0 || !is_ascii_digit(s[i - 1])) {
      out += '#';
    }
  }
  return out;
}

// The non-empty components of a '/'-separated path.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty()) parts.push_back(part);
    // The last component has no slash after it, so the whole remainder is removed to end the loop.
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
  }
  return parts;
}

// Whole components, compared as written: a checkout reached through a
// symbolic link under another name reads as outside.
bool lies_inside(std::string_view path, std::string_view checkout) {
  // An empty checkout has no components and would otherwise count as containing every path.
  if (checkout.empty()) return false;
  const auto inner = path_components(path);
  const auto outer = path_components(checkout);
  // Also keeps `inner[i]` in range below. Comparing components puts "/work/run2" outside
  // "/work/run", where a plain prefix test would put it inside.
  if (outer.size() > inner.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i)
    if (inner[i] != outer[i]) return false;
  return true;
}

constexpr std::string_view manifest_phrases[] = {"failed to load manifest for workspace member",
                                                 "no matching package named"};
constexpr std::string_view missing_phrases[] = {"does not exist", "no such file", "not found",
                                                "cannot resolve", "could not resolve"};
constexpr std::string_view uv_source_names[] = {"sources.toml", "tool.uv.sources"};
constexpr std::string_view name_resolution_phrases[] = {"enotfound", "could not resolve host",
                                                        "temporary failure in name resolution"};

bool unloadable_manifest(std::string_view line) {
  return contains_any(text::to_lower_ascii(line), manifest_phrases);
}

bool read_outside_checkout(std::string_view line, std::string_view checkout) {
  constexpr std::string_view phrase = "failed to read";
  const std::size_t at = line.find(phrase);
  if (at == std::string_view::npos) return false;
  std::string_view rest = line.substr(at + phrase.size());
  const std::size_t open = rest.find('`');
  if (open == std::string_view::npos) return false;
  rest.remove_prefix(open + 1);
  // Without a closing backtick the rest of the line is taken as the path.
  const std::string_view quoted = rest.substr(0, rest.find('`'));
  // A relative path is not reported. With checkout "/work/run", a quoted `/src/lib/Cargo.toml` is
  // accepted and `/work/run/Cargo.toml` is not.
  return quoted.starts_with('/') && !lies_inside(quoted, checkout);
}

bool missing_uv_source(std::string_view line) {
  const std::string lower = text::to_lower_ascii(line);
  // Both groups must match on the same line, because phrases such as "not found" also turn up in
  // ordinary code failures.
  return contains_any(lower, missing_phrases) && contains_any(lower, uv_source_names);
}

bool name_resolution(std::string_view line) {
  return contains_any(text::to_lower_ascii(line), name_resolution_phrases);
}

// The gate's program as shells name it when it is missing; nothing for a gate
// without a word.
std::optional<std::string> gate_program(std::string_view gate) {
  std::string_view rest = text::trim_start(gate);
  if (rest.empty()) return std::nullopt;
  std::size_t end = 0;
  // Steps by whole code points, so white space of several bytes also ends the word. Bytes that do
  // not decode count as part of it.
  while (end < rest.size()) {
    const text::Decoded d = text::decode_at(rest, end);
    if (d.valid && text::is_unicode_space(d.code_point)) break;
    end += d.length;
  }
  std::string_view word = rest.substr(0, end);
  // "/usr/bin/Pytest -q" gives "pytest", ready for comparison with lower-cased lines.
  if (const std::size_t slash = word.rfind('/'); slash != std::string_view::npos)
    word.remove_prefix(slash + 1);
  return text::to_lower_ascii(word);
}

bool missing_program(std::string_view line, std::string_view program) {
  const std::string lower = text::to_lower_ascii(line);
  if (contains(lower, "command not found") && contains(lower, program)) return true;
  // dash names the program looked up on the search path and nothing after it;
  // a program given by a path inside the checkout is the repository's own.
  return std::string_view(text::trim_end(lower)).ends_with(fmt::format(": {}: not found", program));
}

} // namespace

std::vector<std::string> failure_excerpt(std::string_view output, std::string_view checkout) {
  std::vector<std::string> telling;
  for (const std::string_view line : text::split_lines(output)) {
    if (!has_failure_word(line)) continue;
    std::string_view trimmed = text::trim(line);
    // The checkout must be replaced before the digits: "/tmp/run-17" would already read
    // "/tmp/run-#" and no longer match. The line "error: /tmp/run-17/a.rs:42" ends up as "error:
    // <run>/a.rs:#".
    const std::string anonymous =
        checkout.empty() ? std::string(trimmed) : replace_all(trimmed, checkout, "<run>");
    telling.push_back(digit_runs_as_hash(anonymous));
  }
  return telling;
}

std::string failure_signature(std::string_view checkout, std::string_view output) {
  // The two functions take their arguments in opposite order, and both are string views, so the
  // compiler would not notice a swap.
  return text::join(failure_excerpt(output, checkout), "\n");
}

std::optional<std::string> is_environment_failure(std::string_view gate, std::string_view checkout,
                                                  std::string_view output) {
  const std::vector<std::string_view> lines = text::split_lines(output);
  // One call is one full pass over the lines with a single test. The tests lower-case their own
  // copy, so the returned line keeps its case.
  const auto first_accepted = [&](auto&& accepts) -> std::optional<std::string> {
    for (const std::string_view line : lines)
      if (accepts(line)) return std::string(text::trim(line));
    return std::nullopt;
  };
  // The order of these calls sets the priority: if "sh: 1: pytest: not found" comes before "Could
  // not resolve host", the second line is returned.
  if (auto line = first_accepted(unloadable_manifest)) return line;
  if (auto line = first_accepted([&](auto l) { return read_outside_checkout(l, checkout); }))
    return line;
  if (auto line = first_accepted(missing_uv_source)) return line;
  if (auto line = first_accepted(name_resolution)) return line;
  const std::optional<std::string> program = gate_program(gate);
  // An empty program name would be contained in any line, so a gate without a word stops here.
  if (!program) return std::nullopt;
  return first_accepted([&](auto l) { return missing_program(l, *program); });
}

std::string environment_failure_at_turn_zero_message(std::string_view line) {
  // `line` goes in as an argument, not as part of the format string, so braces in gate output are
  // printed as they are.
  return fmt::format(
      "gate fails on the environment at turn 0 — {} — ending misconfigured, no turn spent", line);
}

std::string environment_failure_message(std::string_view line) {
  return fmt::format("gate fails on the environment — {} — stopping rather than escalating", line);
}

} // namespace ovrin::run
