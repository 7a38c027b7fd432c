#include "workspace/stanza_editor.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/strict_toml.hpp"
#include "base/text.hpp"
#include "base/toml_layout.hpp"
#include "workspace/operator_config.hpp"
#include "workspace/workspace.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fmt/format.h>
#include <map>
#include <type_traits>

namespace ovrin::workspace {

namespace {

namespace fs = std::filesystem;
namespace tl = toml_layout;
using tl::Statement;
using tl::StatementKind;

// The keys `config` reaches, in the order its messages list them.
constexpr std::array<std::string_view, 9> kConfigKeys = {
    "loop", "triage", "merge", "siblings", "gate", "model", "remote", "host", "pr"};

// The order in which an edit applies its changes, and so writes new keys.
constexpr std::array<std::string_view, 9> kEditOrder = {
    "loop", "triage", "pr", "merge", "gate", "model", "remote", "host", "siblings"};

// The older spelling of `triage` that the reader still accepts.
constexpr std::string_view kTriageAlias = "scout";

void check_request(std::string_view name, const StanzaPatch& patch) {
  require_usable_repo_name(name);
  for (const auto& key : patch.unset)
    if (std::find(kConfigKeys.begin(), kConfigKeys.end(), key) == kConfigKeys.end())
      throw Error(fmt::format("`{}` is not a key of [repos.{}] — one of: {}", key, name,
                              fmt::join(kConfigKeys, ", ")));
}

strict_toml::Document parse_document(std::string_view text, const fs::path& path) {
  return with_context([&] { return fmt::format("parsing {}", path.string()); },
                      [&] { return strict_toml::Document::parse(text); });
}

std::vector<Statement> scan_layout(std::string_view text, const fs::path& path) {
  return with_context([&] { return fmt::format("parsing {}", path.string()); },
                      [&] { return tl::scan(text); });
}

const toml::table* as_plain_table(const toml::node* node) {
  const toml::table* table = node == nullptr ? nullptr : node->as_table();
  return table != nullptr && !table->is_inline() ? table : nullptr;
}

// The top-level `repos` table; null when there is none. Anything but a table
// written with headers or dotted keys (a value, an inline table, an array of
// tables) is refused: its stanzas cannot be edited line by line.
const toml::table* repos_table(const toml::table& root, const fs::path& path) {
  const toml::node* repos = root.get("repos");
  if (repos == nullptr) return nullptr;
  const toml::table* table = as_plain_table(repos);
  if (table == nullptr) throw Error(fmt::format("`repos` in {} is not a table", path.string()));
  return table;
}

bool under_stanza(const Statement& s, std::string_view name) {
  return s.path.size() >= 2 && s.path[0] == "repos" && s.path[1] == name;
}

bool is_header(const Statement& s) {
  return s.kind != StatementKind::key_value;
}

// The stanza's own `key = …` statements (`triage` also finds `scout`).
std::vector<const Statement*> key_statements(const std::vector<Statement>& statements,
                                             std::string_view name, std::string_view key) {
  std::vector<const Statement*> found;
  for (const Statement& s : statements)
    if (s.kind == StatementKind::key_value && s.path.size() == 3 && under_stanza(s, name) &&
        (s.path[2] == key || (key == "triage" && s.path[2] == kTriageAlias)))
      found.push_back(&s);
  return found;
}

// One change to the text: bytes [begin, end) replaced by `text`.
struct Replacement {
  std::size_t begin;
  std::size_t end;
  std::string text;
};

// `text` with the replacements made. A text that ended without a line break
// still does.
std::string apply(std::string_view text, std::vector<Replacement> replacements) {
  std::sort(replacements.begin(), replacements.end(), [](const auto& a, const auto& b) {
    return std::pair(a.begin, a.end) < std::pair(b.begin, b.end);
  });
  std::string out;
  out.reserve(text.size() + 256);
  std::size_t at = 0;
  for (const Replacement& r : replacements) {
    if (r.begin < at) throw Error("two changes to operator.toml overlap");
    out.append(text.substr(at, r.begin - at));
    out += r.text;
    at = r.end;
  }
  out.append(text.substr(at));
  const std::string_view eol = tl::line_ending(text);
  if (!text.empty() && text.back() != '\n' && out.size() >= eol.size() &&
      std::string_view(out).substr(out.size() - eol.size()) == eol)
    out.resize(out.size() - eol.size());
  return out;
}

std::size_t text_start(std::string_view text) {
  return text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
}

// The start of the line holding the byte before `offset`.
std::size_t previous_line_start(std::string_view text, std::size_t offset) {
  const std::size_t nl = offset < 2 ? std::string_view::npos : text.rfind('\n', offset - 2);
  return std::max(nl == std::string_view::npos ? 0 : nl + 1, text_start(text));
}

// Where lines inserted before the header `index` go: above the comment lines
// that lead into it, so that they stay with their header.
std::size_t above_leading_comments(std::string_view text, const std::vector<Statement>& statements,
                                   std::size_t index) {
  const std::size_t floor = index == 0 ? text_start(text) : statements[index - 1].lines.end;
  std::size_t offset = statements[index].lines.begin;
  while (offset > floor) {
    const std::size_t start = previous_line_start(text, offset);
    if (start < floor) break;
    const std::string_view line = text.substr(start, offset - start);
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] != '#') break;
    offset = start;
  }
  return offset;
}

bool is_blank_line(std::string_view line) {
  return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The end of a removal of [begin, end), moved past the blank lines that
// follow it when a blank line (or the start of the text) already precedes it:
// the section that is gone should not leave two blank lines in its place.
std::size_t swallow_blank_lines(std::string_view text, std::size_t begin, std::size_t end) {
  const bool after_blank = begin <= text_start(text) ||
                           is_blank_line(text.substr(previous_line_start(text, begin),
                                                     begin - previous_line_start(text, begin)));
  if (!after_blank) return end;
  while (end < text.size()) {
    const std::size_t nl = text.find('\n', end);
    const std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!is_blank_line(text.substr(end, next - end))) break;
    end = next;
  }
  return end;
}

std::string stanza_header(std::string_view name) {
  return "[repos." + strict_toml::quote_key(name) + "]";
}

bool same_value(const toml::node& a, const toml::node& b) {
  if (a.type() != b.type()) return false;
  return a.visit([&](const auto& n) {
    using T = std::remove_cvref_t<decltype(n)>;
    return n == *b.as<T>();
  });
}

// The entries of `table` but `skip`, each equal in `other`, which holds no
// other entry but `skip`.
bool same_entries_but(const toml::table& table, const toml::table& other, std::string_view skip) {
  const auto others = other.size() - (other.contains(skip) ? 1 : 0);
  if (table.size() - (table.contains(skip) ? 1 : 0) != others) return false;
  for (auto&& [key, value] : table) {
    if (key.str() == skip) continue;
    const toml::node* there = other.get(key.str());
    if (there == nullptr || !same_value(value, *there)) return false;
  }
  return true;
}

// Whether the edited settings `edited` are the `original` ones with the
// stanza `name` now reading as `stanza` (or gone, when null). Compared in
// place rather than against an edited copy of the whole tree: the files are
// small, but the editor should cost no more than a couple of reads.
bool reads_back_as(const toml::table& edited, const toml::table& original, std::string_view name,
                   const toml::table* stanza) {
  if (!same_entries_but(edited, original, "repos")) return false;
  static const toml::table none;
  const auto* edited_repos = edited.get_as<toml::table>("repos");
  const auto* original_repos = original.get_as<toml::table>("repos");
  // An emptied `repos` and no `repos` at all are the same settings.
  if (edited.contains("repos") && edited_repos == nullptr) return false;
  if (!same_entries_but(edited_repos ? *edited_repos : none,
                        original_repos ? *original_repos : none, name))
    return false;
  const toml::node* now = edited_repos ? edited_repos->get(name) : nullptr;
  if (stanza == nullptr) return now == nullptr;
  return now != nullptr && same_value(*now, *stanza);
}

// Refuses an edited text that is not exactly the requested change, or that
// the strict reader of `operator.toml` would not load.
void verify(std::string_view edited, const toml::table& original, std::string_view name,
            const toml::table* stanza, const fs::path& path) {
  with_context(
      [&] {
        return fmt::format("this edit would leave {} unloadable — nothing was written",
                           path.string());
      },
      [&] {
        const strict_toml::Document doc = strict_toml::Document::parse(edited);
        if (!reads_back_as(doc.root(), original, name, stanza))
          throw Error("the edited text does not read back as the requested change");
        parse_operator(doc);
      });
}

// The stanza as the edit changes it, key by key.
class StanzaChange {
public:
  explicit StanzaChange(toml::table stanza) : stanza_(std::move(stanza)) {}

  void set_switch(std::string_view key, const std::optional<bool>& wanted) {
    if (!wanted) return;
    const toml::node* now = stanza_.get(key);
    const bool alias = key == "triage" && now == nullptr && stanza_.contains(kTriageAlias);
    // A stanza still spelling the key `scout` is rewritten to `triage` even
    // when the value stays: the switch is then spelled one way only.
    if (!alias && now != nullptr && now->is_boolean() && now->as_boolean()->get() == *wanted)
      return;
    if (key == "triage") stanza_.erase(kTriageAlias);
    stanza_.insert_or_assign(key, *wanted);
    written_[std::string(key)] = *wanted ? "true" : "false";
    changes_.push_back(fmt::format("{} = {}", key, *wanted));
  }

  void set_text(std::string_view key, const std::optional<std::string>& wanted) {
    if (!wanted) return;
    // TOML files are UTF-8: what is stored is what will read back.
    const std::string value = text::decode_lossy(*wanted);
    const toml::node* now = stanza_.get(key);
    if (now != nullptr && now->is_string() && now->as_string()->get() == value) return;
    stanza_.insert_or_assign(key, value);
    written_[std::string(key)] = strict_toml::quote_string(value);
    // Shown, not stored: a remote's URL may carry a password.
    changes_.push_back(
        fmt::format("{} = {}", key, text::debug_quote(text::hide_url_passwords(value))));
  }

  void set_siblings(const std::optional<std::vector<std::string>>& wanted) {
    if (!wanted) return;
    std::vector<std::string> value;
    for (const auto& entry : *wanted)
      value.push_back(text::decode_lossy(entry));
    std::vector<std::string> now;
    if (const auto* array = stanza_.get_as<toml::array>("siblings"))
      for (const auto& entry : *array)
        if (const auto* s = entry.as_string()) now.push_back(s->get());
    if (now == value) return;
    toml::array array;
    std::vector<std::string> quoted;
    for (const auto& entry : value) {
      array.push_back(entry);
      quoted.push_back(strict_toml::quote_string(entry));
    }
    stanza_.insert_or_assign("siblings", std::move(array));
    written_["siblings"] = "[" + text::join(quoted, ", ") + "]";
    // The entries themselves, as the other changes show their values: a
    // count says nothing about which checkouts were named.
    std::vector<std::string> shown;
    for (const auto& entry : value)
      shown.push_back(text::debug_quote(entry));
    changes_.push_back(fmt::format("siblings = [{}]", text::join(shown, ", ")));
  }

  void unset(std::string_view key) {
    const bool present =
        stanza_.contains(key) || (key == "triage" && stanza_.contains(kTriageAlias));
    if (!present) return;
    stanza_.erase(key);
    if (key == "triage") stanza_.erase(kTriageAlias);
    written_[std::string(key)] = std::nullopt;
    changes_.push_back(fmt::format("{} unset", key));
  }

  const toml::table& stanza() const { return stanza_; }
  std::vector<std::string>& changes() { return changes_; }
  // For each key the edit touched: its value as TOML text, or nullopt when
  // it was removed.
  const std::map<std::string, std::optional<std::string>, std::less<>>& written() const {
    return written_;
  }

private:
  toml::table stanza_;
  std::vector<std::string> changes_;
  std::map<std::string, std::optional<std::string>, std::less<>> written_;
};

// Where the lines of new keys go in the text, and what they are prefixed
// with, for each form a stanza can take.
class StanzaPlace {
public:
  StanzaPlace(std::string_view text, const std::vector<Statement>& statements,
              std::string_view name)
      : text_(text), statements_(statements), name_(name), eol_(tl::line_ending(text)) {}

  // The insertion of `lines` (each "key = value") into the stanza; none when
  // there is nothing to insert and the stanza already exists.
  std::optional<Replacement> insertion(const std::vector<std::string>& lines,
                                       bool stanza_exists) const {
    const Statement* header = nullptr;
    const Statement* last_own = nullptr;    // last pair under the stanza's header
    const Statement* last_dotted = nullptr; // last pair spelling the stanza in its key
    std::optional<std::size_t> first_sub_header;
    for (std::size_t i = 0; i < statements_.size(); ++i) {
      const Statement& s = statements_[i];
      if (!under_stanza(s, name_)) continue;
      if (s.kind == StatementKind::table && s.path.size() == 2) {
        header = &s;
      } else if (is_header(s)) {
        if (!first_sub_header) first_sub_header = i;
      } else if (s.table_depth == 2) {
        last_own = &s;
      } else if (s.table_depth < 2) {
        last_dotted = &s;
      }
    }
    if (header != nullptr) {
      if (lines.empty()) return std::nullopt;
      return at((last_own != nullptr ? last_own : header)->lines.end, block("", lines));
    }
    if (last_dotted != nullptr) {
      if (lines.empty()) return std::nullopt;
      std::string prefix;
      for (std::size_t i = last_dotted->table_depth; i < 2; ++i)
        prefix += strict_toml::quote_key(last_dotted->path[i]) + ".";
      return at(last_dotted->lines.end, block(prefix, lines));
    }
    if (stanza_exists && first_sub_header) {
      // Only sub-tables such as `[repos.web.ci]` spell the stanza: its own
      // keys get their own header, never lines under a sub-table's.
      if (lines.empty()) return std::nullopt;
      const std::size_t offset = above_leading_comments(text_, statements_, *first_sub_header);
      return at(offset,
                stanza_header(name_) + std::string(eol_) + block("", lines) + std::string(eol_));
    }
    std::string appended;
    if (!text_.empty() && text_.back() != '\n') appended += eol_;
    if (text_.size() > text_start(text_) && !ends_with_blank_line()) appended += eol_;
    appended += stanza_header(name_) + std::string(eol_) + block("", lines);
    return Replacement{text_.size(), text_.size(), appended};
  }

private:
  std::string block(std::string_view prefix, const std::vector<std::string>& lines) const {
    std::string out;
    for (const auto& line : lines)
      out += std::string(prefix) + line + std::string(eol_);
    return out;
  }

  // Inserting at `offset`, which is a line start except at the end of a text
  // without a final line break.
  Replacement at(std::size_t offset, std::string inserted) const {
    if (offset > 0 && text_[offset - 1] != '\n') inserted = std::string(eol_) + inserted;
    return Replacement{offset, offset, std::move(inserted)};
  }

  bool ends_with_blank_line() const {
    if (text_.empty() || text_.back() != '\n') return false;
    return is_blank_line(text_.substr(previous_line_start(text_, text_.size())));
  }

  std::string_view text_;
  const std::vector<Statement>& statements_;
  std::string_view name_;
  std::string_view eol_;
};

// The replacements that turn the stanza's text into `change`.
std::vector<Replacement> rewrite_stanza(std::string_view text,
                                        const std::vector<Statement>& statements,
                                        std::string_view name, const StanzaChange& change,
                                        bool stanza_exists) {
  std::vector<Replacement> out;
  std::vector<std::string> new_lines;
  for (const std::string_view key : kEditOrder) {
    const auto touched = change.written().find(key);
    if (touched == change.written().end()) continue;
    std::vector<const Statement*> found = key_statements(statements, name, key);
    // The statement to keep: the one spelled `key`, else the first.
    const auto keep = std::find_if(found.begin(), found.end(),
                                   [&](const Statement* s) { return s->path[2] == key; });
    const Statement* kept = !touched->second || found.empty() ? nullptr
                            : keep != found.end()             ? *keep
                                                              : found.front();
    for (const Statement* s : found)
      if (s != kept) out.push_back({s->lines.begin, s->lines.end, ""});
    if (!touched->second) continue;
    if (kept == nullptr) {
      new_lines.push_back(std::string(key) + " = " + *touched->second);
      continue;
    }
    if (kept->path[2] != key)
      out.push_back({kept->last_key.begin, kept->last_key.end, std::string(key)});
    out.push_back({kept->value.begin, kept->value.end, *touched->second});
  }
  if (auto inserted = StanzaPlace(text, statements, name).insertion(new_lines, stanza_exists))
    out.push_back(std::move(*inserted));
  return out;
}

fs::path write_target(const fs::path& path) {
  if (!files::is_symlink(path)) return path;
  std::error_code ec;
  fs::path target = fs::canonical(path, ec);
  return ec ? path : target;
}

} // namespace

bool config_flags_empty(const StanzaPatch& patch) {
  return !patch.loop && !patch.triage && !patch.pr && !patch.merge && !patch.gate && !patch.model &&
         !patch.remote && !patch.host && !patch.siblings && patch.unset.empty();
}

StanzaEdit edit_stanza_text(std::string_view text, std::string_view name, const StanzaPatch& patch,
                            const fs::path& path) {
  check_request(name, patch);
  const strict_toml::Document doc = parse_document(text, path);
  const toml::table* repos = repos_table(doc.root(), path);
  const toml::node* stanza = repos == nullptr ? nullptr : repos->get(name);
  const bool existed = stanza != nullptr;
  if (existed && as_plain_table(stanza) == nullptr)
    throw Error(fmt::format("[repos.{}] is not a table", name));

  StanzaChange change(existed ? *stanza->as_table() : toml::table{});
  change.set_switch("loop", patch.loop);
  change.set_switch("triage", patch.triage);
  change.set_switch("pr", patch.pr);
  change.set_text("merge", patch.merge);
  change.set_text("gate", patch.gate);
  change.set_text("model", patch.model);
  change.set_text("remote", patch.remote);
  change.set_text("host", patch.host);
  change.set_siblings(patch.siblings);
  for (const auto& key : patch.unset)
    change.unset(key);
  if (change.changes().empty() && existed) return {{}, std::string(text)};

  const std::vector<Statement> statements = scan_layout(text, path);
  std::string edited = apply(text, rewrite_stanza(text, statements, name, change, existed));

  verify(edited, doc.root(), name, &change.stanza(), path);

  std::vector<std::string> changes = std::move(change.changes());
  if (!existed) changes.insert(changes.begin(), fmt::format("[repos.{}] created", name));
  return {std::move(changes), std::move(edited)};
}

std::optional<std::string> remove_stanza_text(std::string_view text, std::string_view name,
                                              const fs::path& path) {
  require_usable_repo_name(name);
  const strict_toml::Document doc = parse_document(text, path);
  const toml::table* repos = as_plain_table(doc.root().get("repos"));
  if (repos == nullptr || !repos->contains(name)) return std::nullopt;

  const std::vector<Statement> statements = scan_layout(text, path);
  std::vector<Replacement> removals;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const Statement& s = statements[i];
    if (!under_stanza(s, name)) continue;
    if (is_header(s)) {
      // The header and every pair under it; comments after its last pair
      // lead into the next header and stay.
      std::size_t end = s.lines.end;
      while (i + 1 < statements.size() && !is_header(statements[i + 1]))
        end = statements[++i].lines.end;
      removals.push_back({s.lines.begin, swallow_blank_lines(text, s.lines.begin, end), ""});
    } else if (s.table_depth < 2) {
      removals.push_back({s.lines.begin, s.lines.end, ""});
    }
  }
  std::string edited = apply(text, std::move(removals));

  verify(edited, doc.root(), name, nullptr, path);
  return edited;
}

std::vector<std::string> edit_repo_stanza(const fs::path& home, std::string_view name,
                                          const StanzaPatch& patch) {
  check_request(name, patch);
  const fs::path path = operator_toml_path(home);
  const std::string text =
      read_operator_text(path, "write one with `ovrin daemon --init`, then configure repos here");
  StanzaEdit edit = edit_stanza_text(text, name, patch, path);
  if (edit.changes.empty()) return {};
  files::write_file_atomic(write_target(path), edit.text);
  return std::move(edit.changes);
}

bool remove_repo_stanza(const fs::path& home, std::string_view name) {
  require_usable_repo_name(name);
  const fs::path path = operator_toml_path(home);
  std::string text;
  try {
    text = files::read_text_file(path);
  } catch (const Error& e) {
    if (e.os_code() == ENOENT) return false;
    throw Error(fmt::format("reading {}", path.string()), e);
  }
  const std::optional<std::string> edited = remove_stanza_text(text, name, path);
  if (!edited) return false;
  files::write_file_atomic(write_target(path), *edited);
  return true;
}

} // namespace ovrin::workspace
