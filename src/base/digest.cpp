#include "base/digest.hpp"

#include <array>
#include <mbedtls/sha256.h>

namespace ovrin::digest {

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, 32> sum{};
  // The one-shot form cannot fail for input in memory.
  (void)mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                           sum.data(), 0);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(sum.size() * 2);
  for (const unsigned char byte : sum) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0x0f];
  }
  return hex;
}

} // namespace ovrin::digest
