#include "git/libgit.hpp"

#include "base/env.hpp"
#include "base/text.hpp"
#include "git/network/deferred_network_start.hpp"
#include "git/network/network_failure.hpp"
#include "git/network/network_stream.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <mutex>
#include <stdexcept>

namespace ovrin::git {

namespace {

void start_libgit2() {
  init_libgit2_without_network_setup();
  // `git sparse-checkout` and `git worktree` leave `extensions.worktreeConfig`
  // behind; without this a repository carrying it does not open at all.
  const char* extensions[] = {"worktreeconfig"};
  git_libgit2_opts(GIT_OPT_SET_EXTENSIONS, extensions, static_cast<size_t>(1));
  git_libgit2_opts(GIT_OPT_SET_USER_AGENT, "ovrin/" OVRIN_VERSION);
  // Connect and idle timeouts, and a stop request, for every connection.
  use_watched_network_streams();
}

void use_certificate_locations_of_environment() {
  ensure_libgit2();
  // libgit2 links mbedTLS, which knows no system trust store of its own:
  // honour the variables OpenSSL-based tools read, so a private CA works too.
  const char* cert_file = env::non_empty("SSL_CERT_FILE");
  const char* cert_dir = env::non_empty("SSL_CERT_DIR");
  if (cert_file != nullptr || cert_dir != nullptr) {
    // A missing file or directory is not fatal here: the first HTTPS
    // connection reports the certificate problem where it matters.
    if (git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, cert_file, cert_dir) < 0)
      git_error_clear();
  }
}

} // namespace

void ensure_libgit2() {
  static std::once_flag once;
  std::call_once(once, start_libgit2);
}

void ensure_certificate_locations() {
  // Parsing a certificate directory reads every certificate in it, which
  // would be most of the start-up of a command that never leaves the
  // machine: it is done once, before the first connection.
  static std::once_flag once;
  std::call_once(once, use_certificate_locations_of_environment);
}

Error last_git_error(int code) {
  const git_error* last = git_error_last();
  if (last != nullptr && last->message != nullptr && *last->message != '\0') {
    // libgit2 quotes the URL it was given, a password in it included.
    std::string message = text::hide_url_passwords(text::decode_lossy(last->message));
    // libgit2's wording of an unresolvable host and of an HTTP 5xx holds no
    // phrase a retry looks for; the cause says it in the usual words.
    if (std::optional<std::string> cause = network_cause_for_libgit2_message(message))
      return Error(std::move(message), Error(std::move(*cause)));
    return Error(std::move(message));
  }
  return Error(fmt::format("libgit2 error {}", code));
}

namespace {
constexpr std::string_view git_task_panicked = "a git task panicked";
} // namespace

Commit lookup_commit(git_repository& repo, const git_oid& id) {
  git_commit* raw = nullptr;
  check(git_commit_lookup(&raw, &repo, &id));
  return Commit(raw);
}

Tree commit_tree(git_repository& repo, const git_oid& commit_id) {
  const Commit commit = lookup_commit(repo, commit_id);
  git_tree* raw = nullptr;
  check(git_commit_tree(&raw, commit.get()));
  return Tree(raw);
}

bool is_git_task_panic(const Error& error) {
  return error.message() == git_task_panicked;
}

namespace detail {

void throw_unforeseen_failure(std::exception_ptr failure) {
  std::string cause;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    cause = text::decode_lossy(e.what());
  } catch (...) {
    cause = "a non-standard exception was thrown";
  }
  throw Error(std::string(git_task_panicked), Error(std::move(cause)));
}

} // namespace detail

} // namespace ovrin::git

#if defined(__SANITIZE_ADDRESS__)
// libgit2 1.5.1 drops pcre2's match data whenever a regular expression does
// not match. Opening a repository of format version 1 (which `git
// sparse-checkout`, worktree configuration and partial clones leave) matches
// every configuration entry against "^extensions\.", so each such open leaks
// there. It is libgit2's leak, not ours; keep it out of sanitizer runs so our
// own leaks stay visible. pcre2 is linked into the program, so its
// allocations are known by its functions' names (ovrin calls none of them).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:pcre2_\n";
}
#endif
