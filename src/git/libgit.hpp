#pragma once
// The ground every git operation stands on: starting libgit2 once, owning its
// objects, turning its errors into ovrin::Error, and running one git
// operation. A git operation is a plain blocking call on the calling thread:
// it owns its arguments, works on the handle of the step that opened the
// repository (or opens it itself and drops it before returning), and never
// shares a libgit2 handle with another thread.

#include "base/error.hpp"

#include <cstdint>
#include <exception>
#include <git2.h>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace ovrin::git {

// Starts libgit2 once per process with the options every repository needs
// (the `worktreeConfig` extension and ovrin's user agent). Every entry point
// that touches libgit2 calls this first; later calls cost one atomic load.
void ensure_libgit2();

// Gives libgit2 the certificate locations of SSL_CERT_FILE and SSL_CERT_DIR
// when set, once per process. Every connection to a remote calls this first.
void ensure_certificate_locations();

// Frees a libgit2 object with its own `git_*_free` function.
template <auto Free> struct FreeWith {
  template <class T> void operator()(T* object) const { Free(object); }
};

// Sole ownership of one libgit2 object.
template <class T, auto Free> using Owned = std::unique_ptr<T, FreeWith<Free>>;

using Repository = Owned<git_repository, git_repository_free>;
using Reference = Owned<git_reference, git_reference_free>;
using ReferenceIterator = Owned<git_reference_iterator, git_reference_iterator_free>;
using Object = Owned<git_object, git_object_free>;
using Tree = Owned<git_tree, git_tree_free>;
using Revwalk = Owned<git_revwalk, git_revwalk_free>;
using Config = Owned<git_config, git_config_free>;
using ConfigIterator = Owned<git_config_iterator, git_config_iterator_free>;
using Worktree = Owned<git_worktree, git_worktree_free>;
using Commit = Owned<git_commit, git_commit_free>;
using Blob = Owned<git_blob, git_blob_free>;
using Index = Owned<git_index, git_index_free>;
using StatusList = Owned<git_status_list, git_status_list_free>;
using Diff = Owned<git_diff, git_diff_free>;
using Odb = Owned<git_odb, git_odb_free>;
using Remote = Owned<git_remote, git_remote_free>;
using Signature = Owned<git_signature, git_signature_free>;
using Transaction = Owned<git_transaction, git_transaction_free>;

// A libgit2 value struct that is filled in by a call and released with a
// `git_*_dispose` function (git_buf, git_strarray).
template <class T, auto Dispose> class Disposed {
public:
  Disposed() = default;
  ~Disposed() { Dispose(&value_); }
  Disposed(const Disposed&) = delete;
  Disposed& operator=(const Disposed&) = delete;
  T* out() { return &value_; }
  const T& operator*() const { return value_; }
  const T* operator->() const { return &value_; }

private:
  T value_{};
};
using Buf = Disposed<git_buf, git_buf_dispose>;
using StrArray = Disposed<git_strarray, git_strarray_dispose>;

// libgit2's last error on this thread as an Error carrying libgit2's own words
// (decoded lossily, a password in a URL they quote masked), or "libgit2 error
// {code}" when it left none.
Error last_git_error(int code);

// Throws `last_git_error(code)` when a libgit2 call returned a negative code.
inline void check(int code) {
  if (code < 0) throw last_git_error(code);
}

// The kinds of entry git writes for a file of a work tree: a regular file,
// an executable one, a symbolic link.
inline bool is_file_kind(std::uint32_t mode) {
  return mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE ||
         mode == GIT_FILEMODE_LINK;
}

// The commit `id` names in `repo`, and the tree it records; libgit2's error
// when there is no such commit.
Commit lookup_commit(git_repository& repo, const git_oid& id);
Tree commit_tree(git_repository& repo, const git_oid& commit_id);

// Runs the body of a callback libgit2 calls, which must never throw: an
// exception becomes libgit2's last error of `error_class` (`unknown` for one
// that says nothing of itself), and the callback returns -1.
template <class Fn> int guard_callback(int error_class, const char* unknown, Fn&& fn) {
  try {
    return fn();
  } catch (const Error& e) {
    git_error_set_str(error_class, e.render().c_str());
  } catch (const std::exception& e) {
    git_error_set_str(error_class, e.what());
  } catch (...) {
    git_error_set_str(error_class, unknown);
  }
  return -1;
}

// Whether `error` is the one `run_git_operation` makes of an unforeseen
// exception, for a caller that words such a failure differently from the
// operation's own.
bool is_git_task_panic(const Error& error);

namespace detail {
// Rethrows the exception in flight (anything but an ovrin::Error: a bug or an
// exhausted resource, not a failure the operation foresaw) as the Error "a git
// task panicked" with its text as the cause.
[[noreturn]] void throw_unforeseen_failure(std::exception_ptr failure);
} // namespace detail

// Runs one git operation. An ovrin::Error (a stale reference among them) is
// the operation's own failure and passes unchanged, kind and payload included; any other
// exception becomes the Error "a git task panicked" with its text as cause.
template <class Fn> std::invoke_result_t<Fn&> run_git_operation(Fn&& work) {
  ensure_libgit2();
  try {
    return work();
  } catch (const Error&) {
    throw;
  } catch (...) {
    detail::throw_unforeseen_failure(std::current_exception());
  }
}

// Runs one git operation whose contract is to never fail: every failure, an
// unforeseen exception included, gives `neutral`.
template <class T, class Fn> T run_git_operation_or(T neutral, Fn&& work) {
  try {
    return run_git_operation(std::forward<Fn>(work));
  } catch (const Error&) {
    return neutral;
  }
}

} // namespace ovrin::git
