#include "base/output.hpp"
#include "support/known_secrets.hpp"

#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace ovrin::out {
namespace {

using testing::KnownSecrets;

// What `print` wrote to standard output for `pieces`, printed in turn and
// then flushed: standard output is a file for that long.
std::string printed(const std::vector<std::string>& pieces) {
  std::fflush(stdout);
  char name[] = "/tmp/ovrin-output-XXXXXX";
  const int file = ::mkstemp(name);
  ::unlink(name);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(file, STDOUT_FILENO);
  for (const std::string& piece : pieces)
    print(piece);
  flush();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::string written(static_cast<std::size_t>(::lseek(file, 0, SEEK_END)), '\0');
  if (::pread(file, written.data(), written.size(), 0) < 0) written.clear();
  ::close(file);
  return written;
}

TEST(Output, AKnownValueIsMaskedHoweverTheLinesThatHoldItArePrinted) {
  const KnownSecrets scope(
      {{"GH_TOKEN", "ghp_0123456789abcdef"}, {"DB_PASSWORD", "pa\"ss\\wo/rd\n42"}});
  const std::string long_lines = [] {
    std::string s;
    for (int i = 0; i < 3000; ++i)
      s += "a line of a long output, of some forty bytes\n";
    return s;
  }();
  struct Case {
    std::vector<std::string> pieces;
    std::string written;
  };
  const Case cases[] = {
      {{"one line\n"}, "one line\n"},
      {{"token ghp_0123456789abcdef here\n"}, "token [masked GH_TOKEN] here\n"},
      // Held while the line is not whole, then masked with its end.
      {{"partial ghp_0123", "456789abcdef\n"}, "partial [masked GH_TOKEN]\n"},
      {{"no end ", "yet ", "ghp_0123456789abcdef"}, "no end yet [masked GH_TOKEN]"},
      {{"first\nsecond ghp_0123456789abcdef\n"}, "first\nsecond [masked GH_TOKEN]\n"},
      // A value that holds a line feed, printed in one piece.
      {{"pw: pa\"ss\\wo/rd\n42 end\n"}, "pw: [masked DB_PASSWORD] end\n"},
      {{long_lines}, long_lines},
      {{long_lines + "ghp_0123456789abcdef\n"}, long_lines + "[masked GH_TOKEN]\n"},
      {{"held ", long_lines}, "held " + long_lines},
  };
  for (const Case& c : cases)
    EXPECT_EQ(printed(c.pieces), c.written) << c.pieces.front().substr(0, 40);
}

TEST(Output, WithNoValueKnownEveryByteIsWrittenAsPrinted) {
  const KnownSecrets scope({});
  const std::vector<std::string> pieces = {"ghp_0123456789abcdef\n", "a", "b\n", "\n", "c"};
  EXPECT_EQ(printed(pieces), "ghp_0123456789abcdef\nab\n\nc");
}

} // namespace
} // namespace ovrin::out
