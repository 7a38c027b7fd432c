// Generated operator files and generated edits: every edit must read back as
// the original settings plus the requested change, and every comment the
// edit had no business touching must survive byte for byte, in order.

#include "base/error.hpp"
#include "base/strict_toml.hpp"
#include "workspace/operator_config.hpp"
#include "workspace/stanza_editor.hpp"

#include <gtest/gtest.h>
#include <map>
#include <random>

namespace ovrin::workspace {
namespace {

// Passed to the editor beside the text; the tests work on strings and never create this file.
const std::filesystem::path kOperatorPath = "/h/operator.toml";
// The name with a dot must be quoted in a header or dotted key, since TOML would otherwise read it
// as two nested tables.
const std::vector<std::string> kNames = {"web", "api", "a.b", "x-1", "Core_2"};
const std::vector<std::string> kKeys = {"loop",  "triage", "merge", "siblings", "gate",
                                        "model", "remote", "host",  "pr"};

// Which comments an edit may take away: those of a stanza go when it is
// removed, those of a key (on its line, or inside its value) when the key is
// set or unset.
struct Owner {
  std::string stanza; // empty: nobody's, it must always stay
  std::string key;    // empty: the whole stanza's
};

class Generator {
public:
  // A fixed seed repeats the same rounds on every run. The engine's numbers are set by the
  // standard, but how distributions and shuffles use them is not, so a round number may mean
  // another file under a different standard library.
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  // Gives 0 to n - 1, so below(3) is 0, 1 or 2. n must be at least 1, as the distribution needs a
  // range that is not reversed.
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < percent; }
  // The list must not be empty. The result refers into it, so when a temporary list is passed the
  // value has to be copied within the same expression.
  template <class T> const T& pick(const std::vector<T>& items) {
    return items[static_cast<std::size_t>(below(static_cast<int>(items.size())))];
  }

  // Joins zero to four pieces, chosen because they need escaping or look like TOML syntax inside a
  // string. None holds a tilde, so a value can never imitate a comment marker.
  std::string random_text() {
    static const std::vector<std::string> pieces = {"a",  "make test", " ", "\"",   "\\",
                                                    "\t", "\n",        "é", "\x01", "\x7f",
                                                    "#",  "[x]",       "'", "=",    "ü"};
    std::string out;
    for (int i = below(5); i > 0; --i)
      out += pick(pieces);
    return out;
  }

  // A string as a person might write it: basic, or literal when it can be.
  std::string written_string(const std::string& value) {
    // Literal strings have no escapes, so a value with a single quote, line break or control
    // character has to be written in the basic form.
    const bool literal_ok = value.find_first_of("'\n\r\t\x01\x7f") == std::string::npos;
    return literal_ok && chance(40) ? "'" + value + "'" : strict_toml::quote_string(value);
  }

  // The id is the owner's index in the list, so it follows creation order, not position in the
  // file. The texts imitate a header or a pair, as in "#~c7~ note [repos.web]", to catch an editor
  // that mistakes comments for settings.
  std::string comment(const Owner& owner) {
    const int id = static_cast<int>(owners_.size());
    owners_.push_back(owner);
    return "#~c" + std::to_string(id) + "~ " + (chance(50) ? "note [repos.web]" : "x = 1");
  }

  std::string eq() { return pick(std::vector<std::string>{" = ", "=", "  =   "}); }

  // One `key = value` for `key` of stanza `name`, under `prefix` (the dotted
  // key part leading to the stanza, empty under its own header).
  std::string pair(const std::string& name, const std::string& key, const std::string& prefix) {
    std::string value;
    if (key == "loop" || key == "triage" || key == "pr") {
      value = chance(50) ? "true" : "false";
    } else if (key == "merge") {
      value = written_string(chance(50) ? "manual" : "auto");
    } else if (key == "host") {
      // A file may say "other", but a generated patch never asks for it, so that value is only
      // ever kept, replaced or unset.
      value = written_string(pick(std::vector<std::string>{"", "github", "gitlab", "other"}));
    } else if (key == "siblings") {
      const int n = below(3);
      const bool multi_line = chance(50);
      value = "[";
      for (int i = 0; i < n; ++i) {
        // On several lines each item starts its own line and is followed by a comma; on one line
        // the separator goes before every item but the first.
        value += multi_line ? eol_ + "  " : (i == 0 ? "" : ", ");
        value += written_string(random_text());
        // The comma has to come before the comment, which runs to the end of the line and would
        // swallow it.
        if (multi_line) value += "," + (chance(50) ? " " + comment({name, key}) : "");
      }
      // The line break ends a comment after the last item; without it the closing bracket would
      // become part of that comment.
      if (multi_line) value += eol_ + (chance(50) ? "  " + comment({name, key}) + eol_ : "");
      value += "]";
    } else {
      value = written_string(random_text());
    }
    // The file may spell triage as scout, yet its comments are still owned by triage, so the
    // editor has to report the change under that name.
    const std::string spelled = key == "triage" && chance(40) ? "scout" : key;
    const std::string key_text = chance(20) ? "\"" + spelled + "\"" : spelled;
    std::string line = prefix + key_text + eq() + value;
    if (chance(30)) line += "  " + comment({name, key});
    return line + eol_;
  }

  std::vector<std::string> some_keys() {
    std::vector<std::string> keys;
    // Considers each key once, because TOML rejects a key defined twice in a table; the shuffle
    // then varies their order.
    for (const auto& k : kKeys)
      if (chance(40)) keys.push_back(k);
    std::shuffle(keys.begin(), keys.end(), rng_);
    return keys;
  }

  std::string header(const std::string& name, const std::string& sub = "") {
    const std::string quoted = strict_toml::quote_key(name);
    // TOML allows blanks inside the brackets and around the dots, so "[ repos . web ]" names the
    // same table as "[repos.web]".
    std::string h = chance(20) ? "[ repos . " + quoted : "[repos." + quoted;
    if (!sub.empty()) h += "." + sub;
    return h + (chance(20) ? " ]" : "]");
  }

  // A whole file: stanzas in every form, other sections, comments everywhere.
  std::string file() {
    // Ids restart at 0 for every file, so owners() describes only the latest one; check an edit
    // before generating the next file.
    owners_.clear();
    eol_ = chance(20) ? "\r\n" : "\n";
    // Settled once per file. Keys written before the first header belong to the root table and
    // need the "repos." prefix, while those collected under the [repos] header do not.
    const bool dotted_at_top = chance(25);
    std::vector<std::string> blocks;
    std::string top = comment({}) + eol_;
    std::string repos_section = "[repos]" + eol_;
    bool repos_section_used = false;
    for (const auto& name : kNames) {
      const int form = below(5); // 0 none, 1 header, 2 dotted, 3 sub-table only, 4 header + sub
      if (form == 0) continue;
      if (form == 2) {
        const std::string prefix =
            (dotted_at_top ? "repos." : "") + strict_toml::quote_key(name) + ".";
        std::string& into = dotted_at_top ? top : repos_section;
        for (const auto& key : some_keys()) {
          if (chance(20)) into += comment({}) + eol_;
          into += pair(name, key, prefix);
        }
        // A setting that patches cannot name, so an edit to the same stanza must leave it as it
        // is.
        if (chance(30)) into += prefix + "ci.image" + eq() + "\"rust\"" + eol_;
        // The choice is fixed for the whole file, so a later stanza cannot reset this to false.
        repos_section_used = !dotted_at_top;
        continue;
      }
      if (form == 1 || form == 4) {
        // A comment above the header belongs to nobody and must survive even when the stanza is
        // removed.
        std::string block = (chance(50) ? comment({}) + eol_ : "") + header(name);
        block += (chance(30) ? " " + comment({name, ""}) : "") + eol_;
        for (const auto& key : some_keys()) {
          // Comments between keys, like the one on the header line, belong to the stanza but to no
          // key: a removal may take them, a key edit may not.
          if (chance(20)) block += comment({name, ""}) + eol_;
          block += pair(name, key, "");
        }
        // Shares its beginning with the gate key, which catches an editor that matches keys by
        // prefix.
        if (chance(30)) block += "gate_timeout_secs = 900" + eol_;
        blocks.push_back(block);
      }
      if (form == 3 || form == 4)
        blocks.push_back((chance(50) ? comment({}) + eol_ : "") + header(name, "ci") +
                         (chance(30) ? " " + comment({name, ""}) : "") + eol_ + "image = 'rust'" +
                         eol_);
    }
    blocks.push_back("[daemon]" + eol_ + "interval_secs = 60  " + comment({}) + eol_);
    // The string value looks like a stanza header, so a search for that text alone would find the
    // wrong place.
    blocks.push_back(comment({}) + eol_ + "[sensor]" + eol_ + "kind = \"[repos.web]\"" + eol_);
    if (repos_section_used) blocks.push_back(repos_section);
    // Blocks carry their own headers and can go in any order. The top part stays out of the
    // shuffle because its dotted keys would otherwise fall into whichever table came before them.
    std::shuffle(blocks.begin(), blocks.end(), rng_);
    std::string text = top;
    for (const auto& block : blocks)
      text += (chance(70) ? eol_ : "") + block;
    if (chance(20)) text += comment({}) + eol_;
    // The text always ends in a line ending here, so this drops exactly that, one or two
    // characters, and leaves a last line that is not terminated.
    if (chance(20)) text.resize(text.size() - eol_.size());
    return text;
  }

  // A field left empty asks for no change, and the whole patch may be empty. The unset list can
  // repeat a key or name one that is also being set.
  StanzaPatch patch() {
    StanzaPatch p;
    const auto maybe_switch = [&](std::optional<bool>& out) {
      if (chance(30)) out = chance(50);
    };
    maybe_switch(p.loop);
    maybe_switch(p.triage);
    maybe_switch(p.pr);
    if (chance(30)) p.merge = chance(50) ? "manual" : "auto";
    if (chance(30)) p.gate = random_text();
    if (chance(20)) p.model = random_text();
    if (chance(20)) p.remote = random_text();
    if (chance(20)) p.host = pick(std::vector<std::string>{"", "github", "gitlab"});
    if (chance(30)) {
      std::vector<std::string> siblings;
      for (int i = below(3); i > 0; --i)
        siblings.push_back(random_text());
      p.siblings = siblings;
    }
    for (int i = below(3); i > 0; --i)
      p.unset.push_back(pick(kKeys));
    return p;
  }

  const std::vector<Owner>& owners() const { return owners_; }

private:
  std::mt19937 rng_;
  std::string eol_ = "\n";
  std::vector<Owner> owners_;
};

// The comments of a text by id, each from its marker to the end of its line.
std::map<int, std::string> comments_of(const std::string& text, std::vector<int>* order = nullptr) {
  std::map<int, std::string> out;
  for (std::size_t at = text.find("#~c"); at != std::string::npos; at = text.find("#~c", at + 1)) {
    // Parsing stops at the tilde after the digits, so "#~c12~ note" gives 12.
    const int id = std::stoi(text.substr(at + 3));
    // Stopping at the carriage return as well keeps the line ending out of the compared text.
    const std::size_t end = text.find_first_of("\r\n", at);
    out[id] = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // A comment copied twice overwrites its map entry but is listed twice here, which lets the
    // order check notice the duplicate.
    if (order != nullptr) order->push_back(id);
  }
  return out;
}

// The settings the edit should leave: the original ones with the patch
// applied, as `config` documents it.
Operator expected_after(Operator config, const std::string& name, const StanzaPatch& p) {
  // Indexing creates the stanza with default settings when it is missing, matching an edit that
  // adds one.
  RepoSettings& r = config.repos[name];
  if (p.loop) r.loop = *p.loop;
  if (p.triage) r.triage = *p.triage;
  if (p.pr) r.pr = *p.pr;
  if (p.merge) r.merge = *p.merge;
  if (p.gate) r.gate = *p.gate;
  if (p.model) r.model = *p.model;
  if (p.remote) r.remote = *p.remote;
  if (p.host) r.host = *p.host;
  if (p.siblings) r.siblings = *p.siblings;
  const RepoSettings defaults;
  // Runs after the assignments above, so a key that is both set and unset ends at its default.
  for (const auto& key : p.unset) {
    if (key == "loop") r.loop = defaults.loop;
    if (key == "triage") r.triage = defaults.triage;
    if (key == "pr") r.pr = defaults.pr;
    if (key == "merge") r.merge = defaults.merge;
    if (key == "gate") r.gate = defaults.gate;
    if (key == "model") r.model = defaults.model;
    if (key == "remote") r.remote = defaults.remote;
    if (key == "host") r.host = defaults.host;
    if (key == "siblings") r.siblings = defaults.siblings;
  }
  return config;
}

// Every comment outside what the edit may take survives as it was, and the
// comments keep their order.
void expect_comments_kept(const std::string& before, const std::string& after,
                          const std::vector<Owner>& owners,
                          const std::function<bool(const Owner&)>& may_go) {
  std::vector<int> old_order;
  std::vector<int> new_order;
  const auto old_comments = comments_of(before, &old_order);
  const auto new_comments = comments_of(after, &new_order);
  std::vector<int> kept_order;
  for (const int id : old_order)
    if (new_comments.contains(id)) kept_order.push_back(id);
  // Old ids 0, 1, 2, 3 with 2 gone must leave 0, 1, 3. Swapped, duplicated or invented ids break
  // the equality.
  EXPECT_EQ(new_order, kept_order);
  for (const auto& [id, line] : old_comments) {
    const auto kept = new_comments.find(id);
    if (kept == new_comments.end()) {
      // Ids index the owner list directly, so it must be the one produced along with the old text.
      EXPECT_TRUE(may_go(owners[static_cast<std::size_t>(id)])) << "lost comment " << line;
    } else {
      EXPECT_EQ(kept->second, line);
    }
  }
}

TEST(StanzaEditorProperty, GeneratedEditsReadBackAsTheChange) {
  Generator gen(20240611);
  for (int round = 0; round < 400; ++round) {
    const std::string before = gen.file();
    SCOPED_TRACE("round " + std::to_string(round) + ":\n" + before);
    Operator original;
    // Stops here if the generated file itself does not parse, so that later failures point at the
    // edit.
    ASSERT_NO_THROW(original = parse_operator(before));
    const std::string name = gen.pick(kNames);
    const StanzaPatch patch = gen.patch();

    StanzaEdit edit;
    try {
      edit = edit_stanza_text(before, name, patch, kOperatorPath);
    } catch (const Error& e) {
      FAIL() << e.render();
    }
    if (edit.changes.empty()) {
      // No reported change must mean identical bytes. It also implies that the stanza was already
      // there, since even an empty patch creates a missing one.
      EXPECT_EQ(edit.text, before);
      EXPECT_TRUE(original.repos.contains(name));
      continue;
    }
    SCOPED_TRACE("after:\n" + edit.text);
    EXPECT_EQ(parse_operator(edit.text), expected_after(original, name, patch));
    expect_comments_kept(before, edit.text, gen.owners(), [&](const Owner& o) {
      // Only comments tied to a changed key may go. Change lines begin with the key and a space,
      // and including that space in the match keeps "gate" from matching a longer key such as
      // "gate_timeout_secs".
      return o.stanza == name && !o.key.empty() &&
             std::any_of(edit.changes.begin(), edit.changes.end(),
                         [&](const std::string& line) { return line.rfind(o.key + " ", 0) == 0; });
    });
    // Asking again finds nothing left to do, unless the patch both sets and
    // removes a key.
    if (patch.unset.empty()) {
      EXPECT_TRUE(edit_stanza_text(edit.text, name, patch, kOperatorPath).changes.empty());
    }
  }
}

TEST(StanzaEditorProperty, GeneratedRemovalsTakeTheWholeStanzaOnly) {
  Generator gen(777);
  for (int round = 0; round < 300; ++round) {
    const std::string before = gen.file();
    SCOPED_TRACE("round " + std::to_string(round) + ":\n" + before);
    Operator original;
    ASSERT_NO_THROW(original = parse_operator(before));
    const std::string name = gen.pick(kNames);
    std::optional<std::string> after;
    try {
      after = remove_stanza_text(before, name, kOperatorPath);
    } catch (const Error& e) {
      FAIL() << e.render();
    }
    // An empty result means there was no such stanza, so it has to agree with what the parser
    // found in the original.
    EXPECT_EQ(after.has_value(), original.repos.contains(name));
    if (!after) continue;
    SCOPED_TRACE("after:\n" + *after);
    Operator expected = original;
    expected.repos.erase(name);
    EXPECT_EQ(parse_operator(*after), expected);
    // The key is ignored here: comments on the stanza and on its keys may both go, while those of
    // other stanzas and of nobody must stay.
    expect_comments_kept(before, *after, gen.owners(),
                         [&](const Owner& o) { return o.stanza == name; });
  }
}

} // namespace
} // namespace ovrin::workspace
