#pragma once
// The one error type of ovrin: a message plus the chain of context messages the
// layers above added on the way up. The top level prints the whole chain on one
// line ("error: outer: inner: root cause").

#include <exception>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace ovrin {

class Error : public std::exception {
public:
  // A root error. `os_code` is the errno behind it, 0 when there is none, so a
  // caller can tell "not found" apart without parsing text.
  explicit Error(std::string message, int os_code = 0);

  // `cause` wrapped under a new outermost context message.
  Error(std::string context, Error cause);

  // The outermost message.
  const std::string& message() const { return chain_.front(); }
  // Outermost first, root cause last.
  const std::vector<std::string>& chain() const { return chain_; }
  // The chain joined with ": ".
  std::string render() const;
  int os_code() const { return os_code_; }

  const char* what() const noexcept override { return rendered_.c_str(); }

private:
  std::vector<std::string> chain_;
  int os_code_ = 0;
  std::string rendered_;
};

// An error made from an errno value: the operating system's own wording.
Error os_error(int err);

namespace detail {
template <class Ctx> std::string context_text(Ctx&& ctx) {
  if constexpr (std::is_invocable_v<Ctx>) {
    return std::string(ctx());
  } else {
    return std::string(std::forward<Ctx>(ctx));
  }
}
} // namespace detail

// Runs `fn`; an Error it throws gets `ctx` as its new outermost message. `ctx`
// is a text, or a callable returning one, which is only called on failure, so
// formatting costs nothing on the good path.
template <class Ctx, class Fn> decltype(auto) with_context(Ctx&& ctx, Fn&& fn) {
  try {
    return std::forward<Fn>(fn)();
  } catch (Error& e) {
    throw Error(detail::context_text(std::forward<Ctx>(ctx)), std::move(e));
  }
}

} // namespace ovrin
