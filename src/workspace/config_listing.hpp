#pragma once
// What `ovrin config` shows: one table of every stanza, or one stanza in full.

#include "workspace/operator_config.hpp"

#include <string>
#include <string_view>

namespace ovrin::workspace {

// The table of all stanzas in name order (columns padded by characters), or
// the one line saying there are none.
std::string config_table_text(const Operator& config);

// One stanza, key by key. Fails with "no [repos.{}] in operator.toml — create
// it with `ovrin config {} --loop`" when there is none.
std::string repo_stanza_text(const Operator& config, std::string_view name);

} // namespace ovrin::workspace
