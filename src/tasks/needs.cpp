/*
 * Turns one line of text into a typed question and lists the answers to offer for it.
 * `parse_needs_question` removes the prefix, reads a leading bracketed tag and falls back to free
 * text when the tag does not fit; `needs_answer_options` then works from the resulting kind.
 */
#include "tasks/needs.hpp"

#include "base/text.hpp"

#include <array>

namespace ovrin::tasks {

namespace {

constexpr std::string_view needs_prefix = "NEEDS:";

// The tag forms that introduce options, all seven bytes long, tried in order.
constexpr std::array<std::string_view, 3> choice_prefixes = {"choice:", "choice ", "one of:"};

std::vector<std::string> split_options(std::string_view list) {
  std::vector<std::string> options;
  for (;;) {
    const std::size_t bar = list.find('|');
    // Blank pieces are dropped, so "a||b " gives "a" and "b". Without a further bar, `substr`
    // takes the whole rest.
    const std::string_view option = text::trim(list.substr(0, bar));
    if (!option.empty()) options.emplace_back(option);
    if (bar == std::string_view::npos) return options;
    list.remove_prefix(bar + 1);
  }
}

} // namespace

NeedsQuestion parse_needs_question(std::string_view line) {
  std::string_view rest = text::trim(line);
  if (rest.size() >= needs_prefix.size() &&
      text::equals_ignore_ascii_case(rest.substr(0, needs_prefix.size()), needs_prefix))
    rest = text::trim_start(rest.substr(needs_prefix.size()));

  // Built before the tag is examined, so each fallback below returns the text with its tag intact.
  const NeedsQuestion untyped{std::string(rest), NeedsKind::Text, {}};
  const std::size_t close = rest.find(']');
  if (!rest.starts_with('[') || close == std::string_view::npos) return untyped;

  const std::string_view tag = text::trim(rest.substr(1, close - 1));
  const std::string question(text::trim(rest.substr(close + 1)));
  const std::string lower = text::to_lower_ascii(tag);
  if (lower == "bool" || lower == "yes/no" || lower == "yesno")
    return {question, NeedsKind::Bool, {}};
  if (lower == "text" || lower == "string") return {question, NeedsKind::Text, {}};
  for (const std::string_view prefix : choice_prefixes) {
    if (!lower.starts_with(prefix)) continue;
    // Options keep the case they were written in: they are shown as buttons.
    std::vector<std::string> options = split_options(tag.substr(prefix.size()));
    // "[choice: a|] Which?" has one usable option and so becomes a text question that still begins
    // with "[choice".
    if (options.size() < 2) return untyped;
    return {question, NeedsKind::Choice, std::move(options)};
  }
  return untyped;
}

std::vector<std::string> needs_answer_options(const NeedsQuestion& question) {
  switch (question.kind) {
  case NeedsKind::Bool:
    return {"yes", "no"};
  case NeedsKind::Choice:
    return question.options;
  case NeedsKind::Text:
    return {};
  }
  return {};
}

} // namespace ovrin::tasks
