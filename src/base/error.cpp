/*
 * Builds Error values and their text. Each constructor fills the message chain and renders it at
 * once, so `what()` can hand out a stored string without allocating; wrapping carries the cause's
 * kind, code and payload into the new Error.
 */
#include "base/error.hpp"

#include <cerrno>
#include <cstring>

namespace ovrin {

namespace {
std::string join_chain(const std::vector<std::string>& chain) {
  std::string out;
  for (const auto& part : chain) {
    // An empty first message leaves no separator: "" and "a" give "a".
    if (!out.empty()) out += ": ";
    out += part;
  }
  return out;
}
} // namespace

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
  case ErrorKind::other:
    return "other";
  case ErrorKind::stale_ref:
    return "stale ref";
  case ErrorKind::timeout:
    return "timeout";
  case ErrorKind::cancelled:
    return "cancelled";
  case ErrorKind::authentication:
    return "authentication";
  case ErrorKind::misconfigured:
    return "misconfigured";
  case ErrorKind::not_found:
    return "not found";
  }
  return "other";
}

ErrorKind error_kind_of_os_code(int os_code) {
  switch (os_code) {
  case ENOENT:
    return ErrorKind::not_found;
  case ETIMEDOUT:
    return ErrorKind::timeout;
  case ECANCELED:
    return ErrorKind::cancelled;
  // EACCES lands here as well: a refused file permission is not `authentication`.
  default:
    return ErrorKind::other;
  }
}

Error::Error(std::string message, int os_code)
    : os_code_(os_code), kind_(error_kind_of_os_code(os_code)) {
  chain_.push_back(std::move(message));
  rendered_ = join_chain(chain_);
}

// `os_code_` stays 0 here, even for `not_found`, so callers should test the kind.
Error::Error(ErrorKind kind, std::string message, std::any payload) : kind_(kind) {
  if (payload.has_value()) payload_ = std::make_shared<const std::any>(std::move(payload));
  chain_.push_back(std::move(message));
  rendered_ = join_chain(chain_);
}

// `cause` is taken by value and emptied into the new Error. Wrapping "b: c" under "a" renders "a:
// b: c".
Error::Error(std::string context, Error cause)
    : os_code_(cause.os_code_), kind_(cause.kind_), payload_(std::move(cause.payload_)) {
  chain_.reserve(cause.chain_.size() + 1);
  chain_.push_back(std::move(context));
  for (auto& part : cause.chain_)
    chain_.push_back(std::move(part));
  rendered_ = join_chain(chain_);
}

std::string Error::render() const {
  return rendered_;
}

Error os_error(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  // The Error copies the text into its own string while `buf` still exists.
  return Error(text, err);
}

// `failure` must hold an exception, since rethrowing a null pointer is undefined.
std::string describe_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    return e.render();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unknown failure";
  }
}

} // namespace ovrin
