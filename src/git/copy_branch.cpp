#include "git/copy_branch.hpp"

#include "git/publish.hpp"
#include "git/refs.hpp"
#include "git/repository.hpp"
#include "git/revisions.hpp"

#include <fmt/format.h>
#include <limits>

namespace ovrin::git {

void copy_branch(std::filesystem::path source, std::filesystem::path destination,
                 std::string branch) {
  run_git_operation([&] {
    Repository from = open_repository(source);
    Repository to = open_repository(destination);
    const std::string ref = "refs/heads/" + branch;
    const std::optional<git_oid> tip = resolve_revision(*from, ref);
    if (!tip) throw Error(fmt::format("no `{}` in {}", branch, source.string()));
    // The person's own history comes across whole: the size cap guards what
    // a run publishes, not a branch the person already had.
    copy_missing_objects(*from, *to, *tip, std::numeric_limits<std::uint64_t>::max());
    update_ref(*to, ref, *tip, std::nullopt, fmt::format("ovrin: copied from {}", source.string()));
  });
}

} // namespace ovrin::git
