/*
 * Pins down the JSON line that append_run_report adds to a repository's report file for one run.
 * Builders make a sparse record and a full one; tests adjust a copy, append it under a temporary
 * home and read web.jsonl back, either byte for byte or through a JSON parser. The directory is
 * passed in before it exists, so the append has to create it, and the record's repo gives the file
 * its name. The remaining tests cover text that must be cut or repaired, and calls that must throw
 * without leaving anything on disk.
 */
#include "base/error.hpp"
#include "support/run_record_builder.hpp"
#include "support/temp_dir.hpp"
#include "workspace/report_line.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

namespace ovrin::workspace {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::RunRecordBuilder;
using testing::TempDir;
using testing::write_text;

// Prompt, detail and the pid fields are set on purpose although the golden lines have no member
// for them: if one leaked into the output, the exact comparison would fail.
RunRecordBuilder minimal_builder() {
  return RunRecordBuilder()
      .id("0123456789abcdef")
      .repo("web")
      .mode("prompt")
      .prompt("not in the line")
      .gate("make test")
      .branch("ovrin")
      .model("haiku")
      .status(workspace::RunStatus::failed)
      .detail("not in the line either")
      .created_at("2026-12-10T11:57:07.125+00:00")
      .pid(99)
      .pid_started("Sat Dec 12 08:49:27 2026");
}

RunRecord minimal_record() {
  return minimal_builder().build();
}

// Fills the optional members that minimal_record leaves empty. The three turns name haiku, sonnet,
// sonnet, and the line is expected to list each model once, in order of first use. Without turns,
// as in minimal_record, the list falls back to the record's own model.
RunRecord finished_record() {
  std::vector<Turn> turns;
  for (const char* model : {"haiku", "sonnet", "sonnet"}) {
    Turn t;
    // The size is read before the push, so the turns are numbered 1, 2, 3.
    t.n = static_cast<std::uint32_t>(turns.size() + 1);
    t.model = model;
    turns.push_back(t);
  }
  return minimal_builder()
      .mode("task")
      .status(workspace::RunStatus::passed)
      .iteration(3)
      .cost_usd(0.1 + 0.2)
      .commits(2)
      .pushed(true)
      .remote_pushed(true)
      .ended_at("2026-12-10T12:00:00+00:00")
      .pr_url("https://forge.example/web/pull/7")
      .task("0007")
      .task_kind("bug")
      .task_effort("small")
      .escalations(1)
      .context_pressure_turns(1)
      .final_text("done.\nNEXT: tidy \"docs\"")
      .next_filed({"0008"})
      .subtasks_filed({"0009", "0010"})
      .usage({10, 20, 30, 40, 0.5})
      .turns(turns)
      .claude_pid(4242)
      .build();
}

// Splits at newlines and drops them. The newline that ends the last line adds no empty entry, so
// the size equals the number of report lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

TEST(ReportLine, GoldenLines) {
  struct Case {
    RunRecord record;
    std::string line;
  };
  // JSON has no NaN or infinity, so both costs must come out as null, one at the top level and one
  // nested in usage.
  RunRecord not_finite = minimal_record();
  not_finite.cost_usd = std::numeric_limits<double>::quiet_NaN();
  not_finite.usage.list_usd = std::numeric_limits<double>::infinity();
  RunRecord far_from_one = minimal_record();
  far_from_one.cost_usd = 1e-7;
  far_from_one.usage.list_usd = 2.5e-6;
  // Large enough that a writer going through a double might switch to exponent form; the line must
  // show all sixteen digits.
  far_from_one.usage.input_tokens = 1000000000000000;
  const Case cases[] = {
      {finished_record(),
       R"({"branch":"ovrin","commits":2,"cost_usd":0.30000000000000004,)"
       R"("created_at":"2026-12-10T11:57:07.125+00:00","ended_at":"2026-12-10T12:00:00+00:00",)"
       R"("escalations":1,"final_text":"done.\nNEXT: tidy \"docs\"","id":"0123456789abcdef",)"
       R"("iterations":3,"mode":"task","models":["haiku","sonnet"],"next_filed":["0008"],)"
       R"("pr_url":"https://forge.example/web/pull/7","pushed":true,"remote_pushed":true,)"
       R"("repo":"web","status":"passed","subtasks_filed":["0009","0010"],"task":"0007",)"
       R"("task_effort":"small","task_kind":"bug","usage":{"cache_creation_tokens":40,)"
       R"("cache_read_tokens":30,"input_tokens":10,"list_usd":0.5,"output_tokens":20},)"
       R"("verdict":""})"
       "\n"},
      // No task, no pull request, no end time.
      {minimal_record(),
       R"({"branch":"ovrin","commits":0,"cost_usd":0.0,)"
       R"("created_at":"2026-12-10T11:57:07.125+00:00","ended_at":null,"escalations":0,)"
       R"("final_text":"","id":"0123456789abcdef","iterations":0,"mode":"prompt",)"
       R"("models":["haiku"],"next_filed":[],"pr_url":null,"pushed":false,)"
       R"("remote_pushed":false,"repo":"web","status":"failed","subtasks_filed":[],"task":"",)"
       R"("task_effort":"","task_kind":"","usage":{"cache_creation_tokens":0,)"
       R"("cache_read_tokens":0,"input_tokens":0,"list_usd":0.0,"output_tokens":0},)"
       R"("verdict":""})"
       "\n"},
      // Costs far from one dollar in their shortest form; token counts stay integers.
      {far_from_one,
       R"({"branch":"ovrin","commits":0,"cost_usd":1e-7,)"
       R"("created_at":"2026-12-10T11:57:07.125+00:00","ended_at":null,"escalations":0,)"
       R"("final_text":"","id":"0123456789abcdef","iterations":0,"mode":"prompt",)"
       R"("models":["haiku"],"next_filed":[],"pr_url":null,"pushed":false,)"
       R"("remote_pushed":false,"repo":"web","status":"failed","subtasks_filed":[],"task":"",)"
       R"("task_effort":"","task_kind":"","usage":{"cache_creation_tokens":0,)"
       R"("cache_read_tokens":0,"input_tokens":1000000000000000,"list_usd":2.5e-6,)"
       R"("output_tokens":0},"verdict":""})"
       "\n"},
      {not_finite,
       R"({"branch":"ovrin","commits":0,"cost_usd":null,)"
       R"("created_at":"2026-12-10T11:57:07.125+00:00","ended_at":null,"escalations":0,)"
       R"("final_text":"","id":"0123456789abcdef","iterations":0,"mode":"prompt",)"
       R"("models":["haiku"],"next_filed":[],"pr_url":null,"pushed":false,)"
       R"("remote_pushed":false,"repo":"web","status":"failed","subtasks_filed":[],"task":"",)"
       R"("task_effort":"","task_kind":"","usage":{"cache_creation_tokens":0,)"
       R"("cache_read_tokens":0,"input_tokens":0,"list_usd":null,"output_tokens":0},)"
       R"("verdict":""})"
       "\n"},
  };
  for (const auto& c : cases) {
    // Each case needs its own home: the report is appended to, so a shared one would put earlier
    // lines in front of the expected text.
    TempDir home;
    append_run_report(home / "reports", c.record);
    EXPECT_EQ(read_text(home / "reports" / "web.jsonl"), c.line);
  }
}

TEST(ReportLine, LinesAppendInOrderAndEachParsesWithSortedMembers) {
  TempDir home;
  RunRecord first = finished_record();
  RunRecord second = minimal_record();
  second.id = "fedcba9876543210";
  // The newline must be escaped inside the JSON string, or this record would spread over two lines
  // and the count of 2 below would fail. The lone byte 0xff is not valid UTF-8 and must be
  // replaced, not make the append throw.
  second.final_text = "line\none \xff";
  append_run_report(home / "reports", first);
  append_run_report(home / "reports", second);
  const auto lines = lines_of(read_text(home / "reports" / "web.jsonl"));
  ASSERT_EQ(lines.size(), 2u);
  const char* ids[] = {"0123456789abcdef", "fedcba9876543210"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // ordered_json keeps members as they stand in the text. Plain nlohmann::json sorts its keys
    // while parsing, which would make the sorted check pass for any order.
    const auto line = nlohmann::ordered_json::parse(lines[i]);
    std::vector<std::string> names;
    for (const auto& [name, value] : line.items())
      names.push_back(name);
    // Counts top-level members, so usage is one however many it holds. A member added to the line
    // changes this number and the golden lines too.
    EXPECT_EQ(names.size(), 23u);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(line["id"], ids[i]);
  }
  // The three bytes are U+FFFD, the replacement character, standing where 0xff was.
  EXPECT_EQ(nlohmann::json::parse(lines[1])["final_text"], "line\none \xef\xbf\xbd");
}

// The limit counts characters, not bytes. An e-acute takes two bytes, so 4001 of them are cut to
// 4000 characters, which is 8000 bytes. The last case has 3999 letters, an e-acute and a "b": the
// accent is character 4000 and stays whole at 4001 bytes, where a cut at 4000 bytes would split
// it.
TEST(ReportLine, FinalTextIsCutToFourThousandCharacters) {
  const std::string e_acute = "\xc3\xa9";
  std::string multibyte_4001;
  for (int i = 0; i < 4001; ++i)
    multibyte_4001 += e_acute;
  struct Case {
    std::string final_text;
    std::string kept;
  };
  const Case cases[] = {
      {std::string(4000, 'a'), std::string(4000, 'a')},
      {std::string(4001, 'a'), std::string(4000, 'a')},
      {multibyte_4001, multibyte_4001.substr(0, 8000)},
      {std::string(3999, 'a') + e_acute + "b", std::string(3999, 'a') + e_acute},
  };
  for (const auto& c : cases) {
    TempDir home;
    RunRecord r = minimal_record();
    r.final_text = c.final_text;
    append_run_report(home / "reports", r);
    const auto line = nlohmann::json::parse(read_text(home / "reports" / "web.jsonl"));
    // The streamed size is the input's length in bytes, which tells the cases apart when one
    // fails.
    EXPECT_EQ(line["final_text"].get<std::string>(), c.kept) << c.final_text.size();
  }
}

TEST(ReportLine, FailuresComeBackAndWriteNothing) {
  TempDir home;
  // A plain file takes the name reports, so no directory can be made there.
  write_text(home / "reports", "a file where the directory belongs");
  try {
    append_run_report(home / "reports", minimal_record());
    ADD_FAILURE() << "wrote under a file";
  } catch (const Error& e) {
    // The bare operating-system error: the caller words its own note.
    EXPECT_EQ(e.chain().size(), 1u) << e.render();
    EXPECT_EQ(e.os_code(), EEXIST) << e.render();
  }
  EXPECT_EQ(read_text(home / "reports"), "a file where the directory belongs");

  RunRecord escaping = minimal_record();
  escaping.repo = "../outside";
  try {
    // The parent fresh does not exist yet, which lets the test see whether the name is checked
    // before directories are created.
    append_run_report(home / "fresh" / "reports", escaping);
    ADD_FAILURE() << "wrote for an unusable name";
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "`../outside` is not a usable repository name");
  }
  // Joined to the reports directory, the name would lead to fresh/outside.jsonl, so a missing
  // fresh rules out that file as well as an early directory.
  EXPECT_FALSE(fs::exists(home / "fresh"));
  EXPECT_FALSE(fs::exists(home / "outside.jsonl"));
}

} // namespace
} // namespace ovrin::workspace
