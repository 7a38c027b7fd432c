#include "support/registered_repo.hpp"

namespace ovrin::testing {

std::filesystem::path tasks_dir(const Scratch& s) {
  return s.home() / "tasks" / "r";
}

} // namespace ovrin::testing
