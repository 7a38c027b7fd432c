/*
 * Both changes open the repository afresh from its path inside `run_git_operation`, and the handle
 * is gone when that ends.
 */
#include "git/origin.hpp"

#include "git/local_config.hpp"
#include "git/refs.hpp"
#include "git/remote_url.hpp"
#include "git/repository.hpp"

#include <fmt/format.h>

namespace ovrin::git {

void set_origin(std::filesystem::path path, std::string url) {
  const auto context = [&] {
    return fmt::format("pointing {} at {}", path.string(), remote_for_display(url));
  };
  with_context(context, [&] {
    run_git_operation([&] {
      Repository repo = open_repository(path);
      set_origin_remote(*repo, url);
    });
  });
}

void set_origin_head(std::filesystem::path path, std::string branch) {
  run_git_operation([&] {
    Repository repo = open_repository(path);
    const std::string tracking = "refs/remotes/origin/" + branch;
    const std::string head = "refs/remotes/origin/HEAD";
    // libgit2 takes reference names as C strings: a branch holding a NUL would be cut there and
    // name another reference, so nothing is done for it.
    if (branch.find('\0') != std::string::npos) return;
    if (!reference_exists(*repo, tracking) || reference_exists(*repo, head)) return;
    set_symbolic_ref(*repo, head, tracking);
  });
}

} // namespace ovrin::git
