#include "base/error.hpp"

#include <gtest/gtest.h>

namespace ovrin {
namespace {

TEST(Error, ChainRendersOnOneLineOutermostFirst) {
  const Error root = os_error(ENOENT);
  const Error wrapped("parsing /h/repos.toml", Error("reading /h/x", root));
  EXPECT_EQ(wrapped.render(), "parsing /h/repos.toml: reading /h/x: No such file or directory");
  EXPECT_EQ(wrapped.message(), "parsing /h/repos.toml");
  EXPECT_EQ(wrapped.chain().size(), 3u);
  EXPECT_EQ(wrapped.os_code(), ENOENT);
  EXPECT_STREQ(wrapped.what(), wrapped.render().c_str());
}

TEST(Error, WithContextFormatsOnlyOnFailure) {
  int formatted = 0;
  const auto context = [&] {
    ++formatted;
    return std::string("creating /x");
  };
  EXPECT_EQ(with_context(context, [] { return 7; }), 7);
  EXPECT_EQ(formatted, 0);
  try {
    with_context(context, []() -> int { throw Error("Permission denied", EACCES); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "creating /x: Permission denied");
    EXPECT_EQ(e.os_code(), EACCES);
  }
  EXPECT_EQ(formatted, 1);
}

} // namespace
} // namespace ovrin
