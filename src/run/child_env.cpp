#include "run/child_env.hpp"

#include <iterator>

namespace ovrin::run {

std::vector<std::string> gate_env_remove() {
  return {std::begin(forge_token_variables), std::end(forge_token_variables)};
}

std::vector<std::string> assistant_env_remove() {
  std::vector<std::string> names = gate_env_remove();
  names.insert(names.end(), std::begin(assistant_key_variables), std::end(assistant_key_variables));
  return names;
}

} // namespace ovrin::run
