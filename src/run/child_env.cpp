#include "run/child_env.hpp"

#include "git/environment.hpp"

#include <iterator>

namespace ovrin::run {

const std::vector<std::string>& run_child_env_remove() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all(std::begin(forge_token_variables),
                                 std::end(forge_token_variables));
    all.insert(all.end(), std::begin(assistant_key_variables), std::end(assistant_key_variables));
    all.emplace_back(withheld::ssh_agent_variable);
    all.insert(all.end(), std::begin(git::repository_location_variables),
               std::end(git::repository_location_variables));
    return all;
  }();
  return names;
}

const std::vector<std::string>& gate_env_remove() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all = run_child_env_remove();
    all.emplace_back(withheld::assistant_login_variable);
    return all;
  }();
  return names;
}

} // namespace ovrin::run
