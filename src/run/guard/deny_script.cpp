/*
 * Hands out two embedded byte arrays as text views; `sizeof` gives the lengths, so no terminating
 * zero is looked for.
 */
#include "run/guard/deny_script.hpp"

#include "run/guard/deny_script_bytes.hpp"
#include "run/guard/hook_entry_bytes.hpp"

namespace ovrin::run {

std::string_view deny_script_template() {
  return {reinterpret_cast<const char*>(deny_script_bytes), sizeof deny_script_bytes};
}

std::string_view hook_entry_template() {
  return {reinterpret_cast<const char*>(hook_entry_bytes), sizeof hook_entry_bytes};
}

} // namespace ovrin::run
