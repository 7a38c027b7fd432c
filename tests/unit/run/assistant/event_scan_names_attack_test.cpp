// The member names an event line is read by, written every way an assistant
// could be led to write them: as they are, with a letter escaped, one byte
// short or long, with an escaped quote inside, twice in one object, and in
// objects of other kinds where they mean nothing. The scan must take
// exactly the lines the strict reader takes, hand back the members the
// document holds under those names and no decoy in their place, and never
// read a byte past the end of what is in memory.

#include "base/strict_json.hpp"
#include "base/text.hpp"
#include "render_through_file.hpp"
#include "run/assistant/event_scan.hpp"
#include "run/assistant/transcript.hpp"
#include "transcript_tree_reference.hpp"

#include <array>
#include <cstring>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::run {
namespace {

// Every name the rendering reads, at any kind of object.
const std::vector<std::string>& known_names() {
  static const std::vector<std::string> names = {
      "type", "result", "message", "cost_usd", "total_cost_usd", "content",
      "text", "id",     "name",    "input",    "is_error",       "tool_use_id"};
  return names;
}

std::string escaped_letter(const std::string& name, std::size_t at) {
  return name.substr(0, at) + fmt::format("\\u{:04x}", static_cast<int>(name[at])) +
         name.substr(at + 1);
}

// `name` as it stands between quotes: each spelling but the first two is
// another name, though it starts or ends like this one.
std::vector<std::string> spellings(const std::string& name) {
  return {name,
          escaped_letter(name, 0),
          escaped_letter(name, name.size() - 1),
          name.substr(0, name.size() - 1),
          name + "s",
          name + "\\\"",
          "\\\"" + name};
}

// Where a list of members is put in a line: each kind of object the scan
// reads, and objects of other kinds that hold the same names.
const std::vector<std::pair<std::string, std::string>>& places() {
  static const std::vector<std::pair<std::string, std::string>> wrappers = {
      {"{", "}"},                                                 // the event
      {R"({"type":"user","message":{)", "}}"},                    // its message
      {R"({"type":"assistant","message":{"content":[{)", "}]}}"}, // a block
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","input":{)", "}}]}}"},
      {R"({"type":"result","modelUsage":{)", "}}"},               // other objects
      {R"({"type":"user","message":{"content":[[{)", "}],7]}})"}, // a list among blocks
      {R"({"type":"user","message":{"content":[{"type":"tool_result","content":[{)", "}]}]}})"},
  };
  return wrappers;
}

// Two members of the names given, their values such that a name taken for
// another shows: a message with a block, and a text.
std::string members(const std::string& first, const std::string& second) {
  return fmt::format(R"("{}":{{"content":[{{"type":"text","text":"one","id":"i"}}]}},"{}":"two")",
                     first, second);
}

// A line for each name as it may be written, alone or twice in one object,
// in each place; `cut` tells the lines whose every head is read too.
struct NameLine {
  std::string line;
  bool cut;
};

std::vector<NameLine> name_lines() {
  std::vector<NameLine> lines;
  for (const auto& [head, tail] : places()) {
    for (const std::string& name : known_names()) {
      const std::vector<std::string> written = spellings(name);
      for (const std::string& a : written) {
        lines.push_back({head + "\"" + a + "\":1" + tail, true});
        for (const std::string& b : written)
          lines.push_back({head + members(a, b) + tail, false});
      }
    }
  }
  return lines;
}

// `text` as the last bytes of a buffer of its exact size, so that a read
// past them is a fault the address sanitizer reports.
std::unique_ptr<char[]> exact_copy(std::string_view text) {
  std::unique_ptr<char[]> buffer(new char[text.size()]);
  std::memcpy(buffer.get(), text.data(), text.size());
  return buffer;
}

// Whether the scan's `value` is what the document holds as `name` in
// `object`, which is null when the scan has no object there.
::testing::AssertionResult same_member(const event_scan::Value& value, const json::Json* object,
                                       const std::string& name) {
  if (object == nullptr || !object->is_object() || !object->contains(name)) {
    if (!value.present()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "`" << name << "` read as " << text::debug_quote(value.text()) << ", absent";
  }
  const std::optional<json::Json> read = json::parse_strict_or_none(value.text());
  if (read && *read == (*object)[name]) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "`" << name << "` read as " << text::debug_quote(value.text()) << ", the document has "
         << json::dump_json((*object)[name]);
}

// The scan's members of `event` against the document's, for a line both
// took.
void expect_members_of_document(const event_scan::Event& event, const json::Json& document,
                                const std::string& shown) {
  const json::Json* root = document.is_object() ? &document : nullptr;
  EXPECT_TRUE(same_member(event.type, root, "type")) << shown;
  EXPECT_TRUE(same_member(event.result, root, "result")) << shown;
  EXPECT_TRUE(same_member(event.cost_usd, root, "cost_usd")) << shown;
  EXPECT_TRUE(same_member(event.total_cost_usd, root, "total_cost_usd")) << shown;
  std::vector<const json::Json*> blocks;
  if (root != nullptr && root->contains("message") && (*root)["message"].is_object() &&
      (*root)["message"].contains("content") && (*root)["message"]["content"].is_array()) {
    for (const json::Json& item : (*root)["message"]["content"])
      if (item.is_object()) blocks.push_back(&item);
  }
  ASSERT_EQ(event.blocks.size(), blocks.size()) << shown;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const event_scan::Block& block = event.blocks[i];
    const std::array<std::pair<const event_scan::Value*, const char*>, 8> read = {{
        {&block.type, "type"},
        {&block.text, "text"},
        {&block.id, "id"},
        {&block.name, "name"},
        {&block.input, "input"},
        {&block.content, "content"},
        {&block.is_error, "is_error"},
        {&block.tool_use_id, "tool_use_id"},
    }};
    for (const auto& [value, name] : read)
      EXPECT_TRUE(same_member(*value, blocks[i], name)) << "block " << i << " of " << shown;
  }
}

// Each line, and each head a cut write would leave of a lone name's line,
// read alone at the very end of its buffer, and each whole line read in
// place with its line feed and 0 to 20 bytes of the next line after it, so
// that each name lies at every distance from the end: taken exactly when
// the strict reader takes it, with the document's members.
TEST(EventScanNamesAttack, NamesWrittenEveryWayAreReadAsTheStrictReaderReadsThem) {
  const std::string next = R"({"type":"result","result":"next"})";
  event_scan::Scanner scanner;
  event_scan::Event event;
  for (const auto& [whole, cut] : name_lines()) {
    for (std::size_t size = cut ? 1 : whole.size(); size <= whole.size(); ++size) {
      const std::string_view line(whole.data(), size);
      const std::optional<json::Json> document = json::parse_strict_or_none(line);
      const std::string shown = text::debug_quote(line);
      {
        const auto buffer = exact_copy(line);
        ASSERT_EQ(scanner.scan(std::string_view(buffer.get(), size), event), document.has_value())
            << shown;
        if (document) expect_members_of_document(event, *document, shown);
      }
      // Only whole lines are read in place with what follows them: a head
      // was met above as the end of its buffer.
      if (size != whole.size()) continue;
      for (std::size_t after = 0; after <= 20; ++after) {
        const std::string held = std::string(line) + "\n" + next.substr(0, after);
        const auto buffer = exact_copy(held);
        const char* const feed = scanner.scan_line(buffer.get(), buffer.get() + held.size(), event);
        ASSERT_EQ(feed, document ? buffer.get() + size : nullptr)
            << shown << " with " << after << " bytes after it";
        if (document) expect_members_of_document(event, *document, shown);
      }
    }
  }
}

// A turn whose every member the rendering shows sits beside decoys: names
// one byte short or long, or with a quote inside, holding other texts, and
// the shown names now and then escaped. Read from disk in pieces of the
// size `ovrin transcript` reads, each line shifted so that every one of its
// bytes falls on the last byte of a piece: rendered as the whole document
// reading renders it, decoys never shown, with one scanning thread and
// with none.
TEST(EventScanNamesAttack, NamesAcrossEveryPieceEdgeRenderAsTheWholeDocumentReadingDoes) {
  constexpr std::size_t piece = 64 * 1024;
  const std::vector<std::string> turn = {
      R"({"typ":"result","type":"assistant","types":"user","message":{"content":[)"
      R"({"text\"":"decoy","t\u0065xt":"said plainly","type":"text","tex":"decoy"},)"
      R"({"type":"tool_use","i\u0064":"toolu_1","nam":"decoy","name":"Bash","input":)"
      R"({"type":"plain","command":"ls"},"inputs":{"command":"decoy"}}],"contents":[]}})",
      R"({"type":"user","message":{"\u0063ontent":[{"type":"tool_result","is_erro":false,)"
      R"("tool_use_id":"toolu_1","is_erro\u0072":true,"content":"it broke","conten":"decoy"}]}})",
      R"({"type":"result","result":"all done","result\"":"decoy","cost_us":9,"cost_usd":0.25,)"
      R"("total_cost_usd\"":8,"total_cost_us\u0064":0.5,"modelUsage":{"type":"assistant"}})",
  };
  const std::string filler_head = R"({"type":"system","filler":")";
  const std::string filler_tail = "\"}\n";
  for (std::size_t shifted = 0; shifted < turn.size(); ++shifted) {
    const std::string& line = turn[shifted];
    const std::size_t first = piece - line.size() - 2;
    for (std::size_t start = first; start <= piece + 2; ++start) {
      std::string transcript;
      for (std::size_t i = 0; i < shifted; ++i)
        transcript += turn[i] + "\n";
      transcript +=
          filler_head +
          std::string(start - transcript.size() - filler_head.size() - filler_tail.size(), 'f') +
          filler_tail;
      ASSERT_EQ(transcript.size(), start);
      for (std::size_t i = shifted; i < turn.size(); ++i)
        transcript += turn[i] + "\n";
      const std::string expected = tree_reference::format_transcript(transcript);
      ASSERT_NE(expected.find("said plainly"), std::string::npos);
      ASSERT_EQ(expected.find("decoy"), std::string::npos);
      for (const std::size_t threads : {0, 1}) {
        ASSERT_EQ(render_through_file(transcript, transcript_line_cap, piece, threads), expected)
            << "line " << shifted << " from byte " << start << ", " << threads
            << " scanning threads";
      }
    }
  }
}

} // namespace
} // namespace ovrin::run
