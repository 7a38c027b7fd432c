#include "git/network/clone.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/signals.hpp"
#include "base/text.hpp"
#include "git/libgit.hpp"
#include "git/local_config.hpp"
#include "git/network/remote_default_branch.hpp"
#include "git/network/transport.hpp"
#include "git/refs.hpp"
#include "git/remote_url.hpp"
#include "git/repository.hpp"
#include "git/revisions.hpp"
#include "git/work_checkout.hpp"

#include <cerrno>
#include <fmt/format.h>
#include <random>
#include <sys/stat.h>
#include <system_error>
#include <vector>

namespace ovrin::git {

namespace {

Error fs_error(const std::error_code& ec) {
  return os_error(ec.value());
}

// git's own refusal, word for word, checked before anything is written.
void require_empty_destination(const fs::path& destination) {
  std::error_code ec;
  if (!fs::exists(destination, ec)) return;
  fs::directory_iterator entries(destination, ec);
  if (ec) throw fs_error(ec);
  if (entries != fs::directory_iterator())
    throw Error(fmt::format("destination path '{}' already exists and is not an empty directory",
                            destination.string()));
}

// The hard-linked copy of the source's alternates file names its borrowed
// object stores relative to the source's object directory, where the clone
// would not find them: give the clone its own file with absolute entries,
// as git's local clone does. The source's file is never written.
void rewrite_relative_alternates(const fs::path& source_objects, const fs::path& clone_objects) {
  const fs::path source_file = source_objects / "info" / "alternates";
  if (!files::is_file(source_file)) return;
  const std::string original = files::read_file(source_file);
  std::string rewritten;
  bool changed = false;
  std::size_t start = 0;
  while (start < original.size()) {
    std::size_t end = original.find('\n', start);
    if (end == std::string::npos) end = original.size();
    std::string line = original.substr(start, end - start);
    start = end + 1;
    // Comments, blank lines and C-quoted entries stay as they are.
    if (!line.empty() && line.front() != '#' && line.front() != '"' && line.front() != '/') {
      line = (source_objects / line).lexically_normal().string();
      while (line.size() > 1 && line.back() == '/')
        line.pop_back();
      changed = true;
    }
    rewritten += line + "\n";
  }
  if (changed) files::write_file_atomic(clone_objects / "info" / "alternates", rewritten);
}

void clone_local(const std::string& path, const fs::path& destination) {
  Repository source = open_repository(fs::path(path));
  Repository repo = init_new_repository(destination);
  const fs::path source_objects = common_dir(*source) / "objects";
  const fs::path clone_objects = own_git_dir(*repo) / "objects";
  copy_dir_tree(source_objects, clone_objects);
  rewrite_relative_alternates(source_objects, clone_objects);

  // Opened anew once the objects are there, so its object store starts from
  // them. The settings below are written into the configuration file beside
  // libgit2, which reads a changed file again before it answers from it: no
  // reopening after each.
  repo = open_repository(destination);
  if (!text::is_valid_utf8(path)) throw Error("non-utf8 source path");
  set_origin_remote(*repo, path);

  for (const RefEntry& entry : list_refs_sorted(*source, {"refs/heads/"}))
    update_ref(*repo, "refs/remotes/origin/" + short_ref_name(entry.name), entry.id, std::nullopt,
               "clone");

  const std::optional<std::string> branch = head_branch_name(*source);
  if (!branch) return;
  const std::string branch_ref = "refs/heads/" + *branch;
  const std::optional<git_oid> tip = resolve_revision(*source, branch_ref);
  if (!tip) {
    set_symbolic_ref(*repo, "HEAD", branch_ref);
    return;
  }
  set_symbolic_ref(*repo, "refs/remotes/origin/HEAD", "refs/remotes/origin/" + *branch);
  update_ref(*repo, branch_ref, *tip, std::nullopt, "clone: from origin");
  set_symbolic_ref(*repo, "HEAD", branch_ref);
  write_local_config(*repo, fmt::format("branch.{}.remote", *branch), "origin");
  write_local_config(*repo, fmt::format("branch.{}.merge", *branch), branch_ref);
  checkout_tree(*repo, *tip);
}

using Reflog = Owned<git_reflog, git_reflog_free>;

// One reflog with every password written into a URL of its messages masked,
// its entries otherwise as they were.
void hide_passwords_in_reflog(git_repository& repo, const std::string& name) {
  git_reflog* raw = nullptr;
  check(git_reflog_read(&raw, &repo, name.c_str()));
  const Reflog reflog(raw);
  struct Entry {
    git_oid id;
    Signature committer;
    std::string message;
  };
  std::vector<Entry> entries;
  bool masked = false;
  // Oldest first, the order they are appended back in.
  for (std::size_t i = git_reflog_entrycount(reflog.get()); i-- > 0;) {
    const git_reflog_entry* entry = git_reflog_entry_byindex(reflog.get(), i);
    const char* message = git_reflog_entry_message(entry);
    const std::string original = message != nullptr ? message : "";
    std::string shown = remote_for_display(original);
    masked = masked || shown != original;
    git_signature* committer = nullptr;
    check(git_signature_dup(&committer, git_reflog_entry_committer(entry)));
    entries.push_back({*git_reflog_entry_id_new(entry), Signature(committer), std::move(shown)});
  }
  if (!masked) return;
  while (git_reflog_entrycount(reflog.get()) > 0)
    check(git_reflog_drop(reflog.get(), 0, 0));
  for (const Entry& entry : entries)
    check(git_reflog_append(reflog.get(), &entry.id, entry.committer.get(), entry.message.c_str()));
  check(git_reflog_write(reflog.get()));
}

// libgit2 notes "clone: from <url>" in each reflog the clone starts, the URL
// as given; git writes it without the password, and the reflog is the
// person's to read. The configuration keeps the URL as given, as git's does.
void hide_passwords_in_reflogs(git_repository& repo) {
  std::vector<std::string> names = {"HEAD"};
  git_reference_iterator* raw = nullptr;
  check(git_reference_iterator_new(&raw, &repo));
  const ReferenceIterator references(raw);
  git_reference* reference = nullptr;
  int rc;
  while ((rc = git_reference_next(&reference, references.get())) == 0) {
    const Reference owned(reference);
    names.emplace_back(git_reference_name(owned.get()));
  }
  if (rc != GIT_ITEROVER) check(rc);
  for (const std::string& name : names)
    if (git_reference_has_log(&repo, name.c_str()) == 1) hide_passwords_in_reflog(repo, name);
}

void clone_network(const std::string& url, const fs::path& destination) {
  // A server that hangs up mid-request must fail the clone, not the process.
  const signals::SigpipeBlocked sigpipe;
  // The repository does not exist yet, so only the environment can choose
  // another ssh than the batch-mode fallback.
  RemoteSession session(is_ssh_remote(url) ? std::optional(ssh_command(nullptr)) : std::nullopt);
  if (is_http_remote(url)) session.count_http_payload();
  // The token goes by the URL as given: git_clone applies the rewriting
  // rules of the person's configuration when it makes the remote.
  if (std::optional<std::string> token = git_token())
    session.install_token_credentials(std::move(*token), url);
  git_clone_options options = GIT_CLONE_OPTIONS_INIT;
  options.checkout_opts.checkout_strategy = GIT_CHECKOUT_SAFE;
  options.fetch_opts.callbacks = session.callbacks();
  git_repository* raw = nullptr;
  if (const int rc = git_clone(&raw, url.c_str(), destination.c_str(), &options); rc < 0)
    throw session.error(rc);
  Repository repo(raw);
  hide_passwords_in_reflogs(*repo);
}

// A directory beside the destination that a clone is made in, and moved to
// the destination only when it is whole. A clone stopped part way (an error,
// Ctrl-C, a kill) leaves at most this directory, under a name no command takes
// for a repository; the destination is never a half-made checkout that the
// next `add` would adopt as finished.
class StagingDir {
public:
  explicit StagingDir(const fs::path& destination) : destination_(destination) {
    fs::path target = destination;
    if (!target.has_filename()) target = target.parent_path();
    const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::random_device random;
    constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0;; ++attempt) {
      std::string suffix;
      for (int i = 0; i < 6; ++i)
        suffix += letters[random() % letters.size()];
      fs::path candidate =
          parent / fmt::format(".{}.ovrin-clone-{}", target.filename().string(), suffix);
      // mkdir applies the umask, so the clone gets the mode a new directory would.
      if (::mkdir(candidate.c_str(), 0777) == 0) {
        path_ = std::move(candidate);
        return;
      }
      const int code = errno;
      if (code != EEXIST || attempt >= 100)
        throw Error(fmt::format("creating {}", candidate.string()), os_error(code));
    }
  }
  ~StagingDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;

  const fs::path& path() const { return path_; }

  // Moves the clone to the destination in one rename, which also replaces a
  // destination that is an empty directory (keeping that directory's mode).
  void publish() {
    struct stat existing {};
    if (::stat(destination_.c_str(), &existing) == 0 &&
        ::chmod(path_.c_str(), existing.st_mode & 07777) != 0) {
      const int code = errno;
      throw Error(fmt::format("setting the mode of {}", path_.string()), os_error(code));
    }
    if (::rename(path_.c_str(), destination_.c_str()) != 0) {
      const int code = errno;
      // Someone put something there since the check.
      if (code == ENOTEMPTY || code == EEXIST || code == ENOTDIR)
        throw Error(
            fmt::format("destination path '{}' already exists and is not an empty directory",
                        destination_.string()));
      throw Error(fmt::format("moving the clone into {}", destination_.string()), os_error(code));
    }
    path_.clear();
  }

private:
  fs::path destination_;
  fs::path path_;
};

} // namespace

void clone_repo(std::string url, fs::path destination,
                const std::function<void(const fs::path&)>& before_publish) {
  run_git_operation([&] {
    require_empty_destination(destination);
    StagingDir staging(destination);
    if (const std::optional<std::string> path = normalize_remote_url(url))
      clone_local(*path, staging.path());
    else
      clone_network(url, staging.path());
    if (before_publish) before_publish(staging.path());
    staging.publish();
  });
}

void copy_dir_tree(const fs::path& source, const fs::path& destination) {
  files::make_directories(destination);
  const auto reading = [&] { return fmt::format("reading {}", source.string()); };
  std::error_code list_error;
  fs::directory_iterator entries(source, list_error);
  for (; !list_error && entries != fs::directory_iterator(); entries.increment(list_error)) {
    const fs::path from = entries->path();
    const fs::path to = destination / from.filename();
    // symlink_status: a symbolic link to a directory is an entry like any
    // other, never a directory to descend into.
    std::error_code ec;
    const fs::file_status status = entries->symlink_status(ec);
    if (ec) throw fs_error(ec);
    if (fs::is_directory(status)) {
      copy_dir_tree(from, to);
      continue;
    }
    std::error_code absent;
    if (fs::exists(fs::symlink_status(to, absent))) continue;
    if (fs::create_hard_link(from, to, ec); !ec) continue;
    // Another file system, or one without hard links: a copy will do.
    ec.clear();
    if (fs::is_symlink(status)) {
      fs::copy_symlink(from, to, ec);
    } else if (fs::copy_file(from, to, ec); !ec) {
      fs::permissions(to, status.permissions(), ec);
    }
    if (ec) throw Error(fmt::format("copying {}", from.string()), fs_error(ec));
  }
  if (list_error) throw Error(reading(), fs_error(list_error));
}

std::optional<std::string> source_head_branch(fs::path checkout, std::string source) {
  std::optional<std::string> branch = remote_default_branch(std::move(checkout), std::move(source));
  // What a source names is taken only when it could name a branch here.
  if (branch && !is_valid_branch_name(*branch)) return std::nullopt;
  return branch;
}

} // namespace ovrin::git
