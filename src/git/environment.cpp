#include "git/environment.hpp"

#include "base/withheld.hpp"

#include <iterator>

namespace ovrin::git {

std::vector<std::string> configured_program_env_remove(ConfiguredProgram program) {
  std::vector<std::string> names(std::begin(withheld::forge_token_variables),
                                 std::end(withheld::forge_token_variables));
  names.insert(names.end(), std::begin(withheld::assistant_key_variables),
               std::end(withheld::assistant_key_variables));
  // ssh authenticates with the person's agent; nothing else has a use for it.
  if (program != ConfiguredProgram::ssh) names.emplace_back(withheld::ssh_agent_variable);
  names.insert(names.end(), std::begin(repository_location_variables),
               std::end(repository_location_variables));
  return names;
}

} // namespace ovrin::git
