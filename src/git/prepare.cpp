#include "git/prepare.hpp"

#include "base/error.hpp"
#include "git/branches.hpp"
#include "git/local_config.hpp"
#include "git/refs.hpp"

#include <fmt/format.h>
#include <utility>

namespace ovrin::git {

HookInstall prepare_for_runs(fs::path path, std::string branch) {
  require_valid_branch_name(branch);
  // Only helpful: a checkout that refuses these still works.
  for (const auto& [key, value] :
       {std::pair{receive_autogc_key, receive_autogc_value},
        std::pair{receive_deny_current_branch_key, receive_deny_current_branch_value}}) {
    try {
      set_repo_config(path, std::string(key), std::string(value));
    } catch (const Error&) {
    }
  }
  for (const auto& name : list_branches(path)) {
    if (name.rfind("ovrin/", 0) == 0)
      throw Error(fmt::format(
          "{} has branches under `ovrin/`, which collide with the `ovrin` branch this tool "
          "pushes (git refuses refs/heads/ovrin and refs/heads/ovrin/x together). Rename them "
          "first.",
          path.string()));
  }
  record_default_branch(path, branch);
  return install_pre_receive_hook(path, branch);
}

} // namespace ovrin::git
