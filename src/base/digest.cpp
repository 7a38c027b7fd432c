/*
 * Computes SHA-1, SHA-256 and BLAKE2b sums of bytes in memory, and SHA-256 of a file. The SHA sums
 * go through OpenSSL's EVP calls, while BLAKE2b is worked out here, block by block, in an
 * eight-word state local to the call. The results given as text share one hex formatter; SHA-1 is
 * returned as raw bytes. A failed SHA sum of bytes in memory throws an Error, whereas the file
 * variant turns an Error into an empty result.
 */
#include "base/digest.hpp"

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <openssl/evp.h>
#include <sys/stat.h>

namespace ovrin::digest {

namespace {

template <std::size_t N> std::string hex_of(const std::array<unsigned char, N>& sum) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(sum.size() * 2);
  for (const unsigned char byte : sum) {
    // High half first, so 0xa3 gives "a3" and 0x0f keeps its leading zero: two digits for each
    // byte.
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0x0f];
  }
  return hex;
}

// BLAKE2b as RFC 7693 gives it.
constexpr std::array<std::uint64_t, 8> kBlake2bIv = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};
// One row for each of the 12 rounds. A row is a permutation of 0 to 15, so a round uses each
// message word once; the last two rows repeat the first two.
constexpr std::uint8_t kBlake2bSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3}};
constexpr std::size_t kBlake2bBlock = 128;

// `n` must lie in 1 to 63: with 0 the left shift would be by 64, which is undefined for a 64-bit
// value.
std::uint64_t rotate_right(std::uint64_t x, int n) {
  return (x >> n) | (x << (64 - n));
}

void blake2b_mix(std::array<std::uint64_t, 16>& v, int a, int b, int c, int d, std::uint64_t x,
                 std::uint64_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotate_right(v[d] ^ v[a], 32);
  v[c] = v[c] + v[d];
  v[b] = rotate_right(v[b] ^ v[c], 24);
  v[a] = v[a] + v[b] + y;
  v[d] = rotate_right(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotate_right(v[b] ^ v[c], 63);
}

// One block into the state; `counted` is the number of bytes taken so far,
// this block's included.
void blake2b_compress(std::array<std::uint64_t, 8>& h, const unsigned char* block,
                      std::uint64_t counted, bool last) {
  std::array<std::uint64_t, 16> m{};
  // Shifts join the bytes lowest first, whatever the host's byte order: 01 02 and six zeros give
  // 0x0201.
  for (std::size_t i = 0; i < m.size(); ++i)
    for (std::size_t j = 0; j < 8; ++j)
      m[i] |= static_cast<std::uint64_t>(block[i * 8 + j]) << (8 * j);
  std::array<std::uint64_t, 16> v{};
  for (std::size_t i = 0; i < 8; ++i) {
    v[i] = h[i];
    v[i + 8] = kBlake2bIv[i];
  }
  v[12] ^= counted; // the counter's high word stays 0 below 2^64 bytes
  // Sets the final block apart from the others, so a message must pass `last` as true once, on its
  // last block.
  if (last) v[14] = ~v[14];
  for (const auto& s : kBlake2bSigma) {
    // The four columns of the 4x4 state are mixed first, then its four diagonals, which carry a
    // change in one column into the others.
    blake2b_mix(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    blake2b_mix(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    blake2b_mix(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    blake2b_mix(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    blake2b_mix(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    blake2b_mix(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    blake2b_mix(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    blake2b_mix(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (std::size_t i = 0; i < 8; ++i)
    h[i] ^= v[i] ^ v[i + 8];
}

// SHA-1 and SHA-256 come from OpenSSL, which uses the processor's SHA
// instructions where it has them: several times the speed of a portable
// implementation, and the tripwire hashes every program a run starts after
// each turn. None of them fails for input in memory.
using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

DigestContext digest_context(const EVP_MD* kind) {
  DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), kind, nullptr) != 1)
    throw Error("the digest could not be set up");
  return context;
}

// `N` must be the digest length of `kind`: EVP_Digest writes that many bytes into `sum` and is
// given no size to stop at.
template <std::size_t N>
std::array<unsigned char, N> digest_of(const EVP_MD* kind, std::string_view bytes) {
  std::array<unsigned char, N> sum{};
  if (EVP_Digest(bytes.data(), bytes.size(), sum.data(), nullptr, kind, nullptr) != 1)
    throw Error("the digest could not be set up");
  return sum;
}

} // namespace

std::string sha256_hex(std::string_view bytes) {
  return hex_of(digest_of<32>(EVP_sha256(), bytes));
}

std::array<unsigned char, 20> sha1(std::string_view bytes) {
  return digest_of<20>(EVP_sha1(), bytes);
}

std::string blake2b_hex(std::string_view bytes) {
  std::array<std::uint64_t, 8> h = kBlake2bIv;
  h[0] ^= 0x01010000ULL ^ 64; // depth 1, fanout 1, no key, 64 bytes out
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t taken = 0;
  // Every block but the last, which is compressed as the last even when full.
  for (; bytes.size() - taken > kBlake2bBlock; taken += kBlake2bBlock)
    blake2b_compress(h, data + taken, taken + kBlake2bBlock, false);
  std::array<unsigned char, kBlake2bBlock> last{};
  // For 129 bytes the loop takes one block and a single byte lands here, zeros behind it; the
  // count passed on is 129, not the padded 256. Empty input skips the copy, as `data` may then be
  // null, and compresses one zero block with count 0.
  if (bytes.size() > taken) std::memcpy(last.data(), data + taken, bytes.size() - taken);
  blake2b_compress(h, last.data(), bytes.size(), true);
  std::array<unsigned char, 64> sum{};
  for (std::size_t i = 0; i < sum.size(); ++i)
    sum[i] = static_cast<unsigned char>(h[i / 8] >> (8 * (i % 8)));
  return hex_of(sum);
}

std::optional<std::string> sha256_hex_of_file(const std::filesystem::path& path,
                                              std::uint64_t max_bytes) {
  struct stat st {};
  try {
    const fd::UniqueFd file = files::open_for_reading(path);
    // Refuses a file already too large before reading any of it.
    if (::fstat(file.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes)
      return std::nullopt;
    const DigestContext context = digest_context(EVP_sha256());
    std::uint64_t read = 0;
    files::read_in_pieces(file.get(), [&](std::string_view piece) {
      // The file may grow after fstat, so the bytes are counted again; past the limit they are
      // counted but no longer hashed, and the sum is dropped below.
      read += piece.size();
      if (read <= max_bytes) (void)EVP_DigestUpdate(context.get(), piece.data(), piece.size());
    });
    std::array<unsigned char, 32> sum{};
    (void)EVP_DigestFinal_ex(context.get(), sum.data(), nullptr);
    if (read > max_bytes) return std::nullopt;
    return hex_of(sum);
  } catch (const Error&) {
    // A failed digest set-up ends here too, so a caller cannot tell it from a file over the limit.
    return std::nullopt;
  }
}

} // namespace ovrin::digest
