#pragma once
// SHA-256 of a text, for what a run must find again byte for byte: the
// guard's hook carries the digest of the rules it may run, and refuses to
// run anything else.

#include <string>
#include <string_view>

namespace ovrin::digest {

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

} // namespace ovrin::digest
