#pragma once
// The transcript's rendering by whole documents, the reference for the
// single-pass reading (see transcript_tree_reference.cpp).

#include "run/assistant/transcript.hpp"

#include <string>
#include <string_view>

namespace ovrin::run::tree_reference {

std::string format_transcript(std::string_view transcript,
                              std::size_t line_cap = transcript_line_cap);

} // namespace ovrin::run::tree_reference
