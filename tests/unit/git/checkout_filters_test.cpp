#include "git/checkout_filters.hpp"
#include "git/repository.hpp"
#include "git/revisions.hpp"
#include "git/work_checkout.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ovrin::git {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::TempDir;

struct FilterCase {
  const char* label;
  // Committed beside `deep/notes.txt` (path, text), or nothing.
  const char* attributes_path;
  const char* attributes_text;
  // Set in the checkout before it is written: a `core.autocrlf` value and
  // the text of `info/attributes`, when not empty.
  const char* autocrlf;
  const char* info_attributes;
  const char* expected; // deep/notes.txt as written, `{blob}` standing for its blob's id
};

// A checkout skips the filters only where none can apply, and then writes
// the blob's bytes; every way a filter comes into reach still converts,
// including rules a hostile commit plants deep in the tree.
TEST(CheckoutFilters, FiltersRunWheneverAnAttributeOrSettingCanReachAFile) {
  const std::vector<FilterCase> cases = {
      {"nothing in reach", nullptr, nullptr, "", "", "one\ntwo $Id$\n"},
      {"a rule deep in the tree", "deep/.gitattributes", "*.txt eol=crlf\n", "", "",
       "one\r\ntwo $Id$\r\n"},
      {"a rule at the top", ".gitattributes", "*.txt ident\n", "", "", "one\ntwo $Id: {blob} $\n"},
      {"core.autocrlf true", nullptr, nullptr, "true", "", "one\r\ntwo $Id$\r\n"},
      {"the checkout's info/attributes", nullptr, nullptr, "", "*.txt eol=crlf\n",
       "one\r\ntwo $Id$\r\n"},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path source = dir / "source";
    testing::init_repo(source);
    if (c.attributes_path != nullptr)
      testing::commit_file(source, c.attributes_path, c.attributes_text, "attributes");
    const std::string tip =
        testing::commit_file(source, "deep/notes.txt", "one\ntwo $Id$\n", "notes");

    const fs::path target = dir / "target";
    testing::init_repo(target);
    testing::write_text(target / ".git" / "objects" / "info" / "alternates",
                        (source / ".git" / "objects").string() + "\n");
    if (*c.autocrlf != '\0') git(target, {"config", "core.autocrlf", c.autocrlf});
    if (*c.info_attributes != '\0')
      testing::write_text(target / ".git" / "info" / "attributes", c.info_attributes);
    Repository repo = open_repository(target);
    checkout_tree(*repo, parse_object_id(tip));
    std::string expected = c.expected;
    if (const std::size_t at = expected.find("{blob}"); at != std::string::npos)
      expected.replace(at, 6, git(source, {"rev-parse", tip + ":deep/notes.txt"}));
    EXPECT_EQ(testing::read_text(target / "deep" / "notes.txt"), expected);
  }
}

} // namespace
} // namespace ovrin::git
