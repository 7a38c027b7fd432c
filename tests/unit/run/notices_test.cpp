// The notice of a finished run, as the sink is handed it.

#include "run/notices.hpp"
#include "support/run_record_builder.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ovrin::run {
namespace {

using testing::RunRecordBuilder;
using workspace::RunStatus;

TEST(FinishedRunNotice, SaysTheStatusTheCommitsTheCostAndTheDetail) {
  struct Case {
    RunStatus status;
    std::uint32_t commits;
    bool pushed;
    // Chooses the wording once commits were pushed: true gives "pushed ovrin", false gives "on
    // ovrin in your checkout". When pushed is false, the notice names neither place.
    bool remote_pushed;
    // Follows the cost after a newline, which stays even when the detail is empty.
    std::string detail;
    Notice notice;
  };
  const Case cases[] = {
      {RunStatus::passed,
       1,
       true,
       true,
       "1 commits, 1 iterations",
       {"ovrin: web passed", "1 commits, pushed ovrin · $0.25\n1 commits, 1 iterations", true}},
      {RunStatus::passed,
       1,
       true,
       false,
       "1 commits, 1 iterations",
       {"ovrin: web passed",
        "1 commits, on ovrin in your checkout · $0.25\n1 commits, 1 iterations", true}},
      {RunStatus::exhausted,
       0,
       false,
       false,
       "",
       {"ovrin: web exhausted", "0 commits · $0.25\n", false}},
      {RunStatus::misconfigured,
       0,
       false,
       false,
       "x",
       {"ovrin: web misconfigured", "0 commits · $0.25\nx", false}},
      {RunStatus::failed,
       2,
       false,
       false,
       "y",
       {"ovrin: web failed", "2 commits · $0.25\ny", false}},
      {RunStatus::cancelled,
       1,
       true,
       false,
       "",
       {"ovrin: web cancelled", "1 commits, on ovrin in your checkout · $0.25\n", false}},
  };
  for (const Case& c : cases) {
    workspace::RunRecord record = RunRecordBuilder().status(c.status).pushed(c.pushed).build();
    record.commits = c.commits;
    record.remote_pushed = c.remote_pushed;
    // Shown with two decimals, so 0.251 must come out as $0.25.
    record.cost_usd = 0.251;
    record.detail = c.detail;
    EXPECT_EQ(finished_run_notice(record), c.notice);

    std::vector<Notice> sent;
    // The sink receives views, so title and body are copied into strings that can be compared
    // after the call has returned.
    notify_run_finished(record, [&](std::string_view title, std::string_view body, bool good) {
      sent.push_back({std::string(title), std::string(body), good});
    });
    // Comparing with a one-element vector also checks that the sink is called exactly once,
    // whatever the status, and gets the same notice that finished_run_notice builds.
    EXPECT_EQ(sent, std::vector<Notice>{c.notice});
  }
}

} // namespace
} // namespace ovrin::run
