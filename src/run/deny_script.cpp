#include "run/deny_script.hpp"

#include "run/deny_script_bytes.hpp"

namespace ovrin::run {

std::string_view deny_script_template() {
  return {reinterpret_cast<const char*>(deny_script_bytes), sizeof deny_script_bytes};
}

} // namespace ovrin::run
