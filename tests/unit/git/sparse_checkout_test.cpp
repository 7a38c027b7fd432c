#include "git/sparse_checkout.hpp"

#include <gtest/gtest.h>

namespace ovrin::git {
namespace {

// Which files a patterns file keeps, as git reads it: the last matching
// pattern decides, then the last matching each parent directory in turn.
TEST(SparseSet, KeepsThePathsItsPatternsTakeIn) {
  struct Case {
    const char* patterns;
    const char* path;
    bool kept;
  };
  // What `git sparse-checkout set in/deep` writes in cone mode.
  const char* cone = "/*\n!/*/\n/in/\n!/in/*/\n/in/deep/\n";
  for (const Case& c : {
           Case{cone, "top.txt", true},
           Case{cone, "in/a.txt", true},
           Case{cone, "in/deep/x/y.txt", true},
           Case{cone, "in/other/b.txt", false},
           Case{cone, "out/b.txt", false},
           Case{"/in/\n*.md\n!in/skip.md\n", "docs/readme.md", true},
           Case{"/in/\n*.md\n!in/skip.md\n", "in/skip.md", false},
           Case{"/in/\n*.md\n!in/skip.md\n", "in/sub/a.c", true},
           Case{"/in/\n*.md\n!in/skip.md\n", "top.txt", false},
           Case{"# a comment\n\nsrc/*.c\n", "src/a.c", true},
           Case{"# a comment\n\nsrc/*.c\n", "src/deep/a.c", false},
           Case{"", "anything", false},
       }) {
    EXPECT_EQ(SparseSet(c.patterns).includes(c.path), c.kept) << c.patterns << "→ " << c.path;
  }
}

} // namespace
} // namespace ovrin::git
