// A turn's text past what is held is read again from the transcript when
// the turn is shown. The assistant runs as the person's own user and can
// write that file while `ovrin transcript` reads it: whatever the second
// reading finds there (nothing, terminal escapes, bytes that are not UTF-8,
// a line past the cap, lines that no longer start where the first reading
// saw them), the rendering ends, and nothing a terminal would act on
// reaches the screen.

#include "base/text.hpp"
#include "run/assistant/transcript.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace ovrin::run {
namespace {

std::string said(std::string_view type, std::string_view text) {
  return fmt::format(R"({{"type":"{}","message":{{"content":[{{"type":"text","text":"{}"}}]}}}})",
                     type, text) +
         "\n";
}

// Two turns of plain prose, each well past one read.
std::string honest_transcript() {
  std::string transcript;
  for (int turn = 0; turn < 2; ++turn) {
    transcript += said("user", "Write it all out.");
    for (int i = 0; i < 40; ++i)
      transcript += said("assistant", fmt::format("paragraph {} {}", i, std::string(90, 'x')));
    transcript += R"({"type":"result","total_cost_usd":0.01,"result":"done"})"
                  "\n";
  }
  return transcript;
}

// Renders `transcript` from a file that, once the first read has been
// taken, is written over with `rewritten`; no text is held, so every
// turn's text comes from the second reading.
std::string render_rewritten(const std::string& transcript, const std::string& rewritten,
                             std::size_t threads, std::size_t read_size) {
  testing::TempDir dir;
  const auto path = dir / "transcript.jsonl";
  testing::write_text(path, transcript);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  TranscriptReading reading;
  reading.line_cap = 4096;
  reading.read_size = read_size;
  reading.scanning_threads = threads;
  reading.held_text = 0;
  bool written = false;
  reading.after_piece = [&] {
    if (written) return;
    written = true;
    testing::write_text(path, rewritten); // the same file, truncated and written in place
  };
  std::string rendered;
  render_transcript(
      fd, [&](std::string_view piece) { rendered += piece; }, reading);
  ::close(fd);
  return rendered;
}

// The first character a terminal would act on, or one that is not UTF-8;
// line feeds and tabs are how prose is shown. Empty when there is none.
std::string unsafe_character(std::string_view rendered) {
  if (!text::is_valid_utf8(rendered)) return "invalid UTF-8";
  for (std::size_t i = 0; i < rendered.size();) {
    const text::Decoded d = text::decode_at(rendered, i);
    if (d.code_point != '\n' && d.code_point != '\t' &&
        (text::is_control(d.code_point) || text::is_format(d.code_point)))
      return fmt::format("U+{:04X} at {}", static_cast<std::uint32_t>(d.code_point), i);
    i += d.length;
  }
  return {};
}

// `line` again and again, past the length of the honest transcript.
std::string repeated(const std::string& line) {
  std::string lines;
  while (lines.size() < 3 * honest_transcript().size())
    lines += line;
  return lines;
}

TEST(TranscriptRereadAttack, AFileWrittenOverBetweenItsReadingsIsShownSafely) {
  const std::string transcript = honest_transcript();
  struct Case {
    const char* what;
    std::string rewritten;
    std::string shown; // what of it the last turn shows, read again
  };
  const std::vector<Case> cases = {
      {"cut to nothing", "", ""},
      {"escapes that unescape to controls",
       repeated(said("assistant", R"(\u001b[2J\u0007\u009b31m\u202e\u0000 cleared)")), "cleared"},
      {"raw controls, overrides and bytes that are not UTF-8",
       repeated(said("assistant", "\xc2\x9b[31m \xe2\x80\xae \xff\xfe raw")), "raw"},
      {"a raw escape, which no JSON string holds", repeated(said("assistant", "\x1b[2J")), ""},
      {"one line with no line feed", std::string(64 * 1024, '{'), ""},
      {"lines past the cap", repeated(said("assistant", std::string(5000, 'y'))), ""},
      {"every line moved", "xx" + transcript, "paragraph"},
      {"grown past the first reading", repeated(transcript), "paragraph"},
  };
  for (const Case& c : cases) {
    for (const std::size_t threads : {0, 1, 3}) {
      for (const std::size_t read_size : {61, 4096, 1 << 20}) {
        const std::string rendered = render_rewritten(transcript, c.rewritten, threads, read_size);
        const std::string context =
            fmt::format("{}, {} threads, reads of {}", c.what, threads, read_size);
        EXPECT_EQ(unsafe_character(rendered), "") << context;
        // In one read the first reading saw the honest file whole, and the
        // last turn's text is read again from what replaced it.
        if (read_size == 1 << 20) {
          EXPECT_NE(rendered.find(c.shown), std::string::npos) << context << "\n" << rendered;
        }
      }
    }
  }
}

} // namespace
} // namespace ovrin::run
