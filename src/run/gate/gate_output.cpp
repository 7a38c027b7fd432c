#include "run/gate/gate_output.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>

namespace ovrin::run {

namespace {

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

template <std::size_t N>
bool contains_any(std::string_view haystack, const std::string_view (&needles)[N]) {
  for (const std::string_view needle : needles)
    if (contains(haystack, needle)) return true;
  return false;
}

bool has_failure_word(std::string_view line) {
  return contains_any(text::to_lower_ascii(line), failure_words);
}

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
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
  }
  return parts;
}

// Whole components, compared as written: a checkout reached through a
// symbolic link under another name reads as outside.
bool lies_inside(std::string_view path, std::string_view checkout) {
  if (checkout.empty()) return false;
  const auto inner = path_components(path);
  const auto outer = path_components(checkout);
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
constexpr std::string_view name_resolution_phrases[] = {"could not resolve host",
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
  const std::string_view quoted = rest.substr(0, rest.find('`'));
  return quoted.starts_with('/') && !lies_inside(quoted, checkout);
}

bool missing_uv_source(std::string_view line) {
  const std::string lower = text::to_lower_ascii(line);
  return contains_any(lower, missing_phrases) && contains_any(lower, uv_source_names);
}

// Node's error code, as a word of its own: inside Python's
// "ModuleNotFoundError" the same letters say that the code's import failed.
bool names_enotfound(std::string_view lower) {
  constexpr std::string_view code = "enotfound";
  for (std::size_t at = lower.find(code); at != std::string_view::npos;
       at = lower.find(code, at + 1)) {
    const char before = at == 0 ? ' ' : lower[at - 1];
    if (!std::isalnum(static_cast<unsigned char>(before))) return true;
  }
  return false;
}

bool name_resolution(std::string_view line) {
  const std::string lower = text::to_lower_ascii(line);
  return names_enotfound(lower) || contains_any(lower, name_resolution_phrases);
}

// The gate's program as shells name it when it is missing; nothing for a gate
// without a word.
std::optional<std::string> gate_program(std::string_view gate) {
  std::string_view rest = text::trim_start(gate);
  if (rest.empty()) return std::nullopt;
  std::size_t end = 0;
  while (end < rest.size()) {
    const text::Decoded d = text::decode_at(rest, end);
    if (d.valid && text::is_unicode_space(d.code_point)) break;
    end += d.length;
  }
  std::string_view word = rest.substr(0, end);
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

bool is_blank_char(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_shell_operator(char c) {
  return c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' || c == '>' ||
         c == '`' || c == '$' || c == '{' || c == '}';
}

// One word of a gate command, as the tools that miss it name it.
struct GateWord {
  std::string name;
  // The shell runs it as a command (first of the gate or after an operator);
  // any other word is an argument, run, if at all, by the program before it.
  bool command = false;
};

// Every word of the gate that could name a program or a Python module: split
// at white space and the shell's operators, quotes dropped, the part after
// the last '/', lower-cased; options and assignments are passed over.
// `make check && pytest` names `pytest` as a command, `python3 -m pytest`
// names it as an argument.
std::vector<GateWord> gate_words(std::string_view gate) {
  std::vector<GateWord> words;
  std::string word;
  bool command = true;
  const auto finish = [&] {
    if (word.empty()) return;
    std::string_view name = word;
    if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos)
      name.remove_prefix(slash + 1);
    // `VAR=value pytest` still runs `pytest` as the command.
    const bool assignment = !word.starts_with('-') && contains(word, "=");
    if (!assignment) {
      if (!name.empty() && !word.starts_with('-'))
        words.push_back({text::to_lower_ascii(name), command});
      command = false;
    }
    word.clear();
  };
  for (const char c : gate) {
    if (is_blank_char(c)) {
      finish();
    } else if (is_shell_operator(c)) {
      finish();
      command = true;
    } else if (c != '\'' && c != '"') {
      word += c;
    }
  }
  finish();
  return words;
}

// A line in which a shell, uv or Python says that a word of the gate is not
// there to run. The shells' phrases (bash's "{word}: command not found",
// zsh's "command not found: {word}", dash's ": {word}: not found") count for
// a word the shell itself runs; uv's "Failed to spawn: `{word}`" and
// Python's "No module named {word}" (or '{word}') for any word.
bool names_missing_word(std::string_view line, const GateWord& word) {
  const std::string lower = text::to_lower_ascii(line);
  const std::string_view end = text::trim_end(lower);
  const std::string& w = word.name;
  if (word.command && (contains(lower, fmt::format("{}: command not found", w)) ||
                       end.ends_with(fmt::format("command not found: {}", w)) ||
                       end.ends_with(fmt::format(": {}: not found", w))))
    return true;
  return contains(lower, fmt::format("failed to spawn: `{}`", w)) ||
         end.ends_with(fmt::format("no module named {}", w)) ||
         contains(lower, fmt::format("no module named '{}'", w));
}

} // namespace

std::vector<std::string> failure_excerpt(std::string_view output, std::string_view checkout) {
  std::vector<std::string> telling;
  for (const std::string_view line : text::split_lines(output)) {
    if (!has_failure_word(line)) continue;
    std::string_view trimmed = text::trim(line);
    const std::string anonymous =
        checkout.empty() ? std::string(trimmed) : replace_all(trimmed, checkout, "<run>");
    telling.push_back(digit_runs_as_hash(anonymous));
  }
  return telling;
}

std::string failure_signature(std::string_view checkout, std::string_view output) {
  return text::join(failure_excerpt(output, checkout), "\n");
}

std::optional<std::string> is_environment_failure(std::string_view gate, std::string_view checkout,
                                                  std::string_view output) {
  const std::vector<std::string_view> lines = text::split_lines(output);
  const auto first_accepted = [&](auto&& accepts) -> std::optional<std::string> {
    for (const std::string_view line : lines)
      if (accepts(line)) return std::string(text::trim(line));
    return std::nullopt;
  };
  if (auto line = first_accepted(unloadable_manifest)) return line;
  if (auto line = first_accepted([&](auto l) { return read_outside_checkout(l, checkout); }))
    return line;
  if (auto line = first_accepted(missing_uv_source)) return line;
  if (auto line = first_accepted(name_resolution)) return line;
  const std::optional<std::string> program = gate_program(gate);
  if (!program) return std::nullopt;
  if (auto line = first_accepted([&](auto l) { return missing_program(l, *program); })) return line;
  const std::vector<GateWord> words = gate_words(gate);
  return first_accepted([&](std::string_view l) {
    return std::any_of(words.begin(), words.end(),
                       [&](const GateWord& word) { return names_missing_word(l, word); });
  });
}

std::vector<std::string> gate_output_tail(std::string_view output) {
  std::vector<std::string> tail;
  const std::vector<std::string_view> lines = text::split_lines(output);
  for (auto line = lines.rbegin(); line != lines.rend() && tail.size() < gate_tail_lines; ++line)
    if (!text::is_blank(*line))
      tail.push_back(text::printable(text::truncate_one_line(*line, gate_tail_line_chars)));
  std::reverse(tail.begin(), tail.end());
  return tail;
}

std::string environment_failure_at_turn_zero_message(std::string_view line) {
  return fmt::format(
      "gate fails on the environment at turn 0 — {} — ending misconfigured, no turn spent", line);
}

std::string environment_failure_message(std::string_view line) {
  return fmt::format("gate fails on the environment — {} — stopping rather than escalating", line);
}

} // namespace ovrin::run
