#pragma once
// Typed NEEDS questions: a run may pause its task by ending its final message
// with one question for a person, `NEEDS: [bool] …?`, `NEEDS: [choice: a|b|c]
// …?` (the recommended option first) or `NEEDS: [text] …?`, so that the answer
// can be offered as buttons. The reader is lenient: whatever it cannot read as
// a typed question is a free-text question with the whole text kept.

#include <string>
#include <string_view>
#include <vector>

namespace ovrin::tasks {

// The kind of answer a question expects.
enum class NeedsKind { Bool, Choice, Text };

// One question for a person.
struct NeedsQuestion {
  std::string question;
  NeedsKind kind = NeedsKind::Text;
  std::vector<std::string> options; // for Choice: two or more, non-empty, as written

  bool operator==(const NeedsQuestion&) const = default;
};

// Reads one line, with or without its "NEEDS:" prefix (ASCII case ignored).
// A leading "[tag]" types the question: bool, yes/no, yesno; text, string;
// "choice:", "choice " or "one of:" followed by options split at '|'. A choice
// of fewer than two options, an unknown tag or a missing ']' give a Text
// question holding everything after the prefix, tag included. Never fails.
NeedsQuestion parse_needs_question(std::string_view line);

// The answers to offer: "yes" and "no", the choice's options, or none for a
// free-text question.
std::vector<std::string> needs_answer_options(const NeedsQuestion& question);

} // namespace ovrin::tasks
