#include "git/network/fetch.hpp"

#include "base/signals.hpp"
#include "base/stop_check.hpp"
#include "base/text.hpp"
#include "git/local_config.hpp"
#include "git/network/network_failure.hpp"
#include "git/network/transport.hpp"
#include "git/refs.hpp"
#include "git/remote_url.hpp"
#include "git/repository.hpp"
#include "git/revisions.hpp"

#include <fmt/format.h>
#include <optional>
#include <thread>

namespace ovrin::git {

namespace {

// The advertised id of `source`; nullopt when the remote does not list it.
// An empty listing (an empty remote) is told apart by the caller.
std::optional<git_oid> advertised(git_remote& remote, const std::string& source, bool& empty) {
  const git_remote_head** heads = nullptr;
  size_t count = 0;
  check(git_remote_ls(&heads, &count, &remote));
  empty = count == 0;
  for (size_t i = 0; i < count; ++i)
    if (source == heads[i]->name) return heads[i]->oid;
  return std::nullopt;
}

} // namespace

std::string remote_url(git_repository& repo, const std::string& remote) {
  const std::string key = fmt::format("remote.{}.url", remote);
  // A configured url with blanks around it names the same remote (the sync
  // matches it that way), so the blanks never reach the transport.
  if (std::optional<std::string> local = config_string(repo, key))
    return std::string(text::trim(*local));
  if (std::optional<std::string> merged = merged_config_string(repo, key))
    return std::string(text::trim(*merged));
  return remote;
}

git_oid fetch_remote(git_repository& repo, const std::string& remote, const std::string& source,
                     const std::string& destination, bool force) {
  validate_ref_name(destination);
  // Writing through a symbolic destination would move whatever it links to
  // (a branch of the person's): refused before anything is fetched.
  if (const std::optional<std::string> points_to = symbolic_target(repo, destination))
    throw Error(fmt::format("{} is a symbolic ref to {}, not a ref the fetch can write — "
                            "remove the link with `git -C {} symbolic-ref --delete {}`, then retry",
                            destination, *points_to,
                            text::shell_quote(work_dir(repo).value_or(own_git_dir(repo)).string()),
                            text::shell_quote(destination)));
  const std::string url = remote_url(repo, remote);
  const std::string shown_url = remote_for_display(url);
  const std::string refspec = fmt::format("{}{}:{}", force ? "+" : "", source, destination);

  // A server that hangs up mid-request must fail the fetch, not the process.
  const signals::SigpipeBlocked sigpipe;
  git_remote* raw = nullptr;
  check(git_remote_create_anonymous(&raw, &repo, url.c_str()));
  Remote handle(raw);
  // The token goes by the URL as configured, not where a rewriting rule
  // sends it.
  RemoteConnection connection = connect_for_fetch(*handle, url);

  bool empty = false;
  const std::optional<git_oid> tip = advertised(*handle, source, empty);
  if (!tip) {
    if (empty)
      throw Error(fmt::format("{} not written by the fetch from {}", destination, shown_url));
    throw Error(fmt::format("couldn't find remote ref {} in {}", source, shown_url));
  }

  // Objects only: the reference is ours to write below. Tags stay on the
  // remote, and nothing (FETCH_HEAD, tracking branches) is updated by libgit2.
  git_fetch_options options = GIT_FETCH_OPTIONS_INIT;
  options.callbacks = connection.callbacks();
  options.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_NONE;
  options.update_fetchhead = 0;
  char* specs[] = {const_cast<char*>(refspec.c_str())};
  const git_strarray refspecs = {specs, 1};
  if (const int rc = git_remote_download(handle.get(), &refspecs, &options); rc < 0)
    throw connection.session().error(rc);

  git_odb* raw_odb = nullptr;
  check(git_repository_odb(&raw_odb, &repo));
  const Owned<git_odb, git_odb_free> odb(raw_odb);
  if (git_odb_exists(odb.get(), &*tip) == 0)
    throw Error(fmt::format("{} not written by the fetch from {}", destination, shown_url));

  const std::optional<git_oid> current = resolve_revision(repo, destination);
  if (current && git_oid_equal(&*current, &*tip)) return *tip;
  if (!force && current && !is_ancestor(repo, *current, *tip))
    throw Error(fmt::format("! [rejected] {} -> {} (non-fast-forward)", source, destination));
  // The reflog is the person's to read: a password never goes into it.
  update_ref(repo, destination, *tip, current, fmt::format("fetch: {}", shown_url));
  return *tip;
}

std::string fetch_branch(git_repository& repo, const std::string& remote, const std::string& source,
                         const std::string& destination, bool force, const RetrySleep& sleep) {
  for (std::size_t attempt = 0;; ++attempt) {
    try {
      return run_git_operation(
          [&] { return oid_hex(fetch_remote(repo, remote, source, destination, force)); });
    } catch (const Error& e) {
      // A stop request is the person's answer, not a network failure.
      if (attempt >= std::size(retry_waits) || e.kind() == ErrorKind::cancelled ||
          stop_check::requested() || !is_network_failure(e.render()))
        throw;
      if (sleep)
        sleep(retry_waits[attempt]);
      else
        std::this_thread::sleep_for(retry_waits[attempt]);
    }
  }
}

std::string fetch_branch(fs::path repository, std::string remote, std::string source,
                         std::string destination, bool force, const RetrySleep& sleep) {
  Repository repo = run_git_operation([&] { return open_repository(repository); });
  return fetch_branch(*repo, remote, source, destination, force, sleep);
}

} // namespace ovrin::git
