#pragma once
// The one error type of ovrin: a message plus the chain of context messages the
// layers above added on the way up. The top level prints the whole chain on one
// line ("error: outer: inner: root cause").
//
// A failure also has a kind, and may carry a payload of facts about it (for a
// lost compare-and-swap, the reference and its value now). Both belong to the
// root cause: wrapping adds messages and keeps them, so a caller several
// layers up still decides by `kind()` rather than by the wording or by a
// derived type that a rethrow would slice off.

#include <any>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace ovrin {

// What went wrong, as far as a caller might act on it. Most failures are
// `other`; the rest name a case some caller treats differently.
enum class ErrorKind {
  other,
  // A reference moved between being read and being updated.
  stale_ref,
  // A deadline passed before the work was done.
  timeout,
  // A stop was requested and the work was abandoned.
  cancelled,
  // Credentials were refused or missing.
  authentication,
  // The configuration (or the environment it names) cannot work as given.
  misconfigured,
  // What was asked for does not exist (a file, a repository, a run).
  not_found,
};

// "stale ref", "timeout", ... for logs.
std::string_view error_kind_name(ErrorKind kind);

// The kind an errno value stands for: ENOENT is not_found, ETIMEDOUT timeout,
// ECANCELED cancelled, anything else (0 included) other.
ErrorKind error_kind_of_os_code(int os_code);

class Error : public std::exception {
public:
  // A root error. `os_code` is the errno behind it, 0 when there is none, so a
  // caller can tell "not found" apart without parsing text; the kind follows
  // from it (`error_kind_of_os_code`).
  explicit Error(std::string message, int os_code = 0);

  // A root error of a given kind, with an optional payload that callers read
  // back with `payload<T>()`.
  Error(ErrorKind kind, std::string message, std::any payload = {});

  // `cause` wrapped under a new outermost context message; its kind, payload
  // and os_code are kept.
  Error(std::string context, Error cause);

  // The outermost message.
  const std::string& message() const { return chain_.front(); }
  // Outermost first, root cause last.
  const std::vector<std::string>& chain() const { return chain_; }
  // The chain joined with ": ".
  std::string render() const;
  int os_code() const { return os_code_; }
  ErrorKind kind() const { return kind_; }

  // The payload when it holds a T, else null.
  template <class T> const T* payload() const {
    return payload_ ? std::any_cast<T>(payload_.get()) : nullptr;
  }

  const char* what() const noexcept override { return rendered_.c_str(); }

private:
  std::vector<std::string> chain_;
  int os_code_ = 0;
  ErrorKind kind_ = ErrorKind::other;
  // Shared, so copying an Error (as throwing may) never copies the payload.
  std::shared_ptr<const std::any> payload_;
  std::string rendered_;
};

// An error made from an errno value: the operating system's own wording.
Error os_error(int err);

// What a caught failure says, for a step that logs failures instead of
// passing them on: an Error's whole chain ("{:#}"), the what() of another
// exception, else "an unknown failure".
std::string describe_failure(const std::exception_ptr& failure);

namespace detail {
template <class Ctx> std::string context_text(Ctx&& ctx) {
  if constexpr (std::is_invocable_v<Ctx>) {
    return std::string(ctx());
  } else {
    return std::string(std::forward<Ctx>(ctx));
  }
}
} // namespace detail

// Runs `fn`; an Error it throws gets `ctx` as its new outermost message, and
// keeps its kind and payload. `ctx` is a text, or a callable returning one,
// which is only called on failure, so formatting costs nothing on the good
// path.
template <class Ctx, class Fn> decltype(auto) with_context(Ctx&& ctx, Fn&& fn) {
  try {
    return std::forward<Fn>(fn)();
  } catch (Error& e) {
    throw Error(detail::context_text(std::forward<Ctx>(ctx)), std::move(e));
  }
}

} // namespace ovrin
