// The record reader against the reader it replaced, which built the whole
// JSON tree first and took the fields from it: on thousands of texts made by
// mutating valid records, both accept the same texts, give the same record,
// and refuse with the same message. Reading only some members must accept and
// refuse the same texts too, and give the same values for what it keeps.

#include "base/error.hpp"
#include "base/strict_json.hpp"
#include "support/error_of.hpp"
#include "workspace/run_record.hpp"
#include "workspace/run_record_members.hpp"
#include "workspace/run_record_reader.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace ovrin::workspace {
namespace {

using json::Json;
using JsonObject = Json::object_t;

// ---- the tree reader, as it was ---------------------------------------------

Json* find(JsonObject& members, std::string_view key) {
  auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

[[noreturn]] void missing(std::string_view key) {
  throw Error(fmt::format("missing field `{}`", key));
}

std::string take_string(Json& value) {
  if (!value.is_string()) json::as_string(value); // throws the type error
  return std::move(value.get_ref<std::string&>());
}

std::string required_string(JsonObject& m, std::string_view key) {
  Json* v = find(m, key);
  if (v == nullptr) missing(key);
  return take_string(*v);
}

// Absent reads as the default; present (null included) must have the type.
std::string string_or_empty(JsonObject& m, std::string_view key) {
  Json* v = find(m, key);
  return v == nullptr ? std::string() : take_string(*v);
}

template <class T> T value_or(JsonObject& m, std::string_view key, T fallback) {
  Json* v = find(m, key);
  return v == nullptr ? fallback : json::as<T>(*v);
}

// The optional fields: absent and null both read as nothing.
std::optional<std::string> optional_string(JsonObject& m, std::string_view key) {
  Json* v = find(m, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return take_string(*v);
}

std::optional<std::uint32_t> optional_u32(JsonObject& m, std::string_view key) {
  Json* v = find(m, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return json::as_u32(*v);
}

std::vector<std::string> string_list(JsonObject& m, std::string_view key) {
  std::vector<std::string> out;
  Json* v = find(m, key);
  if (v == nullptr) return out;
  if (!v->is_array()) json::as_array(*v); // throws the type error
  auto& items = v->get_ref<Json::array_t&>();
  out.reserve(items.size());
  for (Json& item : items)
    out.push_back(take_string(item));
  return out;
}

// Struct-valued members name the struct in their type error, the way the
// records' readers have always worded it.
JsonObject& struct_members(Json& value, std::string_view name) {
  if (!value.is_object()) {
    throw Error(fmt::format("invalid type: {}, expected struct {}", json::describe(value), name));
  }
  return value.get_ref<JsonObject&>();
}

Usage read_usage(JsonObject& parent) {
  Usage u;
  Json* v = find(parent, "usage");
  if (v == nullptr) return u;
  JsonObject& m = struct_members(*v, "Usage");
  u.input_tokens = value_or<std::uint64_t>(m, "input_tokens", 0);
  u.output_tokens = value_or<std::uint64_t>(m, "output_tokens", 0);
  u.cache_read_tokens = value_or<std::uint64_t>(m, "cache_read_tokens", 0);
  u.cache_creation_tokens = value_or<std::uint64_t>(m, "cache_creation_tokens", 0);
  u.list_usd = value_or<double>(m, "list_usd", 0.0);
  return u;
}

Turn read_turn(Json& value) {
  JsonObject& m = struct_members(value, "Turn");
  Turn t;
  Json* n = find(m, "n");
  if (n == nullptr) missing("n");
  t.n = json::as_u32(*n);
  t.model = required_string(m, "model");
  t.cost_usd = value_or<double>(m, "cost_usd", 0.0);
  t.ok = value_or<bool>(m, "ok", false);
  t.gate = string_or_empty(m, "gate");
  t.commits = value_or<std::uint32_t>(m, "commits", 0);
  t.usage = read_usage(m);
  t.context_pressure = value_or<bool>(m, "context_pressure", false);
  return t;
}

std::vector<Turn> read_turns(JsonObject& m) {
  std::vector<Turn> out;
  Json* v = find(m, "turns");
  if (v == nullptr) return out;
  if (!v->is_array()) json::as_array(*v); // throws the type error
  auto& items = v->get_ref<Json::array_t&>();
  out.reserve(items.size());
  for (Json& item : items)
    out.push_back(read_turn(item));
  return out;
}

RunRecord tree_reader(std::string_view text) {
  Json doc;
  try {
    // The reader that keeps no count of positions is the quicker by far; a
    // text it refuses is read again only for the message.
    std::optional<Json> quick = json::parse_strict_or_none(text);
    doc = quick ? std::move(*quick) : json::parse_strict(text);
  } catch (const nlohmann::json::exception& e) {
    // The strict reader reports through Error; this only keeps a stray
    // library exception from escaping as something else.
    throw Error(e.what());
  }
  JsonObject& m = struct_members(doc, "RunRecord");
  RunRecord r;
  r.id = required_string(m, "id");
  r.repo = required_string(m, "repo");
  r.mode = workspace::StoredRecordMode::from_word(required_string(m, "mode"));
  r.prompt = required_string(m, "prompt");
  r.gate = required_string(m, "gate");
  r.branch = required_string(m, "branch");
  r.model = required_string(m, "model");
  r.status = workspace::StoredRunStatus::from_word(required_string(m, "status"));
  r.iteration = value_or<std::uint32_t>(m, "iteration", 0);
  r.cost_usd = value_or<double>(m, "cost_usd", 0.0);
  r.commits = value_or<std::uint32_t>(m, "commits", 0);
  r.pushed = value_or<bool>(m, "pushed", false);
  r.published_tip = optional_string(m, "published_tip");
  r.detail = string_or_empty(m, "detail");
  r.created_at = required_string(m, "created_at");
  r.ended_at = optional_string(m, "ended_at");
  r.pid = optional_u32(m, "pid");
  r.pid_started = optional_string(m, "pid_started");
  // Older records name the field `forge_pushed`; both at once is the same
  // field given twice.
  Json* remote = find(m, "remote_pushed");
  Json* forge = find(m, "forge_pushed");
  if (remote != nullptr && forge != nullptr) throw Error("duplicate field `remote_pushed`");
  if (Json* v = remote != nullptr ? remote : forge) r.remote_pushed = json::as_bool(*v);
  r.pr_url = optional_string(m, "pr_url");
  r.task = string_or_empty(m, "task");
  r.task_kind = workspace::StoredTaskKind::from_word(string_or_empty(m, "task_kind"));
  r.task_effort = workspace::StoredTaskEffort::from_word(string_or_empty(m, "task_effort"));
  r.escalations = value_or<std::uint32_t>(m, "escalations", 0);
  r.context_pressure_turns = value_or<std::uint32_t>(m, "context_pressure_turns", 0);
  r.verdict = workspace::StoredVerdict::from_word(string_or_empty(m, "verdict"));
  r.final_text = string_or_empty(m, "final_text");
  r.next_filed = string_list(m, "next_filed");
  r.subtasks_filed = string_list(m, "subtasks_filed");
  r.usage = read_usage(m);
  r.turns = read_turns(m);
  r.claude_pid = optional_u32(m, "claude_pid");
  r.claude_pid_started = optional_string(m, "claude_pid_started");
  return r;
}

// ---- comparing --------------------------------------------------------------

struct Outcome {
  std::optional<RunRecord> record;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

template <class Read> Outcome outcome(Read&& read) {
  Outcome o;
  o.error = testing::error_of([&] { o.record = read(); });
  return o;
}

std::string shown(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    out += b >= 0x20 && b < 0x7f ? std::string(1, c) : fmt::format("\\x{:02x}", b);
  }
  return out;
}

// `outcome` as a reader that keeps only `fields` should give it: the same
// error, or the record with every other member as a fresh record has it.
Outcome kept_only(Outcome o, const RecordFields& fields) {
  if (!o.record) return o;
  const RunRecord fresh;
  for (std::size_t i = 0; i < record_members::record.size(); ++i)
    if (!fields.keeps(i))
      std::visit([&](auto field) { *o.record.*field = fresh.*field; },
                 record_members::record[i].field);
  return o;
}

// Selections of members to read: none, a few as the reports take them, and
// one drawn at random on each call.
std::vector<RecordFields> selections() {
  static std::mt19937 random(77);
  RecordFields drawn{};
  for (const auto& member : record_members::record)
    if (random() % 3 == 0) drawn.add(RecordFields{member.name});
  return {RecordFields{},
          RecordFields{"repo", "mode", "status", "created_at", "pid", "pid_started", "task_kind",
                       "task_effort", "escalations"},
          RecordFields{"turns", "remote_pushed", "usage", "next_filed"},
          RecordTexts::without_long_texts, drawn};
}

// Whether both readers agree on `text`, the new one whatever members it
// keeps; the first few disagreements are reported with the text.
bool agree(std::string_view text, int& reported) {
  const Outcome old_reader = outcome([&] { return tree_reader(text); });
  const Outcome reader = outcome([&] { return parse_run_record(text); });
  bool same = reader == old_reader;
  std::string partly;
  for (const RecordFields& fields : selections()) {
    const Outcome partial = outcome([&] { return parse_run_record(text, fields); });
    if (partial == kept_only(old_reader, fields)) continue;
    same = false;
    partly = partial.record ? "a record unlike the whole one" : partial.error;
  }
  if (!same && reported++ < 5) {
    ADD_FAILURE() << "text: " << shown(text)
                  << "\n  tree reader: " << (old_reader.record ? "a record" : old_reader.error)
                  << "\n  reader: " << (reader.record ? "a record" : reader.error)
                  << "\n  reading some members: " << partly;
  }
  return same;
}

// Records to start from: every field, nulls, escapes and characters beyond
// ASCII, the older name of a field, members this version does not know.
const std::vector<std::string>& seeds() {
  static const std::vector<std::string> texts = {
      R"({"id":"0123456789abcdef","repo":"web","mode":"task","prompt":"fix \"it\"\n\tnow",)"
      R"("gate":"make test","branch":"ovrin","model":"haiku","status":"passed","iteration":3,)"
      R"("cost_usd":0.30000000000000004,"commits":2,"pushed":true,"published_tip":"8f14e45f",)"
      R"("detail":"gate passed",)"
      R"("created_at":"2026-12-10T11:57:07.125+00:00","ended_at":"2026-12-10T12:00:00+00:00",)"
      R"("pid":4242,"pid_started":"Sat Dec 12 08:49:27 2026","remote_pushed":false,)"
      R"("pr_url":null,"task":"0007","task_kind":"bug","task_effort":"small","escalations":1,)"
      R"("context_pressure_turns":0,"verdict":"","final_text":"done\\ \u00e9 \ud83d\ude00 é",)"
      R"("next_filed":["0008"],"subtasks_filed":[],"usage":{"input_tokens":10,)"
      R"("output_tokens":20,"cache_read_tokens":30,"cache_creation_tokens":40,"list_usd":0.5},)"
      R"("turns":[{"n":1,"model":"haiku","cost_usd":0.1,"ok":true,"gate":"fail","commits":0,)"
      R"("usage":{"input_tokens":1,"output_tokens":2,"cache_read_tokens":3,)"
      R"("cache_creation_tokens":4,"list_usd":0.1},"context_pressure":false},)"
      R"({"n":2,"model":"sonnet","cost_usd":2e-1,"ok":false,"gate":"pass","commits":2,)"
      R"("context_pressure":true}],"claude_pid":null,"claude_pid_started":"x"})",
      "{\n  \"created_at\": \"2026\",\n  \"status\": \"later\",\n  \"model\": \"m\",\n"
      "  \"branch\": \"b\",\n  \"gate\": \"g\",\n  \"prompt\": \"p\",\n  \"mode\": \"plan\",\n"
      "  \"repo\": \"r\",\n  \"id\": \"i\",\n  \"forge_pushed\": true,\n"
      "  \"future\": {\"a\": [1, -0, 1.5E+3, {\"b\": null}], \"c\": \"\\u0000\"},\n"
      "  \"turns\": [{\"model\": \"x\", \"n\": 4294967295, \"tool\": [true]}]\n}\n",
      R"({"id":"a","repo":"b","mode":"c","prompt":"d","gate":"e","branch":"f","model":"g",)"
      R"("status":"running","created_at":"h","usage":{"input_tokens":18446744073709551615,)"
      R"("list_usd":1},"escalations":0,"pid":null,"next_filed":["x","y"]})",
      // Indented as the writer writes it, turns and usages whole and in order.
      "{\n  \"id\": \"0123456789abcdef\",\n  \"repo\": \"web\",\n  \"mode\": \"task\",\n"
      "  \"prompt\": \"p\",\n  \"gate\": \"g\",\n  \"branch\": \"b\",\n  \"model\": \"m\",\n"
      "  \"status\": \"passed\",\n  \"created_at\": \"2026-12-10T11:57:07+00:00\",\n"
      "  \"usage\": {\n    \"input_tokens\": 31000,\n    \"output_tokens\": 55020,\n"
      "    \"cache_read_tokens\": 3616590,\n    \"cache_creation_tokens\": 273600,\n"
      "    \"list_usd\": 3.25\n  },\n  \"turns\": [\n    {\n      \"n\": 1,\n"
      "      \"model\": \"haiku\",\n      \"cost_usd\": 0.0101,\n      \"ok\": true,\n"
      "      \"gate\": \"fail\",\n      \"commits\": 0,\n      \"usage\": {\n"
      "        \"input_tokens\": 1001,\n        \"output_tokens\": 1834,\n"
      "        \"cache_read_tokens\": 120553,\n        \"cache_creation_tokens\": 9120,\n"
      "        \"list_usd\": 0.0101\n      },\n      \"context_pressure\": false\n    },\n"
      "    {\n      \"n\": 4294967295,\n      \"model\": \"opus\",\n      \"cost_usd\": 1e2,\n"
      "      \"ok\": false,\n      \"gate\": \"pass\",\n      \"commits\": 123456789,\n"
      "      \"usage\": {\n        \"input_tokens\": 0,\n        \"output_tokens\": "
      "18446744073709551615,\n"
      "        \"cache_read_tokens\": 1234567890123456789,\n        \"cache_creation_tokens\": 9,\n"
      "        \"list_usd\": -0.5\n      },\n      \"context_pressure\": true\n    }\n  ]\n}\n",
  };
  return texts;
}

// Pieces a mutation puts in: structure, literals, numbers at the edges of
// their types, escapes and bytes that are not UTF-8.
const std::vector<std::string>& pieces() {
  static const std::vector<std::string> list = {"{",
                                                "}",
                                                "[",
                                                "]",
                                                ",",
                                                ":",
                                                "\"",
                                                "\\",
                                                " ",
                                                "\n",
                                                "null",
                                                "true",
                                                "false",
                                                "0",
                                                "-1",
                                                "1.5",
                                                "1e400",
                                                "1e-400",
                                                "4294967296",
                                                "18446744073709551616",
                                                "-0",
                                                "01",
                                                "1.",
                                                "2E",
                                                "\"x\"",
                                                "\"\\u00e9\"",
                                                "\"\\ud800\"",
                                                "\"\\udc00\"",
                                                "\"\\uD83D\\uDE00\"",
                                                "\\u12",
                                                "{}",
                                                "[]",
                                                "[1,]",
                                                "{\"a\":1,}",
                                                "\"id\"",
                                                "\"forge_pushed\":true",
                                                "\"remote_pushed\":1",
                                                "\"n\":1",
                                                "\"model\":null",
                                                "\"usage\":[]",
                                                "\"turns\":{}",
                                                std::string(1, '\0'),
                                                "\x1f",
                                                "\x7f",
                                                "\xc3\xa9",
                                                "\xc3",
                                                "\xed\xa0\x80",
                                                "\xf4\x90\x80\x80",
                                                "\xff",
                                                "\xef\xbb\xbf"};
  return list;
}

bool tree_reader_accepts(std::string_view text) {
  try {
    tree_reader(text);
    return true;
  } catch (const Error&) {
    return false;
  }
}

std::string mutate(std::string text, std::mt19937& random) {
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  const int steps = 1 + static_cast<int>(pick(3));
  for (int step = 0; step < steps; ++step) {
    const std::size_t at = pick(text.size() + 1);
    switch (pick(5)) {
    case 0: // drop a span
      text.erase(at, 1 + pick(8));
      break;
    case 1: // put a piece in
      text.insert(at, pieces()[pick(pieces().size())]);
      break;
    case 2: // put a piece in place of a span
      text.replace(at, 1 + pick(6), pieces()[pick(pieces().size())]);
      break;
    case 3: // repeat a span, which repeats members
      if (at < text.size()) {
        const std::string span = text.substr(at, 1 + pick(40));
        text.insert(at, span);
      }
      break;
    default: // change one byte
      if (at < text.size()) text[at] = static_cast<char>(pick(256));
    }
  }
  return text;
}

TEST(RunRecordReader, AgreesWithTheTreeReaderOnMutatedRecords) {
  std::mt19937 random(20261212);
  int reported = 0;
  int accepted = 0;
  for (int i = 0; i < 6000; ++i) {
    const std::string& seed = seeds()[static_cast<std::size_t>(i) % seeds().size()];
    const std::string text = mutate(seed, random);
    agree(text, reported);
    accepted += tree_reader_accepts(text) ? 1 : 0;
  }
  EXPECT_EQ(reported, 0);
  // The mutations reach past the syntax into the fields: some texts still load.
  EXPECT_GT(accepted, 0);
}

// A record indented as the writer writes it, with one turn whose members
// (its usage's too) hold the values given, in their order.
std::string indented_record(const std::vector<std::pair<std::string, std::string>>& turn,
                            const std::vector<std::pair<std::string, std::string>>& usage) {
  const auto members = [](const std::vector<std::pair<std::string, std::string>>& list,
                          const std::string& indent) {
    std::string text;
    for (const auto& [name, value] : list)
      text += fmt::format("{}{}\"{}\": {}", text.empty() ? "" : ",\n", indent, name, value);
    return text;
  };
  std::vector<std::pair<std::string, std::string>> with_usage = turn;
  for (auto& [name, value] : with_usage)
    if (name == "usage") value = "{\n" + members(usage, "        ") + "\n      }";
  return "{\n  \"id\": \"i\",\n  \"repo\": \"r\",\n  \"mode\": \"task\",\n  \"prompt\": \"p\",\n"
         "  \"gate\": \"g\",\n  \"branch\": \"b\",\n  \"model\": \"m\",\n  \"status\": "
         "\"passed\",\n"
         "  \"created_at\": \"c\",\n  \"turns\": [\n    {\n" +
         members(with_usage, "      ") + "\n    }\n  ]\n}\n";
}

// Turns and usages written as the writer writes them are checked in a pass
// of their own: every member of them, given each value at the edges of its
// type and of every other type, reads as the tree reader reads it.
TEST(RunRecordReader, AgreesWithTheTreeReaderOnEachValueOfAnIndentedTurn) {
  const std::vector<std::pair<std::string, std::string>> turn = {
      {"n", "1"},     {"model", "\"haiku\""},       {"cost_usd", "0.0101"},
      {"ok", "true"}, {"gate", "\"fail\""},         {"commits", "0"},
      {"usage", ""},  {"context_pressure", "false"}};
  const std::vector<std::pair<std::string, std::string>> usage = {{"input_tokens", "1001"},
                                                                  {"output_tokens", "1834"},
                                                                  {"cache_read_tokens", "120553"},
                                                                  {"cache_creation_tokens", "9120"},
                                                                  {"list_usd", "0.0101"}};
  const std::vector<std::string> values = {"0",
                                           "7",
                                           "01",
                                           "-0",
                                           "-1",
                                           "1.5",
                                           "1.",
                                           "1e2",
                                           "1E-2",
                                           "2e400",
                                           "999999999",
                                           "4294967295",
                                           "4294967296",
                                           "9999999999",
                                           "1234567890123456789",
                                           "18446744073709551615",
                                           "18446744073709551616",
                                           "99999999999999999999",
                                           "true",
                                           "false",
                                           "null",
                                           "\"x\"",
                                           "\"\\u00e9\"",
                                           "\"a\\\"b\"",
                                           "[]",
                                           "{}",
                                           "tru",
                                           "\"\x01\"",
                                           std::string(310, '9'),
                                           std::string(298, '9') + ".5",
                                           std::string(297, '9') + ".5",
                                           "-",
                                           "-01",
                                           "-0.0",
                                           "0.5",
                                           ".5",
                                           "1.5.5",
                                           "1.5e",
                                           "1.5E+1",
                                           "-x",
                                           "truex",
                                           "false0",
                                           "fals",
                                           "t",
                                           "nul",
                                           "\"\"",
                                           "\"fourteen bytes\"",
                                           "\"fifteen bytes..\"",
                                           "\"sixteen bytes...\"",
                                           "\"a word longer than sixteen bytes\"",
                                           "\"caf\xc3\xa9\"",
                                           "\"\xff\"",
                                           "\"a\tb\"",
                                           "\"unclosed"};
  int reported = 0;
  const auto try_each = [&](auto& list, const auto& make) {
    for (auto& member : list) {
      if (member.first == "usage") continue;
      const std::string kept = member.second;
      for (const std::string& value : values) {
        member.second = value;
        agree(make(), reported);
      }
      member.second = kept;
    }
  };
  auto turn_values = turn;
  auto usage_values = usage;
  const auto make = [&] { return indented_record(turn_values, usage_values); };
  agree(make(), reported); // as written, the pass takes it whole
  try_each(turn_values, make);
  try_each(usage_values, make);
  EXPECT_EQ(reported, 0);
}

// `text` with `filler` put around every bracket, comma and colon outside
// its strings, and before and after the whole.
std::string spaced(std::string_view text, std::string_view filler) {
  std::string out(filler);
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    const bool structural = std::string_view("{}[],:").find(c) != std::string_view::npos;
    if (structural) out += filler;
    out += c;
    if (structural) out += filler;
    in_string = c == '"';
  }
  return out + std::string(filler);
}

// White space is passed a word at a time where it runs long: runs of every
// length about a word's, other white space among the spaces, bytes that
// only look like white space, and texts that end inside a run all read as
// the tree reader reads them.
TEST(RunRecordReader, AgreesWithTheTreeReaderOnRunsOfWhiteSpace) {
  const std::vector<std::string> fillers = {
      "",
      " ",
      std::string(7, ' '),
      std::string(8, ' '),
      std::string(9, ' '),
      std::string(17, ' '),
      "\n      ",
      "\n        \t",
      "\r\n\t  \t  \n    ",
      "       \v       ", // not white space in JSON
      "   \f",
      "  \xc2\xa0  ", // a no-break space
      "      \0 ",
  };
  int reported = 0;
  for (const std::string& seed : seeds())
    for (const std::string& filler : fillers) {
      const std::string text = spaced(seed, filler);
      agree(text, reported);
      // Cut inside the last run, fewer bytes left than a word.
      agree(std::string_view(text).substr(0, text.size() - filler.size() / 2), reported);
    }
  EXPECT_EQ(reported, 0);
  EXPECT_TRUE(tree_reader_accepts(spaced(seeds().front(), std::string(17, ' '))));
}

// Records put together member by member, in any order, with values of the
// right type or of any other, some members left out and some given twice:
// where more than one field is wrong, the message must name the one the tree
// reader named.
TEST(RunRecordReader, AgreesWithTheTreeReaderOnWhichFieldErrorComesFirst) {
  // Each field with a value of its type, and values of every other type.
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"id", "\"i\""},
      {"repo", "\"r\""},
      {"mode", "\"task\""},
      {"prompt", "\"p\\u00e9\""},
      {"gate", "\"g\""},
      {"branch", "\"b\""},
      {"model", "\"m\""},
      {"status", "\"passed\""},
      {"iteration", "3"},
      {"cost_usd", "1.5"},
      {"commits", "2"},
      {"pushed", "true"},
      {"published_tip", "\"8f14e45fceea167a5a36dedd4bea2543c0ffee42\""},
      {"detail", "\"d\""},
      {"created_at", "\"2026\""},
      {"ended_at", "null"},
      {"pid", "12"},
      {"pid_started", "\"s\""},
      {"remote_pushed", "false"},
      {"pr_url", "null"},
      {"task", "\"0001\""},
      {"task_kind", "\"bug\""},
      {"task_effort", "\"small\""},
      {"escalations", "0"},
      {"context_pressure_turns", "1"},
      {"verdict", "\"\""},
      {"final_text", "\"done\\n\""},
      {"next_filed", "[\"0002\"]"},
      {"subtasks_filed", "[]"},
      {"usage", "{\"input_tokens\":5,\"list_usd\":0.25}"},
      {"turns", "[{\"n\":1,\"model\":\"haiku\"}]"},
      {"claude_pid", "null"},
      {"claude_pid_started", "\"c\""},
      {"future", "{\"a\":[1]}"}};
  const std::vector<std::string> values = {
      "\"text\"",
      "\"\\u00e9\\n\"",
      "null",
      "true",
      "false",
      "0",
      "7",
      "-1",
      "-0",
      "1.5",
      "2.0",
      "4294967296",
      "18446744073709551616",
      "[]",
      "[\"a\",\"b\"]",
      "[\"a\",1,null]",
      "[[]]",
      "{}",
      "{\"input_tokens\":5,\"list_usd\":0.25}",
      "{\"input_tokens\":-1,\"output_tokens\":\"x\"}",
      "{\"list_usd\":null,\"output_tokens\":1.5}",
      "{\"extra\":{\"deep\":[1]}}",
      "[{\"n\":1,\"model\":\"haiku\"}]",
      "[{\"model\":\"m\"}]",
      "[{\"n\":\"1\",\"model\":5}]",
      "[5,{\"n\":1}]",
      "[{\"n\":1,\"model\":\"m\",\"usage\":{\"input_tokens\":-1}},{\"n\":-1}]",
      "[{\"n\":2,\"model\":\"m\",\"ok\":1,\"gate\":null,\"usage\":7}]",
      "[{\"n\":1,\"model\":\"m\",\"commits\":1,\"commits\":2}]",
      "[{\"n\":1,\"ok\":\"yes\"}]",
      "[{\"gate\":5,\"usage\":{\"list_usd\":\"x\"}}]",
      "[{\"n\":1,\"model\":\"m\"},7,{\"model\":1}]"};
  std::mt19937 random(1207);
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  int reported = 0;
  int accepted = 0;
  for (int i = 0; i < 6000; ++i) {
    std::vector<std::pair<std::string, std::string>> members;
    for (const auto& [name, good] : fields) {
      if (pick(20) == 0) continue;
      members.emplace_back(name, pick(14) == 0 ? values[pick(values.size())] : good);
      if (pick(60) == 0) members.emplace_back(name, values[pick(values.size())]);
    }
    // The older name of `remote_pushed` now and then, alone or beside it.
    if (pick(8) == 0)
      members.emplace_back("forge_pushed", pick(2) ? "true" : values[pick(values.size())]);
    std::shuffle(members.begin(), members.end(), random);
    std::string text = "{";
    for (const auto& [name, value] : members) {
      if (text.size() > 1) text += pick(2) ? "," : ",\n ";
      text += fmt::format("\"{}\":{}", name, value);
    }
    text += "}";
    agree(text, reported);
    accepted += tree_reader_accepts(text) ? 1 : 0;
  }
  EXPECT_EQ(reported, 0);
  EXPECT_GT(accepted, 0);
}

// A member is named as `run.json` names it; one with an older name is kept
// under either.
TEST(RunRecordReader, MembersToKeepAreNamedAsTheRecordNamesThem) {
  const RunRecord record = parse_run_record(
      R"({"id":"a","repo":"b","mode":"c","prompt":"d","gate":"e","branch":"f","model":"g",)"
      R"("status":"passed","created_at":"h","forge_pushed":true})",
      RecordFields{"remote_pushed", "repo"});
  EXPECT_TRUE(record.remote_pushed);
  EXPECT_EQ(record.repo, "b");
  EXPECT_EQ(record.id, "");
  for (const char* name : {"forge_pushed", "turn", "n", ""})
    EXPECT_THROW(RecordFields{name}, std::invalid_argument) << name;
}

TEST(RunRecordReader, NestingIsCappedWhereTheStrictReaderCapsIt) {
  const std::string record =
      R"({"id":"a","repo":"b","mode":"c","prompt":"d","gate":"e","branch":"f","model":"g",)"
      R"("status":"passed","created_at":"h","future":)";
  // The record itself is one level, so 127 more fit.
  for (const std::size_t depth : {std::size_t{127}, std::size_t{128}}) {
    const std::string text = record + std::string(depth, '[') + std::string(depth, ']') + "}";
    int reported = 0;
    EXPECT_TRUE(agree(text, reported)) << depth;
    EXPECT_EQ(tree_reader_accepts(text), depth == 127) << depth;
  }
}

} // namespace
} // namespace ovrin::workspace
