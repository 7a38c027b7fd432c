#include "support/temp_dir.hpp"
#include "workspace/model_usage.hpp"

#include <gtest/gtest.h>

namespace ovrin::workspace {
namespace {

using testing::TempDir;
using testing::write_text;

TEST(FormatTokenCount, ShowsDigitsThenThousandsThenMillions) {
  const struct {
    std::uint64_t count;
    const char* text;
  } cases[] = {
      {0, "0"},          {9999, "9999"},      {10000, "10k"},
      {12500, "12k"},    {13500, "14k"},      {250000, "250k"},
      {999499, "999k"},  {999999, "1000k"},   {1000000, "1.0M"},
      {1250000, "1.2M"}, {12345678, "12.3M"}, {18446744073709551615u, "18446744073709.6M"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_token_count(c.count), c.text) << c.count;
}

TEST(SumTranscriptUsage, AddsTheModelFiguresOfResultEventsOnly) {
  TempDir dir;
  const auto path = dir / "transcript.jsonl";
  write_text(
      path,
      // Two models in one event: both count.
      R"({"type":"result","modelUsage":{"haiku":{"inputTokens":1,"outputTokens":10,)"
      R"("cacheReadInputTokens":100,"cacheCreationInputTokens":1000,"costUSD":0.5},)"
      R"("sonnet":{"outputTokens":20,"costUSD":1}}})"
      "\r\n"
      // Not a result: its figures are not the run's.
      R"({"type":"assistant","modelUsage":{"haiku":{"outputTokens":5000,"costUSD":9}}})"
      "\n"
      // Floats and negative counts count 0; the cost is any number.
      R"({"type":"result","modelUsage":{"opus":{"outputTokens":3.0,"cacheReadInputTokens":-4,"costUSD":0.25}}})"
      "\n"
      // No table, a table that is not an object, a model that is not one.
      R"({"type":"result"})"
      "\n"
      R"({"type":"result","modelUsage":[1,2]})"
      "\n"
      R"({"type":"result","modelUsage":{"x":7,"haiku":{"outputTokens":300}}})"
      "\n"
      // The type spelled with an escape is still "result".
      R"({"type":"\u0072esult","modelUsage":{"haiku":{"outputTokens":4000}}})"
      "\n"
      // A line that is not UTF-8 is passed over on its own.
      "{\"type\":\"result\",\"x\":\"\xff\",\"modelUsage\":{\"haiku\":{\"outputTokens\":50000}}}\n"
      "not json at all\n"
      "\n"
      // The truncated last line of a killed run.
      R"({"type":"result","modelUsage":{"haiku":{"outputTokens":600000)");
  Usage expected;
  expected.input_tokens = 1;
  expected.output_tokens = 10 + 20 + 300 + 4000;
  expected.cache_read_tokens = 100;
  expected.cache_creation_tokens = 1000;
  expected.list_usd = 1.75;
  EXPECT_EQ(sum_transcript_usage(path), expected);
  EXPECT_EQ(sum_transcript_usage(dir / "missing.jsonl"), Usage{});
  EXPECT_EQ(sum_transcript_usage(dir.path()), Usage{});
}

TEST(SumTranscriptUsage, ALineLongerThanTheCapOrCutByTheRunAddsNothing) {
  const std::string counted = R"({"type":"result","modelUsage":{"m":{"outputTokens":1}}})";
  const std::string filler(999, 'f');
  // Long enough to cross from one piece of the reading into the next.
  std::string transcript;
  for (int i = 0; i < 70; ++i)
    transcript += filler + "\n" + counted + "\n";
  // Past the cap, whatever it holds.
  transcript += R"({"type":"result","modelUsage":{"m":{"outputTokens":1000}}})" +
                std::string(1000, ' ') + "\n";
  // The start of a line the run cut: "…" ends no JSON value.
  transcript += R"({"type":"result","modelUsage":{"m":{"outputTokens":1000}}})"
                "…\n";
  transcript += counted;
  TempDir dir;
  write_text(dir / "transcript.jsonl", transcript);
  Usage expected;
  expected.output_tokens = 71;
  EXPECT_EQ(sum_transcript_usage(dir / "transcript.jsonl", 1000), expected);
}

TEST(RunUsage, TheRecordsOwnUnlessItIsEmpty) {
  TempDir dir;
  write_text(dir / "transcript.jsonl",
             R"({"type":"result","modelUsage":{"haiku":{"outputTokens":7,"costUSD":0.5}}})");
  RunRecord record;
  Usage from_transcript;
  from_transcript.output_tokens = 7;
  from_transcript.list_usd = 0.5;
  EXPECT_EQ(run_usage(record, dir.path()), from_transcript);
  record.usage.cache_creation_tokens = 1;
  EXPECT_EQ(run_usage(record, dir.path()), record.usage);
}

} // namespace
} // namespace ovrin::workspace
