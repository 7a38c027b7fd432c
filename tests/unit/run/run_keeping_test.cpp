#include "run/run_keeping.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace ovrin::run {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// The clean-up may tell the judge that a directory holds only the permanent
// files; the judge then answers as it would have after looking.
TEST(ReasonToKeep, ADirectoryKnownToHoldOnlyItsRecordsIsJudgedAsIfLookedInto) {
  TempDir home;
  const workspace::Workspace ws{home.path(), workspace::Registry{}};
  const fs::path dir = home / "runs" / "0000000000000001";
  write_text(dir / "run.json", "{}");
  write_text(dir / "log.txt", "[10:00:00] started\n");
  write_text(dir / "transcript.jsonl", "{}\n");
  struct Case {
    const char* repo;
    bool pushed;
    bool kept;
  };
  const Case cases[] = {
      {"web", false, false},     {"web", true, false},
      {"log.txt", false, true},  // a "checkout" by a permanent file's name cannot be read
      {"run.json", true, false}, // published: nothing to look at
      {"../web", false, true},   // no usable repository
      {"", false, true},
  };
  for (const Case& c : cases) {
    workspace::StripCandidate run{"0000000000000001", dir, c.repo, c.pushed};
    const std::optional<std::string> looked = reason_to_keep(ws, run);
    run.only_permanent_files = true;
    EXPECT_EQ(reason_to_keep(ws, run), looked) << c.repo;
    EXPECT_EQ(looked.has_value(), c.kept) << c.repo;
  }
}

} // namespace
} // namespace ovrin::run
