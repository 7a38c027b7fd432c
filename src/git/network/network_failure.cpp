#include "git/network/network_failure.hpp"

#include "base/text.hpp"

#include <cstdint>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace ovrin::git {

namespace {

// Lower-cases every letter with ICU's simple case mapping, so a status line
// written in capitals ("HTTP 503") or with non-ASCII letters around it still
// matches the ASCII phrases.
std::string lower_case(std::string_view text) {
  const std::string decoded = text::decode_lossy(text);
  std::string lowered;
  lowered.reserve(decoded.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(decoded.data());
  const auto length = static_cast<std::int32_t>(decoded.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) c = 0xFFFD;
    const UChar32 lower = u_tolower(c);
    char buffer[U8_MAX_LENGTH];
    std::int32_t n = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<std::uint8_t*>(buffer), n, U8_MAX_LENGTH, lower, error);
    if (!error) lowered.append(buffer, static_cast<std::size_t>(n));
  }
  return lowered;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

} // namespace

bool is_network_failure(std::string_view text) {
  const std::string lowered = lower_case(text);
  for (std::string_view phrase : network_failure_phrases)
    if (lowered.find(phrase) != std::string::npos) return true;
  return false;
}

std::optional<std::string> network_cause_for_libgit2_message(std::string_view message) {
  constexpr std::string_view unresolved = "failed to resolve address for ";
  constexpr std::string_view status = "unexpected http status code: ";
  constexpr std::string_view sending = "error sending data: ";
  if (starts_with(message, unresolved)) {
    std::string_view host = message.substr(unresolved.size());
    host = host.substr(0, host.find(':'));
    return "could not resolve host " + std::string(host);
  }
  // The git program calls this same event, the server hanging up on a
  // request it was still receiving, "the remote end hung up unexpectedly",
  // and that is retried: a dropped connection usually is not there the next
  // time. A server that hangs up on purpose (a size limit) costs three more
  // attempts and then gives the same error.
  if (starts_with(message, sending) &&
      text::to_lower_ascii(message.substr(sending.size())).find("broken pipe") != std::string::npos)
    return std::string("the remote end hung up unexpectedly");
  if (starts_with(message, status)) {
    std::string_view code = message.substr(status.size());
    std::size_t digits = 0;
    while (digits < code.size() && code[digits] >= '0' && code[digits] <= '9')
      ++digits;
    if (digits > 0) return "http " + std::string(code.substr(0, digits));
  }
  return std::nullopt;
}

} // namespace ovrin::git
