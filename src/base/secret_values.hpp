#pragma once
// The secret values ovrin knows, and the mask that keeps them out of
// everything it writes or prints. A gate the assistant rewrote can print a
// token, and ssh or `gh` quote one in their failure text; whatever carries
// such text on (a prompt, `log.txt`, `run.json`, a report line, a task note,
// the transcript, ovrin's own log events and errors) passes it through
// `mask` first, which puts a marker naming the variable in each value's
// place and never the value itself.
//
// Which variables hold a secret, read once from ovrin's environment at start:
//  - the tokens and keys a run withholds (base/withheld.hpp) and the
//    assistant's own login, CLAUDE_CODE_OAUTH_TOKEN;
//  - any other variable whose name plainly names a secret: equal to, or
//    ending in '_' followed by, one of TOKEN, SECRET, SECRET_KEY,
//    SECRET_ACCESS_KEY, API_KEY, PRIVATE_KEY, PASSWORD, PASSWD or PASS (ASCII
//    case ignored), and made only of ASCII letters, digits and '_', so that
//    its marker is plain text wherever it lands.
// A value shorter than `shortest_secret` bytes, or only white space, is
// ignored: masking it would mangle ordinary words. A value with white space
// around it counts trimmed too.
//
// Each value is looked for as it is and as a JSON string holds it (with the
// standard escapes, and with '/' written "\/"), so a raw stream-json line
// of the assistant's is masked like plain text. Where occurrences of two
// values overlap, the whole stretch they cover becomes one marker (naming
// the one that starts first, the longer at a tie), so no part of either
// stays. With no secret known, masking costs one atomic load.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::secrets {

class Patterns;

// One secret value and the variable it came from.
struct Secret {
  std::string variable;
  std::string value;
  bool operator==(const Secret&) const = default;
};

// Values shorter than this are not taken for secrets.
inline constexpr std::size_t shortest_secret = 8;

// Whether `name` is a variable whose value is a secret, by the rule above.
bool names_a_secret(std::string_view name);

// The secrets among `entries` ("NAME=value" each, as the environment holds
// them): the withheld variables and the assistant's login first, in that
// order, then the others by name. A value that two variables share is
// listed once, under the first.
std::vector<Secret> secrets_of_environment(const std::vector<std::string_view>& entries);

// Takes the secrets from the process environment. Called once at start,
// before any thread; a program that never calls it masks nothing.
void init_from_environment();

// The secrets known now.
std::vector<Secret> known();

// The seam for tests: makes `secrets` the known ones (taken as they are, the
// same rules for length and white space applied) and gives back those known
// before. Not for use while other threads mask.
std::vector<Secret> replace_known(std::vector<Secret> secrets);

// "[masked NAME]".
std::string marker(std::string_view variable);

// `text` with every occurrence of a known value replaced by its marker.
std::string mask(std::string_view text);
// The same on `text` itself, which is left untouched (and nothing is
// allocated) when it holds no known value.
void mask_in_place(std::string& text);

// Which end of a text a cut took the rest from.
enum class CutEnd { start, end };

// Fewer bytes than this of a value, left at a cut end, are not taken for it:
// they tell little of a value at least `shortest_secret` long.
inline constexpr std::size_t shortest_cut_piece = 4;

// `mask_in_place` for a piece cut out of a longer text: a value the cut went
// through is only partly there, at the `where` end (its beginning at the
// end, its end at the start), and such a part of at least
// `shortest_cut_piece` bytes becomes the value's marker too.
void mask_cut_in_place(std::string& text, CutEnd where);

// The variable of the first known value in `text`, if any.
std::optional<std::string> first_secret_in(std::string_view text);

// Looks for a known value in content read a piece at a time (a large blob),
// holding only as many bytes from one piece to the next as the longest value
// needs: a value split across pieces is found as in the content whole. The
// values are those known when it is made.
class PieceFinder {
public:
  PieceFinder();
  ~PieceFinder();
  PieceFinder(const PieceFinder&) = delete;
  PieceFinder& operator=(const PieceFinder&) = delete;

  // Looks into the next piece; does nothing once a value was found.
  void feed(std::string_view piece);
  // The variable whose value was found, once one was.
  const std::optional<std::string>& found() const { return found_; }
  // Whether any value is known at all (with none, feeding is pointless).
  bool looking() const;

private:
  const Patterns* patterns_;
  std::string carry_;
  std::optional<std::string> found_;
};

} // namespace ovrin::secrets
