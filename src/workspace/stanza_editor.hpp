#pragma once
// Editing one `[repos.<name>]` stanza of `operator.toml` in place. People keep
// that file by hand, so an edit changes exactly the keys it was asked to and
// keeps every other byte: comments, blank lines, order, quoting, line
// endings. The edited text must read back, through the same strict reader as
// every other reader of the file, as the old settings plus the change, or
// nothing is written; a write replaces the file whole.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::workspace {

// What one `config` invocation asks of a stanza. An absent field leaves its
// key alone; an empty text is not absent.
struct StanzaPatch {
  std::optional<bool> loop;
  std::optional<bool> triage;
  std::optional<bool> pr;
  std::optional<std::string> merge;
  std::optional<std::string> gate;
  std::optional<std::string> model;
  std::optional<std::string> remote;
  std::optional<std::string> host;
  std::optional<std::vector<std::string>> siblings;
  // Keys to remove, in the order given, after every key set above.
  std::vector<std::string> unset;
  bool operator==(const StanzaPatch&) const = default;
};

// True when the patch changes nothing: no field given and nothing to unset.
bool config_flags_empty(const StanzaPatch& patch);

// The outcome of editing a text: the change lines ("[repos.web] created",
// "loop = true", `gate = "make"`, "siblings = [2]", "gate unset") and the
// new text. No change lines means the text is left as it was.
struct StanzaEdit {
  std::vector<std::string> changes;
  std::string text;
};

// Applies `patch` to the stanza `name` of the operator configuration `text`,
// whose path `path` the messages name. Fails when the name is not usable, an
// unset key is not one of the nine `config` keys, the text is not TOML,
// `repos` or the stanza is not a table, or the result would not load.
StanzaEdit edit_stanza_text(std::string_view text, std::string_view name, const StanzaPatch& patch,
                            const std::filesystem::path& path);

// The text without the stanza `name` and its sub-tables, in whatever form it
// is written; nullopt when there is none (or `repos` is not a table).
std::optional<std::string> remove_stanza_text(std::string_view text, std::string_view name,
                                              const std::filesystem::path& path);

// Edits `<home>/operator.toml` (where it points, when it is a symbolic link)
// and returns the change lines; writes nothing when there are none. The name
// and the unset keys are checked before anything is read.
std::vector<std::string> edit_repo_stanza(const std::filesystem::path& home, std::string_view name,
                                          const StanzaPatch& patch);

// Removes the stanza `name` with everything inside it from
// `<home>/operator.toml`. False, with nothing written, when there is no file
// or no such stanza.
bool remove_repo_stanza(const std::filesystem::path& home, std::string_view name);

} // namespace ovrin::workspace
