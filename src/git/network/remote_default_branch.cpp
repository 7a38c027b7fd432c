/*
 * Finds the branch an origin's HEAD names, by one of two routes. An address that normalizes to a
 * local one is opened as a repository and its HEAD read there; any other is connected to through
 * the repository at `path`, and the answer is picked from the references the remote advertises.
 */
#include "git/network/remote_default_branch.hpp"

#include "base/signals.hpp"
#include "base/text.hpp"
#include "git/libgit.hpp"
#include "git/network/transport.hpp"
#include "git/refs.hpp"
#include "git/remote_url.hpp"
#include "git/repository.hpp"

#include <string_view>

namespace ovrin::git {

namespace {

constexpr std::string_view branch_prefix = "refs/heads/";

// Needs a remote that has already connected, because `git_remote_ls` reads the list received then.
// That list belongs to the remote, so the name is returned as a copy.
std::optional<std::string> advertised_head_branch(git_remote& remote) {
  const git_remote_head** heads = nullptr;
  size_t count = 0;
  check(git_remote_ls(&heads, &count, &remote));
  for (size_t i = 0; i < count; ++i) {
    if (std::string_view(heads[i]->name) != "HEAD") continue;
    if (heads[i]->symref_target == nullptr) return std::nullopt;
    const std::string_view target = heads[i]->symref_target;
    // With `<=`, a bare "refs/heads/" yields nothing instead of an empty name;
    // "refs/heads/feature/x" yields "feature/x".
    if (target.size() <= branch_prefix.size() ||
        target.substr(0, branch_prefix.size()) != branch_prefix)
      return std::nullopt;
    return text::decode_lossy(target.substr(branch_prefix.size()));
  }
  return std::nullopt;
}

} // namespace

std::optional<std::string> remote_default_branch(std::filesystem::path path, std::string address) {
  return run_git_operation([&]() -> std::optional<std::string> {
    // A directory on this machine is simply opened: no connection, so the
    // asking repository's settings play no part.
    if (const std::optional<std::string> local = normalize_remote_url(address)) {
      Repository origin = open_repository(*local);
      return head_branch_name(*origin);
    }
    Repository repo = open_repository(path);
    // `c_str()` below would end at an embedded NUL and reach a shorter address than the one given.
    if (address.find('\0') != std::string::npos)
      throw Error("`" + text::printable(remote_for_display(address)) + "` is not a usable remote");
    // A server that hangs up mid-handshake must fail the call, not the process.
    const signals::SigpipeBlocked sigpipe;
    git_remote* raw = nullptr;
    check(git_remote_create_anonymous(&raw, repo.get(), address.c_str()));
    // Declared before `connection`, so it is destroyed after it.
    Remote remote(raw);
    RemoteConnection connection = connect_for_fetch(*remote, address);
    return advertised_head_branch(*remote);
  });
}

} // namespace ovrin::git
