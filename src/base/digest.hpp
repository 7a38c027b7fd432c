#pragma once
// Digests of a text, for what a run must find again byte for byte: the
// guard's hook carries the digest of the rules it may run, and refuses to
// run anything else.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ovrin::digest {

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The SHA-1 of `bytes`, as git sums its index file.
std::array<unsigned char, 20> sha1(std::string_view bytes);

// The BLAKE2b (64-byte digest, no key) of `bytes` as 128 lower-case
// hexadecimal digits, as Python's `hashlib.blake2b(bytes).hexdigest()`.
// The hook checks its rules with it at every tool call, where it costs a
// third of what SHA-256 does in Python's own implementations.
std::string blake2b_hex(std::string_view bytes);

// The SHA-256 of the regular file at `path` (links followed), read in
// pieces; nothing when it cannot be read or holds more than `max_bytes`.
std::optional<std::string> sha256_hex_of_file(const std::filesystem::path& path,
                                              std::uint64_t max_bytes);

} // namespace ovrin::digest
