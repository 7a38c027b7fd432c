// What the workspace writes for good (a run's log and record, the report
// line) never holds a secret value, whatever text reaches it: each writer
// masks, and masks before it cuts.

#include "support/known_secrets.hpp"
#include "support/run_record_builder.hpp"
#include "support/temp_dir.hpp"
#include "workspace/report_line.hpp"
#include "workspace/run_log.hpp"
#include "workspace/run_record.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>

namespace ovrin::workspace {
namespace {

using testing::KnownSecrets;
using testing::read_text;
using testing::TempDir;

const std::string written_token = "glpat-Written0123456789\"x";
const std::string written_marker = "[masked GITLAB_TOKEN]";

RunRecord record_quoting_the_token() {
  RunRecord r = testing::RunRecordBuilder().build();
  r.final_text = "the token is " + written_token;
  r.detail = "gh: bad credentials " + written_token;
  r.pr_url = "https://example.invalid/" + written_token;
  r.next_filed = {"0001", written_token};
  return r;
}

TEST(MaskedWriting, TheRunsRecordAndLogHoldTheMarkerInTheValuesPlace) {
  const KnownSecrets known({{"GITLAB_TOKEN", written_token}});
  TempDir run_dir;
  write_run_record(record_quoting_the_token(), run_dir.path());
  append_run_log(run_dir.path(), "remote push failed: " + written_token);

  const std::string record_text = read_text(run_dir / "run.json");
  const std::string log = read_text(run_dir / "log.txt");
  for (const std::string& text : {record_text, log}) {
    EXPECT_EQ(text.find("Written0123456789"), std::string::npos) << text;
    EXPECT_NE(text.find(written_marker), std::string::npos) << text;
  }
  const RunRecord read = load_run_record(run_dir.path());
  EXPECT_EQ(read.final_text, "the token is " + written_marker);
  EXPECT_EQ(read.detail, "gh: bad credentials " + written_marker);
  EXPECT_EQ(read.pr_url, "https://example.invalid/" + written_marker);
  EXPECT_EQ(read.next_filed, (std::vector<std::string>{"0001", written_marker}));
  EXPECT_EQ(log.substr(11), "remote push failed: " + written_marker + "\n");
}

// The report keeps the first 4,000 characters of the final message: a value
// that straddles the cut is masked first, so no start of it is kept.
TEST(MaskedWriting, TheReportLineMasksBeforeItCuts) {
  const KnownSecrets known({{"GITLAB_TOKEN", written_token}});
  TempDir home;
  RunRecord r = record_quoting_the_token();
  r.final_text = std::string(3990, 'a') + written_token;
  append_run_report(home / "reports", r);
  const std::string line = read_text(home / "reports" / "web.jsonl");
  EXPECT_EQ(line.find("glpat-"), std::string::npos) << line;
  const auto parsed = nlohmann::json::parse(line);
  EXPECT_EQ(parsed["final_text"].get<std::string>(),
            std::string(3990, 'a') + written_marker.substr(0, 10));
}

} // namespace
} // namespace ovrin::workspace
