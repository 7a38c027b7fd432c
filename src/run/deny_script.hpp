#pragma once
// The deny script's text before a run's values are filled in; `guard.hpp`
// fills them.

#include <string_view>

namespace ovrin::run {

std::string_view deny_script_template();

} // namespace ovrin::run
