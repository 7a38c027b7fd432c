/*
 * Decides from a task's lower-cased title and body whether a person must do it. `intake_screen`
 * tries nested checkouts, then other repositories, then the phrase table, and returns at the first
 * group that matches. Both name searches go through `contains_any`, which fills the "{}" of short
 * patterns with a name, while phrases go through `phrase_at_word_boundary`, which looks at the
 * characters on either side. The tables are constant and nothing is kept between calls, so the
 * result depends on the arguments alone.
 */
#include "tasks/intake.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <span>

namespace ovrin::tasks {

namespace {

// Compared with the task's labels and also printed in every hold message, so the label a person is
// told to add is the one that lifts the hold.
constexpr std::string_view trusted_label = "trusted";

// A phrase (lower-case ASCII, matched at word boundaries) and the words the
// message uses for what it asks of a person.
struct HumanOnlyPhrase {
  std::string_view phrase;
  // Follows "needs " in the message and may be joined to others by commas, so it is written as a
  // noun phrase.
  std::string_view reason;
};

// Word boundaries apply to each row, so longer forms need their own: "deploy to prod" is not found
// in "deploy to production", where a "u" follows. Rows may share a reason, since repeated reasons
// are merged, and their order does not affect the message.
constexpr std::array<HumanOnlyPhrase, 54> human_only_phrases = {{
    {"mk server.deploy", "a deploy"},
    {"mk deploy", "a deploy"},
    {"ovrin approve", "a deploy"},
    {"deploy to prod", "a deploy"},
    {"deploy to production", "a deploy"},
    {"deploy it", "a deploy"},
    {"deploy the", "a deploy"},
    {"run a deploy", "a deploy"},
    {"roll out", "a rollout"},
    {"rollout", "a rollout"},
    {"release to prod", "a production release"},
    {"release to production", "a production release"},
    {"ssh to", "ssh access"},
    {"ssh into", "ssh access"},
    {"over ssh", "ssh access"},
    {"scp ", "remote file copy"},
    {"on the vm", "access to a VM"},
    {"on the server", "access to a server"},
    {"on both vms", "access to a VM"},
    {"restart the service", "service control"},
    {"systemctl", "service control"},
    {"in production", "production access"},
    {"on production", "production access"},
    {"live production", "production access"},
    {"production database", "production data"},
    {"production data", "production data"},
    {"production server", "production access"},
    {"against the real", "the real service"},
    {"against the live", "the live service"},
    {"the live db", "production data"},
    {"git push", "a push (the runner pushes, the run does not)"},
    {"push to the forge", "a push to the forge"},
    {"open a pull request", "a pull request (the runner opens it after a passed run)"},
    {"open a pr", "a pull request (the runner opens it after a passed run)"},
    {"gh pr", "the GitHub CLI"},
    {"glab mr", "the GitLab CLI"},
    {"git remote", "retargeting a remote"},
    {"network access", "the network"},
    {"reach the network", "the network"},
    {"resolve over git", "the network"},
    {"clone from", "the network"},
    {"weeks of", "time to pass"},
    {"accumulated", "data to accumulate"},
    {"accumulate", "data to accumulate"},
    {"accumulates", "data to accumulate"},
    {"wait for genuine", "the real thing to happen"},
    {"wait for real", "the real thing to happen"},
    {"real outage", "a real incident"},
    {"real incident", "a real incident"},
    {"at the venue", "being somewhere"},
    {"set env", "editing this machine's environment"},
    {"set secret", "a secret on this machine"},
    {"configure env", "editing this machine's environment"},
    {"configure secret", "a secret on this machine"},
}};

// How a nested checkout is named in a task's text; `{}` is its path.
constexpr std::array<std::string_view, 6> nested_patterns = {"{}/",     "`{}`/",    "in {}",
                                                             "in `{}`", "under {}", "under `{}`"};

// How another repository is named, besides the paths under the checkouts
// root (`root_patterns`).
constexpr std::array<std::string_view, 11> foreign_patterns = {
    "in the `{}` repo",  "in the {} repo",        "in `{}`'s ",         "the `{}` repository",
    "the {} repository", "lives in `{}`",         "lives in {}",        "belongs in `{}`",
    "belongs in {}",     "against the `{}` repo", "against the {} repo"};

// "{root}/{}" and "{last component of root}/{}/": a repository named by its
// checkout under the configured root, lower-cased like the text it is looked
// for in. Nothing for a root that is blank or only slashes.
std::vector<std::string> root_patterns(std::string_view root) {
  // The root "/Srv/Repos/" becomes "/srv/repos", which gives the patterns "/srv/repos/{}" and
  // "repos/{}/".
  std::string_view trimmed = text::trim(root);
  while (!trimmed.empty() && trimmed.back() == '/')
    trimmed.remove_suffix(1);
  if (trimmed.empty()) return {};
  const std::string lowered = text::to_lower_ascii(trimmed);
  const std::size_t slash = lowered.rfind('/');
  const std::string last = slash == std::string::npos ? lowered : lowered.substr(slash + 1);
  std::vector<std::string> patterns{lowered + "/{}"};
  // The second pattern needs a slash after the name: "repos/api/src" matches it, "repos/api" alone
  // does not. For the root "~" it would add nothing to "~/{}".
  if (!last.empty() && last != "~") patterns.push_back(last + "/{}/");
  return patterns;
}

bool is_letter_or_digit(char32_t c) {
  return text::is_alphabetic(c) || text::is_numeric(c);
}

// The character that ends right before `pos`; U+FFFD (neither letter nor
// digit) when the bytes there are not a whole UTF-8 character.
char32_t char_before(std::string_view s, std::size_t pos) {
  // `pos` must be above 0, or the subtraction wraps; the caller tests for the start of the text
  // first.
  std::size_t start = pos - 1;
  // Bytes of the form 10xxxxxx continue a character, so this walks back to its first byte, at most
  // four bytes before `pos`, the longest UTF-8 form.
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
    --start;
  const text::Decoded d = text::decode_at(s, start);
  // The decoded character must end exactly at `pos`. For the letter "a" followed by a stray 0x80,
  // the walk stops at "a", whose length of 1 falls short, and U+FFFD is returned.
  return d.valid && start + d.length == pos ? d.code_point : 0xFFFD;
}

// Whether the text holds any of `patterns` with `name` in place of "{}". Every
// occurrence of a pattern holds one of the name, so it is enough to look
// around each occurrence of the name: one pass over the text, however many
// patterns there are.
bool contains_any(std::string_view text, std::string_view name,
                  std::span<const std::string_view> patterns) {
  // `name` must not be empty, or a pattern such as "in {}" would match any "in "; both callers
  // skip empty names. Moving on by one byte also finds overlapping occurrences.
  for (std::size_t at = text.find(name); at != std::string_view::npos;
       at = text.find(name, at + 1)) {
    for (const std::string_view pattern : patterns) {
      // Each pattern must hold "{}". "in `{}`'s " splits into "in `" before the name and "`'s "
      // after it.
      const std::size_t hole = pattern.find("{}");
      const std::string_view before = pattern.substr(0, hole);
      const std::string_view after = pattern.substr(hole + 2);
      // The size test comes first because `at - before.size()` is unsigned and would wrap near the
      // start of the text. The second `substr` may begin at the very end, which is allowed and
      // gives an empty view.
      if (at >= before.size() && text.substr(at - before.size()).starts_with(before) &&
          text.substr(at + name.size()).starts_with(after))
        return true;
    }
  }
  return false;
}

} // namespace

std::string_view intake_kind_name(IntakeKind kind) {
  switch (kind) {
  case IntakeKind::nested_content:
    return "nested-content";
  case IntakeKind::foreign_repo:
    return "foreign-repo";
  case IntakeKind::human_power:
    return "human-power";
  }
  // Reached only for a value outside the enumerators. Without a `default`, compilers can warn when
  // a new kind is not handled above.
  return "";
}

bool phrase_at_word_boundary(std::string_view text, std::string_view phrase) {
  // `front()` and `back()` below need at least one character.
  if (phrase.empty()) return false;
  // An end that is itself a space or punctuation needs no check of its neighbour: "scp " matches
  // in "scp file" although a letter follows.
  const bool open_left = !is_letter_or_digit(static_cast<unsigned char>(phrase.front()));
  const bool open_right = !is_letter_or_digit(static_cast<unsigned char>(phrase.back()));
  // A rejected occurrence does not end the search. In "redeploy them, then deploy the app",
  // "deploy the" fails at offset 2, after an "e", and is accepted further on.
  for (std::size_t at = text.find(phrase); at != std::string_view::npos;
       at = text.find(phrase, at + 1)) {
    const std::size_t end = at + phrase.size();
    // `at == 0` must be tested before `char_before`, which reads the byte before `at`.
    const bool left = open_left || at == 0 || !is_letter_or_digit(char_before(text, at));
    const bool right = open_right || end == text.size() || [&] {
      const text::Decoded d = text::decode_at(text, end);
      return !d.valid || !is_letter_or_digit(d.code_point);
    }();
    if (left && right) return true;
  }
  return false;
}

std::optional<IntakeHold> intake_screen(const Task& task, std::string_view repo,
                                        std::string_view root,
                                        const std::vector<std::string>& registered,
                                        const std::vector<std::string>& nested) {
  if (std::any_of(task.labels.begin(), task.labels.end(), [](const std::string& label) {
        return text::equals_ignore_ascii_case(label, trusted_label);
      }))
    return std::nullopt;

  // The newline keeps the title's last word apart from the body's first, so no phrase matches
  // across the two. Names and patterns must be lower-cased as well to be found in this text.
  const std::string text = text::to_lower_ascii(task.title + "\n" + task.body);

  for (const std::string& path : nested) {
    const std::size_t first = path.find_first_not_of('/');
    // An empty path or one of slashes only leaves no name to look for.
    if (first == std::string::npos) continue;
    // Slashes are cut from both ends: for "/content/site/", `first` is 1 and the last other
    // character is at 12, so 12 characters remain, "content/site".
    const std::string name = text::to_lower_ascii(
        std::string_view(path).substr(first, path.find_last_not_of('/') + 1 - first));
    if (contains_any(text, name, nested_patterns))
      return IntakeHold{
          fmt::format("the work is in `{}/`, a nested checkout a run's clone does not contain (it "
                      "is gitignored, and the runner publishes only the work checkout's commits) — "
                      "do it by "
                      "hand, or label the task `{}` if it only mentions the path",
                      path, trusted_label),
          IntakeKind::nested_content};
  }

  const std::vector<std::string> under_root = root_patterns(root);
  // These views point into the strings of `under_root`, which must stay alive and unchanged while
  // they are used.
  const std::vector<std::string_view> patterns_of_root(under_root.begin(), under_root.end());
  for (const std::string& other : registered) {
    if (other.empty() || other == repo) continue;
    // Only the search uses the lower-cased name; the message shows the name as registered.
    const std::string name = text::to_lower_ascii(other);
    if (contains_any(text, name, patterns_of_root) || contains_any(text, name, foreign_patterns))
      return IntakeHold{fmt::format("the work is in `{}`, not `{}` — file it there (`ovrin task "
                                    "new {} …`) or label this task `{}` to run it here anyway",
                                    other, repo, other, trusted_label),
                        IntakeKind::foreign_repo};
  }

  // Unlike the searches above, this one does not stop at the first match, so one message can name
  // everything the task needs.
  std::vector<std::string_view> reasons;
  for (const HumanOnlyPhrase& row : human_only_phrases)
    if (phrase_at_word_boundary(text, row.phrase)) reasons.push_back(row.reason);
  if (reasons.empty()) return std::nullopt;
  // `unique` removes only neighbouring duplicates, so the sort must come first. "run a deploy over
  // ssh, then ssh into it" matches three rows and yields "a deploy, ssh access".
  std::sort(reasons.begin(), reasons.end());
  reasons.erase(std::unique(reasons.begin(), reasons.end()), reasons.end());
  return IntakeHold{fmt::format("needs {} — a run has none of that; do it by hand, or label the "
                                "task `{}` if the text only mentions it",
                                fmt::join(reasons, ", "), trusted_label),
                    IntakeKind::human_power};
}

} // namespace ovrin::tasks
