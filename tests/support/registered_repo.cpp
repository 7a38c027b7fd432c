/*
 * Commits the repository under `src` before writing a registry whose root is that directory, so
 * the empty `[repos.r]` entry needs no path.
 */
#include "support/registered_repo.hpp"

#include "support/git_fixture.hpp"

namespace ovrin::testing {

std::filesystem::path register_one_repo(const Scratch& s) {
  const auto repo = s.dir() / "src" / "r";
  init_repo(repo);
  commit_file(repo, "a.txt", "a");
  s.write_registry("root = \"" + (s.dir() / "src").string() + "\"\n[repos.r]\n");
  return repo;
}

std::filesystem::path tasks_dir(const Scratch& s) {
  return s.home() / "tasks" / "r";
}

} // namespace ovrin::testing
