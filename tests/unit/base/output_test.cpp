#include "base/output.hpp"
#include "support/known_secrets.hpp"

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ovrin::out {
namespace {

using testing::KnownSecrets;

// What `print` wrote to standard output while `print_all` ran, then
// flushed: standard output is a file for that long.
std::string printed_while(const std::function<void()>& print_all) {
  std::fflush(stdout);
  char name[] = "/tmp/ovrin-output-XXXXXX";
  const int file = ::mkstemp(name);
  ::unlink(name);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(file, STDOUT_FILENO);
  print_all();
  flush();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::string written(static_cast<std::size_t>(::lseek(file, 0, SEEK_END)), '\0');
  if (::pread(file, written.data(), written.size(), 0) < 0) written.clear();
  ::close(file);
  return written;
}

std::string printed(const std::vector<std::string>& pieces) {
  return printed_while([&] {
    for (const std::string& piece : pieces)
      print(piece);
  });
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
      // A piece that ends inside a line after whole ones: the whole lines go
      // out, the line it ends inside waits for its end.
      {{"first\npartial ghp_0123", "456789abcdef\n"}, "first\npartial [masked GH_TOKEN]\n"},
      {{"a\nb\nc ghp_0123456", "789abc", "def d\ne\n"}, "a\nb\nc [masked GH_TOKEN] d\ne\n"},
      // A value that holds a line feed, printed in one piece.
      {{"pw: pa\"ss\\wo/rd\n42 end\n"}, "pw: [masked DB_PASSWORD] end\n"},
      {{long_lines}, long_lines},
      {{long_lines + "ghp_0123456789abcdef\n"}, long_lines + "[masked GH_TOKEN]\n"},
      {{"held ", long_lines}, "held " + long_lines},
  };
  for (const Case& c : cases)
    EXPECT_EQ(printed(c.pieces), c.written) << c.pieces.front().substr(0, 40);
}

// A whole line printed with nothing held before it is written without
// passing through the buffer: masked there all the same, whatever form the
// value takes in it and wherever it stands.
TEST(Output, AWholeLinePrintedWithNothingHeldIsMaskedAsThroughTheBuffer) {
  const KnownSecrets scope({{"GH_TOKEN", "ghp_0123456789abcdef"},
                            {"DB_PASSWORD", "pa\"ss\\wo/rd\n42"},
                            {"SPACED_PASS", "  spaced secret  "}});
  struct Case {
    std::vector<std::string> pieces;
    std::string written;
  };
  const Case cases[] = {
      {{"ghp_0123456789abcdef\n"}, "[masked GH_TOKEN]\n"},
      {{"at the end ghp_0123456789abcdef\n"}, "at the end [masked GH_TOKEN]\n"},
      // As a JSON string holds it, '/' escaped or not.
      {{"{\"pw\":\"pa\\\"ss\\\\wo\\/rd\\n42\"}\n"}, "{\"pw\":\"[masked DB_PASSWORD]\"}\n"},
      {{"{\"pw\":\"pa\\\"ss\\\\wo/rd\\n42\"}\n"}, "{\"pw\":\"[masked DB_PASSWORD]\"}\n"},
      {{"trimmed: spaced secret.\n"}, "trimmed: [masked SPACED_PASS].\n"},
      // A whole line after a held piece, the value across the two or in the
      // line alone.
      {{"a ghp_0123456789", "abcdef b\n"}, "a [masked GH_TOKEN] b\n"},
      {{"held ", "ghp_0123456789abcdef\n"}, "held [masked GH_TOKEN]\n"},
      {{"plain\n", "ghp_0123456789abcdef\n", "plain\n"}, "plain\n[masked GH_TOKEN]\nplain\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(printed(c.pieces), c.written) << c.pieces.front();
}

// Log events and printed lines share the writer: whole lines printed from
// two threads at once come out whole, each masked, none torn by another.
TEST(Output, WholeLinesPrintedFromTwoThreadsAreEachMasked) {
  const KnownSecrets scope(std::vector<secrets::Secret>{{"GH_TOKEN", "ghp_0123456789abcdef"}});
  const std::string with_value = "token ghp_0123456789abcdef\n";
  const std::string plain = "a line without one\n";
  const std::string written = printed_while([&] {
    const auto print_lines = [](const std::string& line) {
      for (int i = 0; i < 2000; ++i)
        print(line);
    };
    std::thread other(print_lines, plain);
    print_lines(with_value);
    other.join();
  });
  std::size_t masked = 0, plain_lines = 0;
  for (std::size_t at = 0; at < written.size();) {
    const std::size_t end = written.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = written.substr(at, end + 1 - at);
    if (line == "token [masked GH_TOKEN]\n") {
      ++masked;
    } else {
      ASSERT_EQ(line, plain);
      ++plain_lines;
    }
    at = end + 1;
  }
  EXPECT_EQ(masked, 2000u);
  EXPECT_EQ(plain_lines, 2000u);
}

TEST(Output, WithNoValueKnownEveryByteIsWrittenAsPrinted) {
  const KnownSecrets scope({});
  const std::vector<std::string> pieces = {"ghp_0123456789abcdef\n", "a", "b\n", "\n", "c"};
  EXPECT_EQ(printed(pieces), "ghp_0123456789abcdef\nab\n\nc");
}

} // namespace
} // namespace ovrin::out
