#include "base/error.hpp"

#include <cstring>

namespace ovrin {

namespace {
std::string join_chain(const std::vector<std::string>& chain) {
  std::string out;
  for (const auto& part : chain) {
    if (!out.empty()) out += ": ";
    out += part;
  }
  return out;
}
} // namespace

Error::Error(std::string message, int os_code) : os_code_(os_code) {
  chain_.push_back(std::move(message));
  rendered_ = join_chain(chain_);
}

Error::Error(std::string context, Error cause) : os_code_(cause.os_code_) {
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
  return Error(text, err);
}

} // namespace ovrin
