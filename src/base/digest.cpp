#include "base/digest.hpp"

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"

#include <array>
#include <mbedtls/sha256.h>
#include <sys/stat.h>

namespace ovrin::digest {

namespace {

std::string hex_of(const std::array<unsigned char, 32>& sum) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(sum.size() * 2);
  for (const unsigned char byte : sum) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0x0f];
  }
  return hex;
}

} // namespace

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, 32> sum{};
  // The one-shot form cannot fail for input in memory.
  (void)mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                           sum.data(), 0);
  return hex_of(sum);
}

std::optional<std::string> sha256_hex_of_file(const std::filesystem::path& path,
                                              std::uint64_t max_bytes) {
  struct stat st {};
  try {
    const fd::UniqueFd file = files::open_for_reading(path);
    if (::fstat(file.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes)
      return std::nullopt;
    mbedtls_sha256_context context;
    mbedtls_sha256_init(&context);
    (void)mbedtls_sha256_starts_ret(&context, 0);
    std::uint64_t read = 0;
    files::read_in_pieces(file.get(), [&](std::string_view piece) {
      read += piece.size();
      if (read <= max_bytes)
        (void)mbedtls_sha256_update_ret(
            &context, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
    });
    std::array<unsigned char, 32> sum{};
    (void)mbedtls_sha256_finish_ret(&context, sum.data());
    mbedtls_sha256_free(&context);
    if (read > max_bytes) return std::nullopt;
    return hex_of(sum);
  } catch (const Error&) {
    return std::nullopt;
  }
}

} // namespace ovrin::digest
