#include "git/prepare.hpp"

#include "base/error.hpp"
#include "git/branches.hpp"
#include "git/local_config.hpp"
#include "git/refs.hpp"
#include "git/repository.hpp"

#include <fmt/format.h>
#include <utility>

namespace ovrin::git {

HookInstall prepare_for_runs(fs::path path, std::string branch) {
  require_valid_branch_name(branch);
  // Opened once for every setting, question and file below. A repository
  // that cannot be opened fails as the first step that must succeed would.
  const Repository repo =
      with_context([&] { return fmt::format("recording the default branch of {}", path.string()); },
                   [&] { return run_git_operation([&] { return open_repository(path); }); });
  // Only helpful: a checkout that refuses these still works.
  for (const auto& [key, value] :
       {std::pair{receive_autogc_key, receive_autogc_value},
        std::pair{receive_deny_current_branch_key, receive_deny_current_branch_value}}) {
    try {
      run_git_operation([&] { write_local_config(*repo, key, value); });
    } catch (const Error&) {
    }
  }
  for (const auto& name : list_branches(*repo)) {
    if (name.rfind("ovrin/", 0) == 0)
      throw Error(fmt::format(
          "{} has branches under `ovrin/`, which collide with the `ovrin` branch runs publish "
          "their work on (git refuses refs/heads/ovrin and refs/heads/ovrin/x together). Rename "
          "them first.",
          path.string()));
  }
  record_default_branch(*repo, path, branch);
  return install_pre_receive_hook(*repo, path, branch);
}

} // namespace ovrin::git
