/*
 * Checks how errors behave as they pass up through layers of context: the text grows by one part
 * per layer, while the system code, kind and payload of the root stay readable from the outermost
 * error.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace ovrin {
namespace {

TEST(Error, ChainRendersOnOneLineOutermostFirst) {
  const Error root = os_error(ENOENT);
  const Error wrapped("parsing /h/repos.toml", Error("reading /h/x", root));
  EXPECT_EQ(wrapped.render(), "parsing /h/repos.toml: reading /h/x: No such file or directory");
  EXPECT_EQ(wrapped.message(), "parsing /h/repos.toml");
  // Three links: the two messages and the system error at the root. `message` gives the outermost
  // alone, while `what` gives the whole chain.
  EXPECT_EQ(wrapped.chain().size(), 3u);
  EXPECT_EQ(wrapped.os_code(), ENOENT);
  EXPECT_STREQ(wrapped.what(), wrapped.render().c_str());
}

// The context may be a callable, and counting its calls shows that the successful path never pays
// for building the text.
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
    // Reached only if `with_context` swallowed the error.
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "creating /x: Permission denied");
    EXPECT_EQ(e.os_code(), EACCES);
  }
  EXPECT_EQ(formatted, 1);
}

// One layer takes its context as plain text and the other as a callable, so both forms are
// covered.
TEST(Error, KindAndPayloadSurviveEveryWrapping) {
  struct Facts {
    std::string name;
    int value;
  };
  try {
    with_context("outer", [] {
      with_context([] { return std::string("middle"); },
                   [] {
                     throw Error(ErrorKind::stale_ref, "root", Facts{"refs/heads/x", 7});
                   });
    });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "outer: middle: root");
    EXPECT_EQ(e.kind(), ErrorKind::stale_ref);
    // An assertion rather than an expectation, because the next lines dereference the pointer.
    ASSERT_NE(e.payload<Facts>(), nullptr);
    EXPECT_EQ(e.payload<Facts>()->name, "refs/heads/x");
    EXPECT_EQ(e.payload<Facts>()->value, 7);
    // A payload is only ever read back as the type it was given as.
    EXPECT_EQ(e.payload<std::string>(), nullptr);
  }
}

// EACCES stands for a code with no kind of its own: like 0, it gives `other`.
TEST(Error, KindFollowsTheOsCode) {
  const struct {
    int code;
    ErrorKind kind;
  } cases[] = {
      {0, ErrorKind::other},           {ENOENT, ErrorKind::not_found},
      {ETIMEDOUT, ErrorKind::timeout}, {ECANCELED, ErrorKind::cancelled},
      {EACCES, ErrorKind::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(Error("x", c.code).kind(), c.kind);
    // The wrapper is given no code itself, so its kind has to come from the error inside.
    EXPECT_EQ(Error("wrapped", os_error(c.code)).kind(), c.kind);
    // Without a payload, asking for one gives null.
    EXPECT_EQ(Error("x", c.code).payload<int>(), nullptr);
  }
}

} // namespace
} // namespace ovrin
