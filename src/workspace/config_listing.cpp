/*
 * Renders the operator configuration as plain text for a terminal, either as one row per
 * repository or as a single stanza in full. Both functions only read the config and return a
 * finished string. Names and values taken from the config pass through `text::printable` on their
 * way into that output, and the switches share one on/off wording.
 */
#include "workspace/config_listing.hpp"

#include "base/error.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace ovrin::workspace {

namespace {

std::string_view on_off(bool value) {
  return value ? "on" : "off";
}

} // namespace

std::string config_table_text(const Operator& config) {
  if (config.repos.empty()) return "no repositories configured — `ovrin config <repo> --loop`\n";
  // Starts at 4, the length of the heading "repo", so short names cannot pull the column in under
  // its heading. Names are measured in their printable form because that is the form padded below.
  std::size_t width = 4;
  for (const auto& [name, repo] : config.repos)
    width = std::max(width, text::char_count(text::printable(name)));
  std::string out = text::pad_right("repo", width) + "  loop  triage  pr   merge    siblings\n";
  for (const auto& [name, repo] : config.repos) {
    // The widths 4, 6, 3 and 7 match the spacing of the heading line, so the two must change
    // together.
    out += fmt::format("{}  {}  {}  {}  {}  {}\n", text::pad_right(text::printable(name), width),
                       text::pad_right(on_off(repo.loop), 4),
                       text::pad_right(on_off(repo.triage), 6), text::pad_right(on_off(repo.pr), 3),
                       text::pad_right(text::printable(repo.merge), 7), repo.siblings.size());
  }
  return out;
}

std::string repo_stanza_text(const Operator& config, std::string_view name) {
  const RepoSettings* repo = config.stanza(name);
  if (repo == nullptr)
    throw Error(fmt::format(
        "no [repos.{}] in operator.toml — create it with `ovrin config {} --loop`", name, name));
  std::string out = fmt::format("[repos.{}]\n", text::printable(name));
  const auto line = [&](std::string_view key, std::string_view value) {
    out += "  " + text::pad_right(key, 12) + " " + text::printable(value) + "\n";
  };
  line("loop", on_off(repo->loop));
  line("triage", on_off(repo->triage));
  line("pr", on_off(repo->pr));
  line("merge", repo->merge);
  const std::pair<std::string_view, const std::string*> texts[] = {{"gate", &repo->gate},
                                                                   {"model", &repo->model},
                                                                   {"remote", &repo->remote},
                                                                   {"host", &repo->host}};
  // Blank settings are left out. The password masking covers all four texts, since a URL such as
  // the remote can carry credentials.
  for (const auto& [key, value] : texts)
    if (!text::is_blank(*value)) line(key, text::hide_url_passwords(*value));
  if (!repo->siblings.empty()) line("siblings", text::join(repo->siblings, ", "));
  return out;
}

} // namespace ovrin::workspace
