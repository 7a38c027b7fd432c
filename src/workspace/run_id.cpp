#include "workspace/run_id.hpp"

namespace ovrin::workspace {

bool is_run_id(std::string_view text) {
  if (text.size() != 16) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

} // namespace ovrin::workspace
