#include "base/files.hpp"
#include "support/run_record_builder.hpp"
#include "support/temp_dir.hpp"
#include "workspace/published_runs.hpp"
#include "workspace/run_record.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace ovrin::workspace {
namespace {

namespace fs = std::filesystem;
using testing::RunRecordBuilder;
using testing::TempDir;

const std::string kOld(40, '1');
const std::string kNew(40, '2');

// A run of `web` on `ovrin` that published `tip`, created at the given hour
// of one day.
RunRecordBuilder published(const std::string& id, int hour, const std::string& tip) {
  return RunRecordBuilder()
      .id(id)
      .created_at(fmt::format("2026-12-10T{:02}:00:00+00:00", hour))
      .pushed(true)
      .published_tip(tip);
}

// A record in its run's directory.
struct Put {
  std::string dir;
  RunRecord record;
};
Put own(const RunRecordBuilder& b) {
  const RunRecord r = b.build();
  return {r.id, r};
}

// Which record vouches for a branch: the newest run of that repository and
// branch that published, whatever came before it, and nothing else (another
// repository, another branch, a run that published nothing, a record copied
// into another run's directory).
TEST(LatestPublishedRun, IsTheNewestRunOfTheRepositoryAndBranchThatPublished) {
  struct Case {
    const char* name;
    std::vector<Put> records;
    std::optional<PublishedRun> expected;
  };
  const std::string a = "00000000000000a1", b = "00000000000000b2", c = "00000000000000c3";
  const Case cases[] = {
      {"none at all", {}, std::nullopt},
      {"the newest of two",
       {own(published(a, 1, kOld)), own(published(b, 2, kNew))},
       PublishedRun{b, kNew, RunStatus::passed}},
      {"a later run that published nothing does not count",
       {own(published(a, 1, kOld)), own(published(b, 2, kNew).pushed(false))},
       PublishedRun{a, kOld, RunStatus::passed}},
      {"another repository or branch does not count",
       {own(published(a, 1, kOld)), own(published(b, 2, kNew).repo("api")),
        own(published(c, 3, kNew).branch("skav/x"))},
       PublishedRun{a, kOld, RunStatus::passed}},
      {"a record in another run's directory does not count",
       {own(published(a, 1, kOld)), Put{c, published(a, 9, kNew).build()}},
       PublishedRun{a, kOld, RunStatus::passed}},
      // The newest publisher answers even without a commit: an older tip is
      // no longer what the branch was published at.
      {"a record older than the field",
       {own(published(a, 1, kOld)),
        own(RunRecordBuilder().id(b).created_at("2026-12-10T02:00:00+00:00").pushed(true))},
       PublishedRun{b, std::nullopt, RunStatus::passed}},
      {"a tip that is no commit id",
       {own(published(a, 1, std::string(40, 'A')))},
       PublishedRun{a, std::nullopt, RunStatus::passed}},
      // How it ended comes along: landing takes only a run that passed.
      {"the newest publisher ended exhausted",
       {own(published(a, 1, kOld)), own(published(b, 2, kNew).status(RunStatus::exhausted))},
       PublishedRun{b, kNew, RunStatus::exhausted}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    TempDir home;
    const fs::path runs = home / "runs";
    files::make_directories(runs);
    for (const Put& put : each.records) {
      files::make_directories(runs / put.dir);
      write_run_record(put.record, runs / put.dir);
    }
    EXPECT_EQ(latest_published_run(runs, "web", "ovrin"), each.expected);
  }
}

// Every run that says what it published, newest first, from any repository
// or branch; nothing from a copy in another run's directory, a record older
// than the field, or a tip that is no commit id.
TEST(RunPublishes, AreTheOwnRecordsThatNameACommitNewestFirst) {
  const std::string a = "00000000000000a1", b = "00000000000000b2", c = "00000000000000c3",
                    d = "00000000000000d4", e = "00000000000000e5";
  const std::vector<Put> records = {
      own(published(a, 1, kOld).commits(2)),
      own(published(b, 3, kNew).commits(1).repo("api")),
      Put{c, published(a, 9, kNew).build()},
      own(RunRecordBuilder().id(d).created_at("2026-12-10T04:00:00+00:00").pushed(true)),
      own(published(e, 5, std::string(40, 'A'))),
  };
  TempDir home;
  const fs::path runs = home / "runs";
  for (const Put& put : records) {
    files::make_directories(runs / put.dir);
    write_run_record(put.record, runs / put.dir);
  }
  EXPECT_EQ(run_publishes(runs), (std::vector<RunPublish>{{b, kNew, 1}, {a, kOld, 2}}));
  EXPECT_EQ(run_publishes(home / "nothing"), std::vector<RunPublish>{});
}

} // namespace
} // namespace ovrin::workspace
