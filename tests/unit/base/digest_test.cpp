// The digests the guard's hook compares must be SHA-256 as Python computes it.

#include "base/digest.hpp"
#include "support/temp_dir.hpp"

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
