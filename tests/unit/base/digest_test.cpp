// The digests the guard's hook compares must be the ones Python computes.

#include "base/digest.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>

namespace ovrin::digest {
namespace {

TEST(Sha256Hex, MatchesTheStandardVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string("a\0b", 3)),
            "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138");
}

// git sums its index file with SHA-1: the standard vectors, and a long
// input fed as one piece.
TEST(Sha1, MatchesTheStandardVectors) {
  const auto hex = [](const std::array<unsigned char, 20>& sum) {
    std::string text;
    for (const unsigned char byte : sum)
      text += fmt::format("{:02x}", byte);
    return text;
  };
  EXPECT_EQ(hex(sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(hex(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex(sha1(std::string(1000000, 'a'))), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

// The standard vectors, and inputs on either side of a block's end, where
// the last block is compressed as the last whether it is full or not.
TEST(Blake2bHex, MatchesPythonsHashlib) {
  std::string long_input;
  for (int i = 0; i < 800; ++i)
    for (int c = 0; c < 256; ++c)
      long_input += static_cast<char>(c);
  const std::pair<std::string, std::string> cases[] = {
      {"", "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
           "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce"},
      {"abc", "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
              "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923"},
      {std::string(128, 'x'), "082b91ea2e15d1556d2ceefdd5af5d64d31b4e01aff1959724578876293825b2"
                              "36ee8079173a0a38160d7d6685d6bca0bfb62c177b3599b8727d9173e2115b91"},
      {std::string(129, 'x'), "362a53bbe2ec08097b2f358a41d0e153aeed4c132af928400872413650e7bf22"
                              "f9ae428ff73770170bbd95f935e5dd1953c17de8c7264c72d1f99303bf22dfaa"},
      {long_input, "93288b7dfb0a33a4f6e53026df98e7d7b3fb02e52311f8a409d209d83ea13ede"
                   "187581516ca6a79282f44200271aa965c9e0cc2cd7689722b8c89f82770dfc0c"},
  };
  for (const auto& [bytes, digest] : cases)
    EXPECT_EQ(blake2b_hex(bytes), digest) << bytes.size() << " bytes";
}

TEST(Sha256Hex, OfAFileIsOfItsBytesUpToALimit) {
  const testing::TempDir dir;
  const std::string bytes(200000, 'x');
  testing::write_text(dir / "f", bytes);
  EXPECT_EQ(sha256_hex_of_file(dir / "f", bytes.size()), sha256_hex(bytes));
  EXPECT_EQ(sha256_hex_of_file(dir / "f", bytes.size() - 1), std::nullopt);
  EXPECT_EQ(sha256_hex_of_file(dir / "missing", 10), std::nullopt);
  EXPECT_EQ(sha256_hex_of_file(dir.path(), 10), std::nullopt);
}

} // namespace
} // namespace ovrin::digest
