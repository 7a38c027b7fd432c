// The single-pass reading of transcript lines against the whole-document
// one: the same lines refused, and the same rendering, over hand-picked
// corners of JSON and over thousands of generated event lines and
// mutations of them (malformed JSON among them), seeded so a failure
// repeats.

#include "base/strict_json.hpp"
#include "base/text.hpp"
#include "render_through_file.hpp"
#include "run/assistant/compact_input.hpp"
#include "run/assistant/event_scan.hpp"
#include "run/assistant/transcript.hpp"
#include "support/temp_dir.hpp"
#include "transcript_tree_reference.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace ovrin::run {
namespace {

bool strict_accepts(std::string_view line) {
  return json::parse_strict_or_none(line).has_value();
}

bool scan_accepts(std::string_view line) {
  event_scan::Scanner scanner;
  event_scan::Event event;
  return scanner.scan(line, event);
}

TEST(TranscriptScan, RefusesExactlyWhatTheStrictReaderRefuses) {
  const std::string deep_ok = std::string(128, '[') + std::string(128, ']');
  const std::string too_deep = std::string(129, '[') + std::string(129, ']');
  const std::string deep_objects = [] {
    std::string s;
    for (int i = 0; i < 129; ++i)
      s += "{\"a\":";
    s += "1";
    s += std::string(129, '}');
    return s;
  }();
  const std::string many_keys = [] {
    std::string s = "{";
    for (int i = 0; i < 40; ++i) {
      if (i) s += ',';
      s += fmt::format("\"k{0}\":{0}", i);
    }
    return s;
  }();
  const std::vector<std::string> lines = {
      "{}",
      "[]",
      "0",
      "-0",
      "01",
      "-",
      "1.",
      "1.5",
      ".5",
      "1e5",
      "1e",
      "1e+",
      "1E-7",
      "1e999",
      "-1e999",
      "1e-999",
      std::string(310, '9'),
      std::string(299, '9'),
      fmt::format("1{}.5", std::string(400, '0')),
      "true",
      "tru",
      "truex",
      "null",
      "nul",
      "false",
      "\"a\"",
      "\"a",
      "\"\\\"\"",
      "\"\\x\"",
      "\"\\u00e9\"",
      "\"\\u00G9\"",
      "\"\\ud83d\\ude00\"",
      "\"\\ud83d\"",
      "\"\\ud83dx\"",
      "\"\\ude00\"",
      "\"\\ud83d\\u0041\"",
      "\"tab\there\"",
      std::string("\"nul\0\"", 6),
      "\"\xc3\xa9\"",
      "\"\xc3\"",
      "\"\xed\xa0\x80\"",
      "\"\xe0\x80\xaf\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xf0\x9f\x98\x80\"",
      "\"\xc0\xaf\"",
      "{\"a\":1,\"a\":2}",
      "{\"a\":1,\"\\u0061\":2}",
      "{\"a\":{\"b\":1,\"b\":1}}",
      "[{\"x\":1},{\"x\":1}]",
      "{\"a\":1,}",
      "[1,]",
      "[,1]",
      "{\"a\" 1}",
      "{1:2}",
      "{\"a\":1 \"b\":2}",
      "[1 2]",
      "1 2",
      " {} ",
      "{}\t\r",
      "\xef\xbb\xbf{}",
      deep_ok,
      too_deep,
      deep_objects,
      many_keys,
      many_keys + ",\"k7\":0}",
      many_keys + "}",
      "{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"x\",\"text\":1}]}"
      "}",
      // The names the rendering reads, repeated as written, escaped, or
      // where fewer bytes than the longest of them are left.
      "{\"type\":\"user\",\"type\":\"user\"}",
      "{\"type\":\"user\",\"typ\\u0065\":\"user\"}",
      "{\"typ\\u0065\":\"user\",\"message\":{}}",
      "{\"type\":1,\"type\":2}",
      "{\"types\":1,\"type\":2,\"type\\\"\":3}",
      "{\"total_cost_usd\":1,\"cost_usd\":2,\"total_cost_usd\":3}",
      "{\"result\":\"a\",\"message\":{\"content\":[],\"content\":[]}}",
      "{\"message\":{\"content\":[],\"\\u0063ontent\":1}}",
      "{\"message\":{\"content\":[{\"id\":\"a\",\"input\":{},\"i\\u0064\":\"b\"}]}}",
      "{\"message\":{\"content\":[{\"tool_use_id\":\"a\",\"is_error\":true,\"tool_use_id\":1}]}}",
      "{\"message\":{\"content\":[{\"name\":1,\"content\":2,\"x\":3,\"x\":4}]}}",
      "{\"message\":{\"content\":[{\"name\":1,\"content\":2,\"x\":3,\"y\":4}]}}",
      "{\"message\":{\"content\":[{\"input\":{\"type\":1,\"type\":2}}]}}",
      "{\"message\":{\"content\":[{\"input\":{\"type\":1,\"text\":2}}]}}",
  };
  for (const std::string& line : lines) {
    EXPECT_EQ(scan_accepts(line), strict_accepts(line)) << line;
  }
}

// Event lines of the kinds the renderer reads and of some it does not, with
// members in any order, strings that need escapes, and numbers of every
// shape.
class EventWriter {
public:
  // A `rough` writer also writes texts of many kilobytes and values nested
  // to around the deepest the reader takes.
  explicit EventWriter(unsigned seed, bool rough = false) : random_(seed), rough_(rough) {}

  std::string line() {
    switch (pick(10)) {
    case 0:
      return object({{"type", quoted(pick_of({"system", "rate_limit_event", "", "Result"}))},
                     {"message", content()}});
    case 1:
      return pick(2) ? "{\"type\":" + number() + "}" : "[" + text() + "]";
    case 2:
    case 3:
      return object({{"type", "\"assistant\""}, {"message", content()}});
    case 4:
    case 5:
    case 6:
      return object({{"type", "\"user\""}, {"message", content()}});
    default: {
      std::vector<std::pair<std::string, std::string>> members = {{"type", "\"result\""}};
      if (pick(2)) members.emplace_back("total_cost_usd", pick(4) ? number() : anything(1));
      if (pick(2)) members.emplace_back("cost_usd", pick(4) ? number() : anything(1));
      if (pick(3)) members.emplace_back("result", pick(6) ? text() : anything(1));
      if (pick(2))
        members.emplace_back("modelUsage", "{\"m\":{\"inputTokens\":" + number() +
                                               ",\"costUSD\":" + number() + "}}");
      return object(members);
    }
    }
  }

private:
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }
  std::string pick_of(const std::vector<std::string>& from) { return from[pick(from.size())]; }
  static std::string quoted(const std::string& s) { return "\"" + s + "\""; }

  static std::string escaped_first(const std::string& name) {
    if (name.empty() || name[0] < 'A' || name[0] > 'z') return name;
    return fmt::format("\\u{:04x}", static_cast<int>(name[0])) + name.substr(1);
  }

  std::string object(std::vector<std::pair<std::string, std::string>> members) {
    if (pick(4) == 0) members.emplace_back(pick_of({"extra", "\\u0074ype", "id"}), anything(2));
    std::shuffle(members.begin(), members.end(), random_);
    std::string s = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i) s += ',';
      // Now and then a name is written with its first letter escaped: the
      // same name, read the long way.
      s += quoted(pick(8) == 0 ? escaped_first(members[i].first) : members[i].first);
      s += pick(6) ? ":" : " : ";
      s += members[i].second;
    }
    return s + "}";
  }

  std::string content() {
    if (pick(10) == 0) return pick_of({"null", "\"not blocks\"", "{\"content\":{}}", "[]"});
    std::string s = "[";
    const std::size_t blocks = 1 + pick(3);
    for (std::size_t i = 0; i < blocks; ++i) {
      if (i) s += ',';
      s += block();
    }
    s += "]";
    return "{\"role\":\"x\",\"content\":" + s + "}";
  }

  std::string block() {
    switch (pick(7)) {
    case 0:
      return anything(2);
    case 1:
    case 2:
      return object({{"type", "\"text\""}, {"text", pick(8) ? text() : anything(1)}});
    case 3:
    case 4: {
      std::vector<std::pair<std::string, std::string>> m = {{"type", "\"tool_use\""}};
      if (pick(6)) m.emplace_back("id", call_id());
      if (pick(6)) m.emplace_back("name", pick(6) ? text() : number());
      if (pick(6)) m.emplace_back("input", pick(2) ? anything(3) : plain_input());
      return object(m);
    }
    default: {
      std::vector<std::pair<std::string, std::string>> m = {{"type", "\"tool_result\""}};
      if (pick(8)) m.emplace_back("tool_use_id", call_id());
      if (pick(4))
        m.emplace_back("is_error", pick_of({"true", "true", "false", "\"true\"", "1", "null"}));
      if (pick(6)) {
        m.emplace_back("content", pick(3)   ? text()
                                  : pick(2) ? "[{\"type\":\"text\",\"text\":" + text() +
                                                  "},5,{\"text\":" + text() + "}]"
                                            : anything(2));
      }
      return object(m);
    }
    }
  }

  // An input most calls have: a few names with short texts, any order.
  std::string plain_input() {
    std::vector<std::pair<std::string, std::string>> m;
    const std::size_t n = pick(5);
    for (const std::string name : {"command", "description", "file_path", "a", "Z", "é"}) {
      if (m.size() == n) break;
      if (pick(2)) continue;
      // Names one of which starts the other, followed by a byte that sorts
      // below the quote.
      if (rough_ && pick(3) == 0) m.emplace_back(name + pick_of({" b", "!"}), "true");
      // Escapes the document writes back the same (`\t`, `\"`, `\\`) and
      // ones it writes otherwise (`\/`, `\u`).
      m.emplace_back(name, pick(4) ? pick_of({"\"ls -la\"", "\"\"", "true", "null", "\"a/b\"",
                                              "\"x\\ty\"", "\"日本\"", "7", "\"a\\/b\"",
                                              "\"caf\\u00e9\"", "\"say \\\"hi\\\" \\\\\""})
                                   : spaced_command());
    }
    return object(m);
  }

  // A command with spaces, now and then two side by side at any offset, and
  // now and then longer than what is shown of it.
  std::string spaced_command() {
    std::string s = "\"";
    const std::size_t words = 1 + pick(12);
    for (std::size_t i = 0; i < words; ++i) {
      if (i) s += pick(5) ? " " : "  ";
      s += std::string(1 + pick(20), static_cast<char>('a' + pick(26)));
    }
    return s + "\"";
  }

  std::string call_id() { return pick(5) ? quoted("toolu_" + std::to_string(pick(4))) : number(); }

  std::string number() {
    return pick_of({"0", "-0", "7", "0.0421", "1.5e-7", "2E+3", "-12.25", "1e400",
                    "123456789012345678901234", "-9223372036854775809", "18446744073709551615",
                    "9007199254740993", "-0.0", "0.00005", "3", "0.03125", "0.99995", "1e300",
                    "-2.5e-5"});
  }

  std::string text() {
    static const std::vector<std::string> pieces = {"plain",
                                                    " ",
                                                    "\\n",
                                                    "\\t",
                                                    "\\\"",
                                                    "\\\\",
                                                    "\\/",
                                                    "\\u00e9",
                                                    "\\u0000",
                                                    "\\u001b",
                                                    "\\ud83d\\ude00",
                                                    "é",
                                                    "日本",
                                                    "\xf0\x9f\x98\x80",
                                                    "\\r\\n",
                                                    "  spaced ",
                                                    "\\b\\f",
                                                    "line\\nnext",
                                                    "\x1b[31m",
                                                    "\xff",
                                                    "\\u0061",
                                                    "\\u000a",
                                                    "\\u000A"};
    std::string s;
    const std::size_t n = pick(6);
    for (std::size_t i = 0; i < n; ++i)
      s += pieces[pick(pieces.size())];
    if (pick(20) == 0) s += std::string(200 + pick(200), 'o');
    if (rough_ && pick(8) == 0) s += long_text();
    return quoted(s);
  }

  // Kilobytes of plain text with the odd escape or character outside ASCII
  // at any offset, so they fall on every position of a block of bytes.
  std::string long_text() {
    static const std::vector<std::string> odd = {
        "\\\\", "\\\"", "\\n", "\\u00e9", "é", "\xf0\x9f\x98\x80", "\\ud83d\\ude00", " "};
    std::string s;
    const std::size_t size = 1000 + pick(40000);
    while (s.size() < size) {
      s.append(pick(3) ? pick(40) : pick(3000), 'o');
      s += odd[pick(odd.size())];
    }
    return s;
  }

  // Arrays and objects nested `depth` deep around a number.
  static std::string nested(std::size_t depth, bool objects) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i)
      s += objects && i % 2 ? "{\"d\":" : "[";
    s += "1";
    for (std::size_t i = depth; i-- > 0;)
      s += objects && i % 2 ? "}" : "]";
    return s;
  }

  std::string anything(int depth) {
    // A block's members sit four deep: around that, these pass the limit.
    if (rough_ && pick(25) == 0) return nested(118 + pick(14), pick(2) == 1);
    switch (depth > 0 ? pick(6) : pick(4)) {
    case 0:
      return number();
    case 1:
      return text();
    case 2:
      return pick_of({"true", "false", "null"});
    case 3:
      return quoted("k");
    case 4: {
      std::string s = "[";
      const std::size_t n = pick(4);
      for (std::size_t i = 0; i < n; ++i) {
        if (i) s += ',';
        s += anything(depth - 1);
      }
      return s + "]";
    }
    default: {
      std::vector<std::pair<std::string, std::string>> m;
      const std::size_t n = pick(4);
      for (std::size_t i = 0; i < n; ++i)
        m.emplace_back(pick_of({"a", "b", "z", "text", "type", "\\u0062"}), anything(depth - 1));
      return object(m);
    }
    }
  }

  std::mt19937 random_;
  bool rough_ = false;
};

// Breaks a line the way a cut write, a stray byte or a bad edit would.
std::string mutated(std::string line, std::mt19937& random) {
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  static const char raw[] =
      "{}[]\",:\\u0123456789eE.-+tfn x\x01\x1f\x7f\x80\xbf\xc3\xed\xef\xf4\xff";
  static const std::string bytes(raw, sizeof raw - 1);
  const std::size_t edits = 1 + pick(3);
  for (std::size_t e = 0; e < edits && !line.empty(); ++e) {
    const std::size_t at = pick(line.size());
    switch (pick(5)) {
    case 0:
      line.erase(at, 1);
      break;
    case 1:
      line.insert(at, 1, bytes[pick(bytes.size())]);
      break;
    case 2:
      line[at] = bytes[pick(bytes.size())];
      break;
    case 3:
      line.resize(at);
      break;
    default:
      line.insert(at, line.substr(pick(line.size()), 1 + pick(12)));
      break;
    }
  }
  return line;
}

// Flips one bit or cuts the line short, the damage a bad disk or a killed
// writer leaves.
std::string damaged(std::string line, std::mt19937& random) {
  if (line.empty()) return line;
  const std::size_t at = random() % line.size();
  if (random() % 2) {
    line[at] = static_cast<char>(line[at] ^ (1 << (random() % 8)));
  } else {
    line.resize(at);
  }
  return line;
}

TEST(TranscriptScan, GeneratedAndMutatedLinesAreRefusedAsByTheStrictReader) {
  for (unsigned seed = 1; seed <= 4; ++seed) {
    EventWriter writer(seed);
    std::mt19937 random(seed * 7919);
    for (int i = 0; i < 1500; ++i) {
      const std::string whole = writer.line();
      ASSERT_EQ(scan_accepts(whole), strict_accepts(whole)) << "seed " << seed << ": " << whole;
      const std::string broken = mutated(whole, random);
      ASSERT_EQ(scan_accepts(broken), strict_accepts(broken)) << "seed " << seed << ": " << broken;
    }
  }
}

TEST(TranscriptScan, RendersGeneratedTranscriptsAsTheWholeDocumentReadingDoes) {
  for (unsigned seed = 1; seed <= 60; ++seed) {
    EventWriter writer(seed);
    std::mt19937 random(seed);
    std::string transcript;
    for (int i = 0; i < 80; ++i) {
      const std::string line = writer.line();
      transcript += random() % 6 == 0 ? mutated(line, random) : line;
      if (random() % 30 == 0) transcript += random() % 2 ? "\r" : "  ";
      transcript += '\n';
    }
    if (seed % 3 == 0) transcript += writer.line(); // a last line without its line feed
    const std::string expected = tree_reference::format_transcript(transcript);
    ASSERT_EQ(format_transcript(transcript), expected) << "seed " << seed << "\n" << transcript;
    // A cap that passes some lines over as too long decides the same way.
    ASSERT_EQ(format_transcript(transcript, 300),
              tree_reference::format_transcript(transcript, 300))
        << "seed " << seed;
  }
}

// Long transcripts read from a file, so that the pieces it is read in end
// inside lines, long texts and deep values: every line read as the whole
// document reading reads it, whether it is whole, mutated, bit-flipped or
// cut, and whether or not it is past the cap.
TEST(TranscriptScan, RendersLongRoughTranscriptsReadInPiecesAsTheWholeDocumentReadingDoes) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    EventWriter writer(seed, true);
    std::mt19937 random(seed * 104729);
    std::string transcript;
    while (transcript.size() < 400 * 1024) {
      std::string line = writer.line();
      switch (random() % 10) {
      case 0:
        line = mutated(line, random);
        break;
      case 1:
        line = damaged(line, random);
        break;
      default:
        break;
      }
      transcript += line;
      transcript += '\n';
    }
    for (const std::size_t cap : {transcript_line_cap, std::size_t{20000}}) {
      const std::string expected = tree_reference::format_transcript(transcript, cap);
      ASSERT_EQ(render_through_file(transcript, cap), expected) << "seed " << seed;
      ASSERT_EQ(format_transcript(transcript, cap), expected) << "seed " << seed;
    }
  }
}

// Texts past what a turn holds in memory are read again from the file when
// the turn is shown: with nothing held, or a few dozen bytes, the rendering
// is the same, byte for byte, as with every text held, whatever lines lie
// between the texts (mutated, cut, past the cap, other events) and wherever
// the reads end.
TEST(TranscriptScan, TextsReadAgainFromTheFileRenderAsTextsHeldInMemory) {
  for (unsigned seed = 1; seed <= 4; ++seed) {
    EventWriter writer(seed, seed % 2 == 0);
    std::mt19937 random(seed * 7877);
    std::string transcript;
    while (transcript.size() < 96 * 1024) {
      std::string line = writer.line();
      if (random() % 8 == 0) line = random() % 2 ? mutated(line, random) : damaged(line, random);
      transcript += line;
      transcript += random() % 40 == 0 ? "\r\n" : "\n";
    }
    if (seed % 2 == 1) transcript += writer.line(); // a last line without its line feed
    for (const std::size_t cap : {transcript_line_cap, std::size_t{3000}}) {
      const std::string expected = format_transcript(transcript, cap);
      for (const std::size_t held : {std::size_t{0}, std::size_t{40}}) {
        for (const std::size_t read_size : {61, 8192}) {
          for (const std::size_t threads : {0, 1}) {
            ASSERT_EQ(render_through_file(transcript, cap, read_size, threads, held), expected)
                << "seed " << seed << ", cap " << cap << ", " << held << " bytes held, reads of "
                << read_size << ", " << threads << " threads";
          }
        }
      }
    }
  }
}

// A run of tiny lines: more of them in one read than the reading ahead
// keeps room for, so the rendering reads the rest of the piece itself.
std::string tiny_lines(std::mt19937& random) {
  const std::vector<std::string> kinds = {"", "{}", "1", "x", "{\"type\":\"result\"}", " ", "[]"};
  std::string lines;
  for (std::size_t n = 1 + random() % 60; n > 0; --n) {
    lines += kinds[random() % kinds.size()];
    lines += '\n';
  }
  return lines;
}

// The lines scanned ahead on other threads while the reads are small, so
// that lines end at every place of a piece and cross many: the rendering is
// the same, byte for byte, as reading the whole text on one thread.
TEST(TranscriptScan, LinesScannedAheadOnOtherThreadsRenderAsReadingOnOneThread) {
  std::vector<std::string> transcripts = {"", "\n", "{}", "\n\n{\"type\":\"result\"}"};
  for (unsigned seed = 1; seed <= 8; ++seed) {
    EventWriter writer(seed);
    std::mt19937 random(seed * 31337);
    std::string transcript;
    while (transcript.size() < 8 * 1024) {
      const std::string line = writer.line();
      switch (random() % 8) {
      case 0:
        transcript += mutated(line, random) + '\n';
        break;
      case 1:
        transcript += tiny_lines(random);
        break;
      case 2:
        transcript += damaged(line, random) + '\n';
        break;
      default:
        transcript += line + '\n';
        break;
      }
    }
    if (seed % 2 == 1) transcript += writer.line(); // a last line without its line feed
    transcripts.push_back(transcript);
  }
  // Every read size with one scanning thread and with two, each under the
  // usual cap and under one that passes some lines over, taken in turn from
  // transcript to transcript: a tiny read costs a hand-over between threads
  // per few bytes.
  std::size_t turn = 0;
  for (const std::string& transcript : transcripts) {
    const std::size_t cap = turn % 4 < 2 ? transcript_line_cap : 300;
    const std::size_t threads = 1 + turn % 2;
    ++turn;
    const std::string expected = format_transcript(transcript, cap);
    for (const std::size_t read_size : {3, 17, 61, 997, 8192}) {
      ASSERT_EQ(render_through_file(transcript, cap, read_size, threads), expected)
          << "reads of " << read_size << ", " << threads << " threads, cap " << cap << "\n"
          << transcript;
    }
  }
}

// Tool inputs of strings (escaped every way JSON allows), literals and
// numbers, against the whole document's writing: written in full when
// nothing is cut, and, when only their head is written, the same line
// shown. Inputs the fast writing leaves to the document are told apart.
// Each is written twice: from its text, and from the members the scan of
// its event listed, which must give the same.
TEST(TranscriptScan, WritesToolInputsAsTheDocumentWritesThem) {
  const std::string long_escaped = [] {
    std::string s;
    for (int i = 0; i < 40; ++i)
      s += "ab\\n\\\"c\\\\d\\u00e9 ";
    return s;
  }();
  const std::string long_wide = [] {
    std::string s;
    for (int i = 0; i < 300; ++i)
      s += i % 2 ? "\xe6\x97\xa5" : "\\u00e9";
    return s;
  }();
  struct Case {
    std::string input;
    bool fast; // written without the document
  };
  const std::vector<Case> cases = {
      {R"({"command":"printf \"a\\nb\"\n","description":"two\tlines"})", true},
      {R"({"s":"\/ \b \f \r \t \u0000 \u001f \u001F \u007f \u0022 \u005c \u002f \u0008 \u000A"})",
       true},
      {R"({"s":"caf\u00e9 \u65e5 \ud83d\ude00 \uD83D\uDE00 é"})", true},
      {R"({"b":"x","\u0061":"y","a b":true,"a!":null,"":false})", true},
      {R"({ "z" : "\n" , "y" : 7 , "x" : -12 })", true},
      {R"({"n":0,"m":18446744073709551,"k":-99999999999999999})", true},
      {"{\"old_string\":\"" + long_escaped + "\",\"file_path\":\"/src/a.rs\"}", true},
      {"{\"s\":\"" + long_wide + "\"}", true},
      {"{\"s\":\"" + std::string(150, ' ') + "x\\n" + std::string(150, ' ') + "y\"}", true},
      {R"({"z":"\n","a":-0})", false},
      {R"({"z":"\n","a":1.5})", false},
      {R"({"z":"\n","a":123456789012345678901234})", false},
      {R"({"z":"\n","a":[1]})", false},
      {R"({"z":"\n","a":{"b":"c"}})", false},
      {R"({"z":"\n","a":[]})", false},
      {R"({})", true},
      {R"({ })", true},
  };
  CompactInput compact;
  event_scan::Scanner scanner;
  event_scan::Event event;
  for (const Case& c : cases) {
    const std::optional<json::Json> document = json::parse_strict_or_none(c.input);
    ASSERT_TRUE(document) << c.input;
    const std::string whole = json::dump_json(*document);
    const std::string line =
        R"({"type":"assistant","message":{"content":[{"type":"tool_use","input":)" + c.input +
        "}]}}";
    ASSERT_TRUE(scanner.scan(line, event)) << c.input;
    ASSERT_EQ(event.blocks.size(), 1u) << c.input;
    const event_scan::Block& block = event.blocks.front();
    // Listed unless a name holds an escape or a value is a container.
    EXPECT_EQ(block.input_members.listed, c.input.find("\\u0061") == std::string::npos &&
                                              c.input.find_first_of("[{", 1) == std::string::npos)
        << c.input;
    for (const bool from_list : {false, true}) {
      for (const std::size_t max_chars : {std::size_t{0}, std::size_t{1}, std::size_t{20},
                                          std::size_t{120}, whole.size(), std::string::npos}) {
        std::string line = "before ";
        const bool written =
            from_list && block.input_members.listed
                ? compact.append_one_line(block.input, block.input_members, event.input_members,
                                          line, max_chars)
                : compact.append_one_line(event_scan::Value(c.input, false), line, max_chars);
        ASSERT_EQ(written, c.fast) << c.input;
        EXPECT_EQ(line,
                  "before " + (written ? text::printable(text::truncate_one_line(whole, max_chars))
                                       : std::string()))
            << c.input << " cut at " << max_chars;
      }
    }
  }
}

// A whole number in a tool input is written as it stands exactly when the
// JSON library writes it back the same: whole numbers of every length up to
// the largest integers either way and one past them, and minus zero, each
// against the library's own writing, from the input's text and from the
// members the scan listed; fractions and exponents are left to the document.
TEST(TranscriptScan, WritesANumberAsItStandsOnlyWhenTheLibraryWritesItSo) {
  const std::vector<std::string> numbers = {"0",
                                            "-0",
                                            "7",
                                            "-7",
                                            "400",
                                            "1e2",
                                            "1E2",
                                            "-0.0",
                                            "1.0",
                                            "0.5",
                                            "123456789012345678",
                                            "-12345678901234567",
                                            "999999999999999999",
                                            "-99999999999999999",
                                            "1234567890123456789",
                                            "-1234567890123456789",
                                            "9223372036854775807",
                                            "9223372036854775808",
                                            "-9223372036854775808",
                                            "-9223372036854775809",
                                            "-9999999999999999999",
                                            "12345678901234567890",
                                            "18446744073709551615",
                                            "18446744073709551616",
                                            "99999999999999999999",
                                            "123456789012345678901"};
  CompactInput compact;
  event_scan::Scanner scanner;
  event_scan::Event event;
  for (const std::string& number : numbers) {
    // The escaped line feed sends the input through the writing, not out as its text.
    const std::string input = R"({"z":"\n","a":)" + number + "}";
    const std::optional<json::Json> document = json::parse_strict_or_none(input);
    ASSERT_TRUE(document) << number;
    const std::string whole = json::dump_json(*document);
    // Fractions and exponents are left to the document, even those it
    // writes back the same.
    const bool as_it_stands = number.find_first_of(".eE") == std::string::npos &&
                              json::dump_json((*document)["a"]) == number;
    const std::string line =
        R"({"type":"assistant","message":{"content":[{"type":"tool_use","input":)" + input + "}]}}";
    ASSERT_TRUE(scanner.scan(line, event)) << number;
    const event_scan::Block& block = event.blocks.front();
    ASSERT_TRUE(block.input_members.listed) << number;
    // No space is in it: its one line is the whole of it.
    std::string from_text;
    ASSERT_EQ(compact.append_one_line(block.input, from_text, whole.size()), as_it_stands)
        << number;
    EXPECT_EQ(from_text, as_it_stands ? whole : "") << number;
    std::string from_list;
    ASSERT_EQ(compact.append_one_line(block.input, block.input_members, event.input_members,
                                      from_list, whole.size()),
              as_it_stands)
        << number;
    EXPECT_EQ(from_list, as_it_stands ? whole : "") << number;
    // Rendered, the call shows the same line whichever way it was written.
    const std::string transcript = line + "\n";
    EXPECT_EQ(format_transcript(transcript), tree_reference::format_transcript(transcript))
        << number;
  }
}

// A tool input written afresh (out of order, or with escapes the library
// writes otherwise) is folded as it is written and left off once its line
// is full: the line is that of the whole input, wherever the cut falls
// among runs of spaces, escapes and characters outside ASCII, for every
// length up to the whole input's and past it.
TEST(TranscriptScan, AToolInputsLineIsTheWholeInputsWhereverItIsCut) {
  for (const std::string input :
       {R"({"path":"/a b/c","old_string":"fn a() {\n    let b = \"C:\\\\k\";\n}   x"})",
        R"({"s":"caf\u00e9 \u65e5                    \/ end","a":"                 z"})",
        R"({"s":"\u200b\u001b[2J \u2028 x\u00a0\u00a0y","a":"\u0000"})",
        R"({"b":"\ud83d\ude00\u3000\u3000 \u0085x\u00ad\u202e😀 \/","a":"\t\u00a0"})"}) {
    const std::optional<json::Json> document = json::parse_strict_or_none(input);
    ASSERT_TRUE(document) << input;
    const std::string whole = json::dump_json(*document);
    CompactInput compact;
    for (std::size_t max_chars = 0; max_chars <= whole.size() + 1; ++max_chars) {
      std::string line;
      ASSERT_TRUE(compact.append_one_line(event_scan::Value(input, false), line, max_chars))
          << input;
      EXPECT_EQ(line, text::printable(text::truncate_one_line(whole, max_chars)))
          << input << " cut at " << max_chars;
    }
  }
}

// Lines whose tool input holds an escape the strict reader refuses, beside
// good ones: passed over, or shown, as the whole document reading does.
TEST(TranscriptScan, RendersInputsWithBadEscapesAsTheWholeDocumentReadingDoes) {
  const auto call = [](std::string_view input) {
    return fmt::format(R"({{"type":"assistant","message":{{"content":[{{"type":"tool_use",)"
                       R"("id":"t","name":"Bash","input":{}}}]}}}})",
                       input) +
           "\n";
  };
  for (const std::string_view input :
       {R"({"command":"a\xb"})", R"({"command":"\u12"})", R"({"command":"\u00G9"})",
        R"({"command":"\ud83d"})", R"({"command":"\ude00"})", R"({"command":"\ud83d\u0041"})",
        R"({"command":"\ud83dx"})", R"({"\q":"a"})", R"({"command":"a\"})"}) {
    const std::string transcript = call(R"({"command":"ls\n"})") + call(input) +
                                   call(R"({"command":"pwd\t"})") +
                                   R"({"type":"result","result":"done"})" + "\n";
    EXPECT_EQ(format_transcript(transcript), tree_reference::format_transcript(transcript))
        << input;
  }
}

} // namespace
} // namespace ovrin::run
