/*
 * Checks how a run record survives its trip to run.json and back, and the helpers that find,
 * create and summarise records. One group of tests builds records in memory, writes them and
 * compares the file text or the reloaded record; another feeds hand-written JSON to the reader and
 * pins its error messages. Each test works in its own temporary directory, so the main state
 * shared between tests is the clock override, which has to be cleared after use. The listing tests
 * build a directory of runs, one subdirectory per run id, and check order, limits and what gets
 * skipped.
 */
#include "base/error.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "support/error_of.hpp"
#include "support/run_record_builder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "workspace/run_record.hpp"
#include "workspace/run_record_reader.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace ovrin::workspace {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::record_ids;
using testing::RunRecordBuilder;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// Sixteen lowercase hex digits, the only shape resolve_run_id accepts. required_members() spells
// out the same digits, so the two must change together.
constexpr const char* kId = "0123456789abcdef";

// Members of a hand-written run.json, raw JSON values in document order, so a
// case can drop, replace or add one.
using Members = std::vector<std::pair<std::string, std::string>>;

// These values have to match required_only() field by field, because RequiredFieldsOnly compares
// the two. EachRequiredFieldIsNeeded drops every entry in turn, so only a member the reader
// insists on belongs here.
Members required_members() {
  return {{"id", "\"0123456789abcdef\""},
          {"repo", "\"web\""},
          {"mode", "\"task\""},
          {"prompt", "\"fix it\""},
          {"gate", "\"make test\""},
          {"branch", "\"ovrin\""},
          {"model", "\"haiku\""},
          {"status", "\"passed\""},
          {"created_at", "\"2026-12-10T11:57:07.125+00:00\""}};
}

// Nothing is escaped: a value must already be valid JSON, with its own quotes if it is a string.
// That also lets a case insert a wrong type or a malformed number. An empty list gives "{}".
std::string object_text(const Members& members) {
  std::string out = "{";
  for (const auto& [name, value] : members) {
    // A length above 1 means a member already follows the brace, so the first member gets no
    // comma.
    if (out.size() > 1) out += ",";
    out += fmt::format("\"{}\":{}", name, value);
  }
  return out + "}";
}

// Works on its own copy, so the caller's list stays as it was. An existing member keeps its place
// and a new one goes last, so the result never gains a second member of the same name; the
// duplicate tests have to assemble their text by hand.
Members with(Members members, const std::string& name, const std::string& value) {
  for (auto& m : members) {
    if (m.first == name) {
      m.second = value;
      return members;
    }
  }
  members.emplace_back(name, value);
  return members;
}

// A name that is not in the list leaves the copy unchanged.
Members without(Members members, const std::string& name) {
  std::erase_if(members, [&](const auto& m) { return m.first == name; });
  return members;
}

// The record in `dir`, or the rendered error.
std::pair<std::optional<RunRecord>, std::string> load(const fs::path& dir) {
  // Only Error is turned into text; any other exception escapes and fails the test. A successful
  // load pairs the record with an empty string, so tests can compare the string alone to tell the
  // outcomes apart.
  try {
    return {load_run_record(dir), ""};
  } catch (const Error& e) {
    return {std::nullopt, e.render()};
  }
}

// The directory belongs to this call, so a caller cannot know its path. Tests whose expected
// message contains the path write the file themselves and call load().
std::pair<std::optional<RunRecord>, std::string> load_text(const std::string& text) {
  TempDir dir;
  write_text(dir / "run.json", text);
  return load(dir.path());
}

// The in-memory twin of required_members(). Every field not set here keeps the builder's default,
// which must equal what the reader fills in for an absent member.
RunRecord required_only() {
  return RunRecordBuilder()
      .id(kId)
      .repo("web")
      .mode("task")
      .prompt("fix it")
      .gate("make test")
      .branch("ovrin")
      .model("haiku")
      .status(workspace::RunStatus::passed)
      .created_at("2026-12-10T11:57:07.125+00:00")
      .build();
}

// A record with every field set to something other than its default.
RunRecord full_record() {
  // The values are picked to strain the writer: 0.1 + 0.2 is 0.30000000000000004 as a double, the
  // prompt holds quotes, a newline and a tab, and the final text mixes a backslash, a two-byte
  // UTF-8 letter and a control byte. Fields not set here, such as repo and gate, come from the
  // builder's defaults and appear in the golden text too.
  return RunRecordBuilder()
      .id(kId)
      .prompt("fix \"the\" bug\n\tnow")
      .iteration(3)
      .cost_usd(0.1 + 0.2)
      .commits(2)
      .pushed(true)
      .published_tip("8f14e45fceea167a5a36dedd4bea2543c0ffee42")
      .detail("gate passed")
      .ended_at("2026-12-10T12:00:00+00:00")
      .remote_pushed(false)
      .task("0007")
      .task_kind("bug")
      .task_effort("small")
      .escalations(1)
      .final_text("done\\ \xc3\xa9\x01")
      .next_filed({"0008"})
      .usage({10, 20, 30, 40, 0.5})
      .turns({{1, "haiku", 0.1, true, "fail", 0, {1, 2, 3, 4, 0.1}, false},
              {2, "sonnet", 0.2, false, "pass", 2, {}, true}})
      .claude_pid(4242)
      .claude_pid_started("Sat Dec 12 08:49:27 2026")
      .build();
}

TEST(RunRecordFile, GoldenLayout) {
  TempDir dir;
  write_run_record(full_record(), dir.path());
  const std::string expected = R"({
  "id": "0123456789abcdef",
  "repo": "web",
  "mode": "task",
  "prompt": "fix \"the\" bug\n\tnow",
  "gate": "make test",
  "branch": "ovrin",
  "model": "haiku",
  "status": "passed",
  "iteration": 3,
  "cost_usd": 0.30000000000000004,
  "commits": 2,
  "pushed": true,
  "published_tip": "8f14e45fceea167a5a36dedd4bea2543c0ffee42",
  "detail": "gate passed",
  "created_at": "2026-12-10T11:57:07.125+00:00",
  "ended_at": "2026-12-10T12:00:00+00:00",
  "pid": null,
  "pid_started": null,
  "remote_pushed": false,
  "pr_url": null,
  "task": "0007",
  "task_kind": "bug",
  "task_effort": "small",
  "escalations": 1,
  "context_pressure_turns": 0,
  "verdict": "",
  "final_text": "done\\ é\u0001",
  "next_filed": [
    "0008"
  ],
  "subtasks_filed": [],
  "usage": {
    "input_tokens": 10,
    "output_tokens": 20,
    "cache_read_tokens": 30,
    "cache_creation_tokens": 40,
    "list_usd": 0.5
  },
  "turns": [
    {
      "n": 1,
      "model": "haiku",
      "cost_usd": 0.1,
      "ok": true,
      "gate": "fail",
      "commits": 0,
      "usage": {
        "input_tokens": 1,
        "output_tokens": 2,
        "cache_read_tokens": 3,
        "cache_creation_tokens": 4,
        "list_usd": 0.1
      },
      "context_pressure": false
    },
    {
      "n": 2,
      "model": "sonnet",
      "cost_usd": 0.2,
      "ok": false,
      "gate": "pass",
      "commits": 2,
      "usage": {
        "input_tokens": 0,
        "output_tokens": 0,
        "cache_read_tokens": 0,
        "cache_creation_tokens": 0,
        "list_usd": 0.0
      },
      "context_pressure": true
    }
  ],
  "claude_pid": 4242,
  "claude_pid_started": "Sat Dec 12 08:49:27 2026"
})";
  EXPECT_EQ(read_text(dir / "run.json"), expected);
}

// Covers very large and very small costs, where plain decimal notation would be longer than the
// exponent form.
TEST(RunRecordFile, CostsAreWrittenInTheirShortestForm) {
  TempDir dir;
  RunRecord record = required_only();
  record.cost_usd = 1e15;
  record.usage.list_usd = 2.5e-6;
  record.turns = {{1, "haiku", 1e-7, true, "pass", 0, {0, 0, 0, 0, 1.25}, false}};
  write_run_record(record, dir.path());
  const std::string text = read_text(dir / "run.json");
  // Each pattern includes the character after the number, so a longer rendering such as 1e15.0
  // would not match. list_usd is the last member of its object and is therefore followed by a
  // newline instead of a comma.
  for (const char* member : {"\"cost_usd\": 1e15,", "\"list_usd\": 2.5e-6\n", "\"cost_usd\": 1e-7,",
                             "\"list_usd\": 1.25\n"})
    EXPECT_NE(text.find(member), std::string::npos) << member << " in\n" << text;
  // Reading back an equal record shows that the short form loses no precision.
  const auto [loaded, error] = load(dir.path());
  ASSERT_TRUE(loaded) << error;
  EXPECT_EQ(*loaded, record);
}

TEST(RunRecordFile, WrittenRecordsReadBackEqual) {
  RunRecord empty_lists = required_only();
  // Zero and the empty string are real values for optional fields and must not come back as null.
  empty_lists.pid = 0;
  empty_lists.pid_started = "";
  empty_lists.pr_url = "https://forge.example/pr/1";
  empty_lists.remote_pushed = true;
  // 18446744073709551615 has no exact double, so this comes back equal only if the counter is
  // handled as an integer all the way.
  empty_lists.usage.input_tokens = std::numeric_limits<std::uint64_t>::max();
  empty_lists.iteration = std::numeric_limits<std::uint32_t>::max();
  const RunRecord cases[] = {required_only(), full_record(), empty_lists};
  for (const RunRecord& record : cases) {
    // A new directory for each case, so a record left by the previous one cannot be what gets
    // loaded.
    TempDir dir;
    write_run_record(record, dir.path());
    const auto [loaded, error] = load(dir.path());
    ASSERT_TRUE(loaded) << error;
    EXPECT_EQ(*loaded, record) << read_text(dir / "run.json");
  }
}

// The reader refuses a file that is not valid UTF-8, so a single stray byte from a prompt would
// make the whole record unreadable if it were written as it is. The byte 0xff cannot occur in
// UTF-8 and comes back as U+FFFD, the three bytes ef bf bd.
TEST(RunRecordFile, InvalidUtf8IsReplacedSoTheRecordStaysReadable) {
  TempDir dir;
  RunRecord record = required_only();
  record.prompt = "bad \xff byte";
  write_run_record(record, dir.path());
  const auto [loaded, error] = load(dir.path());
  ASSERT_TRUE(loaded) << error;
  EXPECT_EQ(loaded->prompt, "bad \xef\xbf\xbd byte");
}

// JSON has no notation for NaN or infinity, and the reader refuses null for a cost, so such values
// have to be stored as a number. All four places that hold a cost are covered, in the record and
// in a turn.
TEST(RunRecordFile, CostsThatAreNotFiniteAreStoredAsZero) {
  TempDir dir;
  RunRecord record = required_only();
  record.cost_usd = std::numeric_limits<double>::quiet_NaN();
  record.usage.list_usd = std::numeric_limits<double>::infinity();
  record.turns = {{1,
                   "haiku",
                   -std::numeric_limits<double>::infinity(),
                   true,
                   "pass",
                   0,
                   {0, 0, 0, 0, std::numeric_limits<double>::quiet_NaN()},
                   false}};
  write_run_record(record, dir.path());
  // The pattern begins in the middle of the name so that it matches both cost_usd and list_usd.
  EXPECT_EQ(read_text(dir / "run.json").find("_usd\": null"), std::string::npos);
  const auto [loaded, error] = load(dir.path());
  ASSERT_TRUE(loaded) << error;
  EXPECT_EQ(loaded->cost_usd, 0.0);
  EXPECT_EQ(loaded->usage.list_usd, 0.0);
  EXPECT_EQ(loaded->turns.at(0).cost_usd, 0.0);
  EXPECT_EQ(loaded->turns.at(0).usage.list_usd, 0.0);
}

TEST(RunRecordFile, FailedWritesNameTheFileAndKeepTheOldRecord) {
  TempDir dir;
  // No run directory: the temporary file cannot be written.
  try {
    write_run_record(required_only(), dir / "missing");
    ADD_FAILURE() << "wrote into a missing directory";
  } catch (const Error& e) {
    // Only the start of the message is compared, because the temporary file's name goes on after
    // "run.json.tmp." with a part this test does not fix. Calling rfind with position 0 can match
    // only at the beginning, which makes it a prefix test.
    const std::string prefix = "writing " + (dir / "missing" / "run.json.tmp.").string();
    EXPECT_EQ(e.message().rfind(prefix, 0), 0u) << e.render();
    // The last entry of the chain is the system's own reason, kept apart from the message that
    // names the file.
    EXPECT_EQ(e.chain().back(), "No such file or directory");
  }
  // The writer must not create the run directory itself; callers such as put_record() do that
  // first.
  EXPECT_FALSE(fs::exists(dir / "missing"));

  // A directory where run.json belongs: the rename fails and nothing is left.
  fs::create_directories(dir / "run" / "run.json" / "keep");
  // The temporary file is written beside run.json, so here that step succeeds and the failure
  // comes from the rename.
  try {
    write_run_record(required_only(), dir / "run");
    ADD_FAILURE() << "replaced a directory";
  } catch (const Error& e) {
    // The message names both paths with the unpredictable suffix between them, so its start and
    // its end are checked separately.
    EXPECT_EQ(e.message().rfind("renaming " + (dir / "run" / "run.json.tmp.").string(), 0), 0u)
        << e.render();
    const std::string to = " to " + (dir / "run" / "run.json").string();
    EXPECT_EQ(e.message().substr(e.message().size() - to.size()), to);
  }
  // Listing the directory proves that the temporary file was removed after the failed rename and
  // that the blocking directory is still there.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir / "run"))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"run.json"});
}

// Members left out of the file must load as the defaults that the builder uses.
TEST(RunRecordRead, RequiredFieldsOnly) {
  const auto [loaded, error] = load_text(object_text(required_members()));
  ASSERT_TRUE(loaded) << error;
  EXPECT_EQ(*loaded, required_only());
}

TEST(RunRecordRead, EachRequiredFieldIsNeeded) {
  for (const auto& [name, value] : required_members()) {
    const auto [loaded, error] = load_text(object_text(without(required_members(), name)));
    EXPECT_FALSE(loaded) << name;
    // The whole message is compared: a missing field is reported without a line and column, unlike
    // a duplicate or a syntax error.
    EXPECT_EQ(error, "missing field `" + name + "`");
  }
}

// Null and absent are different things. A member such as detail may be left out, yet null for it
// is an error; only the fields listed first accept null.
TEST(RunRecordRead, NullOnlyForOptionalFields) {
  const char* optional[] = {"published_tip", "ended_at",          "pid", "pid_started", "pr_url",
                            "claude_pid",    "claude_pid_started"};
  for (const char* name : optional) {
    const auto [loaded, error] = load_text(object_text(with(required_members(), name, "null")));
    EXPECT_TRUE(loaded) << name << ": " << error;
  }
  struct Case {
    const char* name;
    const char* error;
  };
  // forge_pushed is the older name of remote_pushed and is held to the same type, so it refuses
  // null in the same way.
  const Case refused[] = {
      {"id", "invalid type: null, expected a string"},
      {"created_at", "invalid type: null, expected a string"},
      {"detail", "invalid type: null, expected a string"},
      {"final_text", "invalid type: null, expected a string"},
      {"iteration", "invalid type: null, expected u32"},
      {"cost_usd", "invalid type: null, expected f64"},
      {"pushed", "invalid type: null, expected a boolean"},
      {"remote_pushed", "invalid type: null, expected a boolean"},
      {"forge_pushed", "invalid type: null, expected a boolean"},
      {"next_filed", "invalid type: null, expected a sequence"},
      {"turns", "invalid type: null, expected a sequence"},
      {"usage", "invalid type: null, expected struct Usage"},
  };
  for (const auto& c : refused) {
    const auto [loaded, error] = load_text(object_text(with(required_members(), c.name, "null")));
    EXPECT_FALSE(loaded) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

TEST(RunRecordRead, ValuesAndTheirErrors) {
  struct Case {
    const char* name;
    const char* value;
    const char* error; // "" when the record loads
  };
  // A number of the right kind but outside the range is an "invalid value", while the wrong kind
  // of JSON value is an "invalid type". So 4294967295 fits u32 and 4294967296 does not, -1 is out
  // of range, and 1.5 is the wrong type. A cost accepts a whole number, usage may hold just some
  // of its counters, and a turn needs n and model.
  const Case cases[] = {
      {"iteration", "4294967295", ""},
      {"iteration", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"commits", "-1", "invalid value: integer `-1`, expected u32"},
      {"escalations", "1.5", "invalid type: floating point `1.5`, expected u32"},
      {"pid", "\"12\"", "invalid type: string \"12\", expected u32"},
      {"cost_usd", "2", ""},
      {"usage", "{\"input_tokens\":18446744073709551615,\"list_usd\":1}", ""},
      {"usage", "{\"input_tokens\":-2}", "invalid value: integer `-2`, expected u64"},
      {"usage", "\"x\"", "invalid type: string \"x\", expected struct Usage"},
      {"turns", "[{\"model\":\"haiku\"}]", "missing field `n`"},
      {"turns", "[{\"n\":1}]", "missing field `model`"},
      {"turns", "[7]", "invalid type: integer `7`, expected struct Turn"},
      {"next_filed", "[\"0008\",8]", "invalid type: integer `8`, expected a string"},
      {"mode", "\"plan\"", ""},
  };
  for (const auto& c : cases) {
    const auto [loaded, error] = load_text(object_text(with(required_members(), c.name, c.value)));
    EXPECT_EQ(error, c.error) << c.name << " = " << c.value;
    // Also ties the two halves of the result together: a record exactly when no error is expected.
    EXPECT_EQ(loaded.has_value(), std::string(c.error).empty()) << c.name;
  }
  EXPECT_EQ(load_text("[]").second, "invalid type: sequence, expected struct RunRecord");
  // 1e400 is beyond the largest double, about 1.8e308, and must fail instead of loading as
  // infinity. The column depends on the length of the text before it, so only the start of the
  // message is compared.
  const std::string too_large =
      load_text(object_text(with(required_members(), "cost_usd", "1e400"))).second;
  EXPECT_EQ(too_large.rfind("number out of range at line 1 column ", 0), 0u) << too_large;
}

TEST(RunRecordRead, MembersGivenTwiceAreRefused) {
  const std::string base = object_text(required_members());
  // Drops the outer braces so that each case can append a further member to an otherwise valid
  // record.
  const std::string body = base.substr(1, base.size() - 2);
  struct Case {
    std::string text;
    std::string error_start;
  };
  // A repeat is refused even when both values agree, as with id, and also inside usage and inside
  // a turn. The old and new names of remote_pushed count as one field, so giving both is a
  // duplicate, reported under the current name.
  const Case cases[] = {
      {"{" + body + ",\"id\":\"0123456789abcdef\"}", "duplicate field `id` at line 1 column "},
      {"{" + body + ",\"remote_pushed\":true,\"forge_pushed\":true}",
       "duplicate field `remote_pushed`"},
      {"{" + body + ",\"usage\":{\"input_tokens\":1,\"input_tokens\":2}}",
       "duplicate field `input_tokens` at line 1 column "},
      {"{" + body + ",\"turns\":[{\"n\":1,\"model\":\"a\",\"ok\":true,\"ok\":false}]}",
       "duplicate field `ok` at line 1 column "},
  };
  for (const auto& c : cases) {
    const auto [loaded, error] = load_text(c.text);
    EXPECT_FALSE(loaded) << c.text;
    EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
  }
}

TEST(RunRecordRead, OlderNameAndUnknownMembers) {
  // Puts the old name in place of the current one, and the next three lines add an unknown member
  // at each level: the record, usage and a turn.
  Members members = with(required_members(), "forge_pushed", "true");
  members = with(members, "future", "{\"a\":[1,2]}");
  members = with(members, "usage", "{\"input_tokens\":5,\"surcharge\":1}");
  members = with(members, "turns", "[{\"n\":1,\"model\":\"haiku\",\"tool\":\"x\"}]");
  TempDir dir;
  // Written by hand instead of through load_text(), because the same directory is needed again for
  // the rewrite below.
  write_text(dir / "run.json", object_text(members));
  const auto [loaded, error] = load(dir.path());
  ASSERT_TRUE(loaded) << error;
  EXPECT_TRUE(loaded->remote_pushed);
  EXPECT_EQ(loaded->usage.input_tokens, 5u);
  EXPECT_EQ(loaded->turns.size(), 1u);

  // Unknown members disappear at the next write, and the field gets its name.
  write_run_record(*loaded, dir.path());
  const std::string text = read_text(dir / "run.json");
  for (const char* gone : {"future", "surcharge", "\"tool\"", "forge_pushed"})
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;
  EXPECT_NE(text.find("\"remote_pushed\": true"), std::string::npos);
}

TEST(RunRecordRead, FilesThatAreNotRecords) {
  TempDir dir;
  const std::string path = (dir / "run.json").string();
  EXPECT_EQ(load(dir.path()).second, "reading " + path + ": No such file or directory");

  // The encoding is checked while reading, before any parsing, so the message names the file and
  // not a position in the JSON.
  write_text(dir / "run.json", "{\"id\":\"\xff\"}");
  EXPECT_EQ(load(dir.path()).second, "reading " + path + ": stream did not contain valid UTF-8");

  // Spaces, newlines and tabs around the object are allowed; the next case shows that anything
  // else after it is not.
  write_text(dir / "run.json", " \n" + object_text(required_members()) + "\n\t ");
  EXPECT_EQ(load(dir.path()).second, "");

  write_text(dir / "run.json", object_text(required_members()) + " x");
  EXPECT_EQ(load(dir.path()).second.rfind("trailing characters at line 1 column ", 0), 0u);

  // An empty file is an error of its own, not a record made of defaults.
  write_text(dir / "run.json", "");
  EXPECT_EQ(load(dir.path()).second, "EOF while parsing a value at line 1 column 0");
}

// ---- listing ---------------------------------------------------------------

RunRecord record_at(const std::string& id, const std::string& created_at) {
  // The listing tests depend on just the id and the time, so the rest is left to the builder.
  return RunRecordBuilder().id(id).created_at(created_at).build();
}

// An empty dir_name means the directory is named after the record's id. Passing another name
// separates the two, which lets a test show which of them decides whether a run is listed.
void put_record(const fs::path& runs, const RunRecord& r, const std::string& dir_name = "") {
  const fs::path dir = runs / (dir_name.empty() ? r.id : dir_name);
  fs::create_directories(dir);
  write_run_record(r, dir);
}

// The order in which the directory lists the given names.
std::vector<std::string> listing_order(const fs::path& dir, const std::vector<std::string>& names) {
  // The order of directory_iterator is unspecified, so a test that depends on it has to ask the
  // file system instead of assuming creation or name order.
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (std::find(names.begin(), names.end(), name) != names.end()) out.push_back(name);
  }
  return out;
}

TEST(ListRuns, NewestFirstAndOnlyRunIds) {
  TempDir home;
  const fs::path runs = home / "runs";
  put_record(runs, record_at("aaaaaaaaaaaaaaa1", "2026-01-01T10:00:00+00:00"));
  put_record(runs, record_at("aaaaaaaaaaaaaaa2", "2026-01-03T10:00:00+00:00"));
  put_record(runs, record_at("aaaaaaaaaaaaaaa3", "2026-01-02T10:00:00.5+00:00"));
  // Not run ids, each holding a valid record.
  put_record(runs, record_at("AAAAAAAAAAAAAAA4", "2026-02-01T00:00:00+00:00"));
  // The four misnamed directories fail for upper case, 15 characters, 17 characters and a name
  // that is no id although the record inside has a good one. They carry the latest dates, so any
  // that slipped through would show up at the front of even the shortest listing.
  put_record(runs, record_at("aaaaaaaaaaaaaa5", "2026-02-01T00:00:00+00:00"));
  put_record(runs, record_at("aaaaaaaaaaaaaaa66", "2026-02-01T00:00:00+00:00"));
  put_record(runs, record_at("aaaaaaaaaaaaaaa7", "2026-02-01T00:00:00+00:00"), "notarun");
  // Run ids without a loadable record.
  fs::create_directories(runs / "bbbbbbbbbbbbbbb1");
  // A run that cannot be loaded is left out quietly; one damaged record must not make the whole
  // listing fail. Here detail is null, which the reader refuses.
  write_text(runs / "bbbbbbbbbbbbbbb2" / "run.json",
             object_text(with(required_members(), "detail", "null")));
  write_text(runs / "bbbbbbbbbbbbbbb3", "a file where a directory belongs");
  // Holds a complete record, but under a temporary name, so the run still counts as having none.
  write_text(runs / "bbbbbbbbbbbbbbb4" / "run.json.tmp.99", object_text(required_members()));
  // A writer killed between its temporary file and the rename.
  write_text(runs / "aaaaaaaaaaaaaaa1" / "run.json.tmp.77", "{\"id\": \"half");

  const std::vector<std::string> newest_first = {"aaaaaaaaaaaaaaa2", "aaaaaaaaaaaaaaa3",
                                                 "aaaaaaaaaaaaaaa1"};
  // The largest size_t serves as "no limit".
  EXPECT_EQ(record_ids(list_runs(runs, std::numeric_limits<std::size_t>::max())), newest_first);
  EXPECT_EQ(record_ids(list_runs(runs, 3)), newest_first);
  // The limit has to apply after sorting: the two newest are wanted, not the first two the
  // directory happens to yield.
  EXPECT_EQ(record_ids(list_runs(runs, 2)),
            (std::vector<std::string>(newest_first.begin(), newest_first.begin() + 2)));
  EXPECT_EQ(record_ids(list_runs(runs, 1)), std::vector<std::string>{"aaaaaaaaaaaaaaa2"});
  EXPECT_TRUE(list_runs(runs, 0).empty());
  // A runs directory that does not exist, or a plain file in its place, gives an empty list and no
  // error.
  EXPECT_TRUE(list_runs(home / "nothing", 10).empty());
  EXPECT_TRUE(list_runs(runs / "bbbbbbbbbbbbbbb3", 10).empty());
}

TEST(ListRuns, EqualTimesKeepTheDirectoryOrderWhateverTheLimit) {
  TempDir home;
  const fs::path runs = home / "runs";
  std::vector<std::string> tied;
  for (int i = 0; i < 24; ++i) {
    // Pads to 16 characters so that the name is a valid run id: i = 1 gives 7919, hex 1eef, and so
    // c000000000001eef.
    const std::string id = fmt::format("c{:015x}", i * 7919);
    // Three instants, eight records each, plus tie-free ones between them.
    const std::string at = fmt::format("2026-01-0{}T00:00:00+00:00", 1 + i % 3);
    put_record(runs, record_at(id, at));
    // A remainder of 2 is dated 2026-01-03, the newest of the three days. These eight runs (i = 2,
    // 5, up to 23) therefore fill the first eight places.
    if (i % 3 == 2) tied.push_back(id);
  }
  const auto everything = list_runs(runs, std::numeric_limits<std::size_t>::max());
  ASSERT_EQ(everything.size(), 24u);
  const std::vector<std::string> order = record_ids(everything);
  // Within one instant the runs must come in the order the directory lists them.
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 8), listing_order(runs, tied));
  // The limits fall inside a group of equal times (1, 2, 3, 5, 11, 23), on its edge (8), on the
  // total (24) and past it (25). A selection that broke ties differently for short lists would
  // return something other than a prefix of the full order.
  for (std::size_t limit : {1u, 2u, 3u, 5u, 8u, 11u, 23u, 24u, 25u}) {
    // Caps 25 at the 24 records there are, so the iterator below stays within the vector.
    const std::size_t n = std::min<std::size_t>(limit, order.size());
    EXPECT_EQ(record_ids(list_runs(runs, limit)),
              std::vector<std::string>(order.begin(), order.begin() + n))
        << "limit " << limit;
  }
}

TEST(ResolveRunId, GivenOrNewest) {
  TempDir home;
  Workspace ws{home.path(), {}};
  // The lambda hides the helper of the same name, which is why the call inside it is qualified.
  const auto error_of = [&](std::optional<std::string_view> id) {
    return testing::error_of([&] { resolve_run_id(ws, id); });
  };
  EXPECT_EQ(error_of(std::nullopt), "no runs yet");
  fs::create_directories(runs_dir(home.path()) / "ffffffffffffffff");
  // A directory with a valid name but no record in it does not count as a run.
  EXPECT_EQ(error_of(std::nullopt), "no runs yet");

  put_record(runs_dir(home.path()), record_at("aaaaaaaaaaaaaaa1", "2026-01-01T10:00:00+00:00"));
  put_record(runs_dir(home.path()), record_at("aaaaaaaaaaaaaaa2", "2026-01-02T10:00:00+00:00"));
  EXPECT_EQ(resolve_run_id(ws, std::nullopt), "aaaaaaaaaaaaaaa2");
  EXPECT_EQ(resolve_run_id(ws, "aaaaaaaaaaaaaaa1"), "aaaaaaaaaaaaaaa1");
  EXPECT_EQ(resolve_run_id(ws, "0000000000000000"), "0000000000000000"); // need not exist
  // In turn: upper case, 15 digits, 17 digits, a path, nothing, and a letter beyond f. An id is
  // also a directory name, so a path must not pass as one. The empty string is an error and not a
  // request for the newest run; only nullopt asks for that.
  for (const char* bad : {"0123456789ABCDEF", "0123456789abcde", "0123456789abcdef0", "../../x", "",
                          "0123456789abcdeg"}) {
    EXPECT_EQ(error_of(std::string_view(bad)), "not a run id") << bad;
  }
}

// A record a later version wrote, with a status this one does not know,
// still loads, counts as over, and is written back byte for byte.
TEST(RunRecordFile, AStatusThisVersionDoesNotKnowRoundTrips) {
  TempDir dir;
  RunRecord r = full_record();
  r.status = workspace::StoredRunStatus::from_word("paused-by-v9");
  write_run_record(r, dir.path());
  const std::string written = read_text(dir / "run.json");
  // The line break, indent and comma in the pattern pin the complete line, so the word must be
  // stored exactly, with nothing added.
  EXPECT_NE(written.find("\n  \"status\": \"paused-by-v9\",\n"), std::string::npos) << written;
  const RunRecord back = load_run_record(dir.path());
  EXPECT_EQ(back.status.word(), "paused-by-v9");
  // word() keeps the text while known() is empty, so code that branches on the status has to
  // handle a word without a value.
  EXPECT_EQ(back.status.known(), std::nullopt);
  EXPECT_TRUE(run_is_over(dir.path()));
  write_run_record(back, dir.path());
  EXPECT_EQ(read_text(dir / "run.json"), written);
}

// The same for the record's other closed sets: a word a later version wrote
// is no value this version knows, and goes back into the file unchanged. A
// word the command line takes as another's ("scout" for triage) is a word of
// its own here, never rewritten.
TEST(RunRecordFile, OtherWordsThisVersionDoesNotKnowRoundTrip) {
  struct Case {
    std::string member;
    std::string word;
    // Each member has its own type, so the check is passed as a function instead of being written
    // once in the loop.
    std::function<bool(const RunRecord&)> known;
  };
  const Case cases[] = {
      {"mode", "scout", [](const RunRecord& r) { return r.mode.known().has_value(); }},
      {"mode", "review", [](const RunRecord& r) { return r.mode.known().has_value(); }},
      {"task_kind", "spike", [](const RunRecord& r) { return r.task_kind.known().has_value(); }},
      {"task_effort", "huge", [](const RunRecord& r) { return r.task_effort.known().has_value(); }},
      {"verdict", "DEFERRED", [](const RunRecord& r) { return r.verdict.known().has_value(); }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_text(dir / "run.json",
               object_text(with(required_members(), c.member, fmt::format("\"{}\"", c.word))));
    const RunRecord read = load_run_record(dir.path());
    EXPECT_FALSE(c.known(read)) << c.word;
    write_run_record(read, dir.path());
    const std::string written = read_text(dir / "run.json");
    EXPECT_NE(written.find(fmt::format("\n  \"{}\": \"{}\",\n", c.member, c.word)),
              std::string::npos)
        << written;
    // Equality has to hold for unknown words too, so they must be compared by their text.
    EXPECT_EQ(load_run_record(dir.path()), read) << c.word;
  }
}

// Words this version knows read as their values; no verdict is `none`.
TEST(RunRecordRead, KnownWordsAreValues) {
  // Parses text directly, with no file involved. An absent verdict reads as the value none,
  // whereas an absent task kind is just an empty word.
  const RunRecord plain = parse_run_record(object_text(required_members()));
  EXPECT_EQ(plain.mode, RecordMode::task);
  EXPECT_EQ(plain.verdict, Verdict::none);
  EXPECT_EQ(plain.task_kind.word(), "");
  // mode is replaced where it stands, while the other three members are new and are appended.
  const RunRecord r = parse_run_record(object_text(
      with(with(with(with(required_members(), "mode", "\"plan\""), "task_kind", "\"docs\""),
                "task_effort", "\"large\""),
           "verdict", "\"needs\"")));
  EXPECT_EQ(r.mode, RecordMode::plan);
  EXPECT_EQ(r.task_kind, TaskKind::docs);
  EXPECT_EQ(r.task_effort, TaskEffort::large);
  EXPECT_EQ(r.verdict, Verdict::needs);
}

TEST(RunIsOver, OnlyALoadableRunningRecordIsGoing) {
  TempDir dir;
  // With no run.json at all the run counts as over.
  EXPECT_TRUE(run_is_over(dir.path()));
  RunRecord r = required_only();
  r.status = workspace::RunStatus::running;
  write_run_record(r, dir.path());
  EXPECT_FALSE(run_is_over(dir.path()));
  // The match is exact: "Running" with a capital and the empty word are not the running status.
  for (const char* status : {"passed", "failed", "cancelled", "Running", ""}) {
    r.status = workspace::StoredRunStatus::from_word(status);
    write_run_record(r, dir.path());
    EXPECT_TRUE(run_is_over(dir.path())) << status;
  }
  // The status says running, but the other required members are missing, so the record does not
  // load and the run counts as over.
  write_text(dir / "run.json", "{\"status\":\"running\"}");
  EXPECT_TRUE(run_is_over(dir.path()));
}

// ---- helpers ----------------------------------------------------------------

TEST(RunRecordHelpers, NowIsUtcWithANumericOffset) {
  using std::chrono::nanoseconds;
  // 2026-12-10T11:57:07 UTC
  const time::TimePoint base{std::chrono::seconds(1796903827)};
  struct Case {
    long long nanos;
    const char* text;
  };
  // The fraction is left out when zero and otherwise takes the shortest of three, six or nine
  // digits that is exact: 125 ms gives .125, 125.5 ms gives .125500 and a single nanosecond gives
  // .000000001.
  const Case cases[] = {{0, "2026-12-10T11:57:07+00:00"},
                        {125'000'000, "2026-12-10T11:57:07.125+00:00"},
                        {125'500'000, "2026-12-10T11:57:07.125500+00:00"},
                        {1, "2026-12-10T11:57:07.000000001+00:00"}};
  for (const auto& c : cases) {
    time::set_now_for_testing(base + nanoseconds(c.nanos));
    EXPECT_EQ(time::now_rfc3339(), c.text);
  }
  // The override outlives the test, so without this reset later tests in the same process would
  // run at a frozen time. The loop uses EXPECT, which does not return early, so this line is
  // reached even after a mismatch.
  time::set_now_for_testing(std::nullopt);
}

TEST(RunRecordHelpers, NewRecordStartsRunningOnTheSharedBranch) {
  const time::TimePoint at{std::chrono::seconds(1796903827)};
  time::set_now_for_testing(at);
  const RunRecord r = new_run_record(kId, "web", RunMode::triage, "look around", "make", "sonnet");
  // Cleared as soon as the record exists, before any check is made.
  time::set_now_for_testing(std::nullopt);

  RunRecord expected;
  expected.id = kId;
  expected.repo = "web";
  expected.mode = RecordMode::triage;
  expected.prompt = "look around";
  expected.gate = "make";
  // The branch is not an argument of new_run_record; it is filled in for every caller.
  expected.branch = "ovrin";
  expected.model = "sonnet";
  expected.status = workspace::RunStatus::running;
  expected.created_at = "2026-12-10T11:57:07+00:00";
  expected.pid = static_cast<std::uint32_t>(::getpid());
  // The start time cannot be known in advance, so it is copied here to let the whole record be
  // compared, and is then checked by itself at the end.
  expected.pid_started = r.pid_started;
  EXPECT_EQ(r, expected);
  EXPECT_EQ(r.pid_started, process_start_time(static_cast<std::uint32_t>(::getpid())));
}

TEST(RunRecordHelpers, ProcessStartTimeOfThisProcess) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto first = process_start_time(self);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->empty());
  EXPECT_EQ(*first, std::string(text::trim(*first)));
  // The value must be the same on every call, since a recorded process is recognised by comparing
  // it.
  EXPECT_EQ(process_start_time(self), first);
}

TEST(RunRecordHelpers, ProcessStartTimeIsWhatPsPrints) {
  // The text is read from /proc but must stay byte for byte what records
  // written through `ps -o lstart=` (in UTC and the C locale) hold, the zone
  // named after it, or a recorded process would no longer be recognised.
  const auto ps_lstart = [](pid_t pid) {
    process::SpawnOptions options;
    options.argv = {"ps", "-o", "lstart=", "-p", std::to_string(pid)};
    options.cwd = "/";
    options.err = process::Stdio::Null;
    // TZ=UTC0 is the POSIX way to name a zone called UTC with no offset, and the C locale fixes
    // the names of days and months. Without them the output would depend on the machine's
    // settings.
    options.env_set = {{"TZ", "UTC0"}, {"LC_ALL", "C"}};
    const process::Output output = process::run(options);
    EXPECT_TRUE(output.status.success()) << output.status.describe();
    return std::string(text::trim(output.out));
  };
  const auto self = static_cast<std::uint32_t>(::getpid());
  // ps prints no zone, so the name that process_start_time adds is appended before comparing.
  EXPECT_EQ(process_start_time(self), ps_lstart(::getpid()) + " UTC");
  // A second process, started at another moment, shows that the pid argument is honoured and not
  // just the caller's own start time returned.
  process::SpawnOptions sleeper;
  sleeper.argv = {"sleep", "300"};
  sleeper.cwd = "/";
  process::Child child = process::Child::spawn(sleeper);
  EXPECT_EQ(process_start_time(static_cast<std::uint32_t>(child.pid())),
            ps_lstart(child.pid()) + " UTC");
  // Once reaped, the child's pid names nothing.
  child.kill_group();
  // A killed child remains a zombie, with its pid still present, until it is waited for. Only
  // after this call can the lookup be expected to find nothing.
  child.wait();
  EXPECT_EQ(process_start_time(static_cast<std::uint32_t>(child.pid())), std::nullopt);
}

TEST(RunRecordHelpers, RunModels) {
  struct Case {
    std::vector<std::string> turns;
    std::string model;
    std::vector<std::string> expected;
  };
  // Only neighbouring repeats are merged, so a model that is returned to appears again: sonnet,
  // sonnet, opus, sonnet gives sonnet, opus, sonnet. Turns without a name are skipped and do not
  // separate their neighbours. The record's own model is used just when no turn names one, and if
  // that is empty too the list is empty.
  const Case cases[] = {
      {{"sonnet", "sonnet", "opus", "sonnet"}, "haiku", {"sonnet", "opus", "sonnet"}},
      {{"haiku", "", "haiku", "sonnet"}, "haiku", {"haiku", "sonnet"}},
      {{}, "haiku", {"haiku"}},
      {{"", ""}, "opus", {"opus"}},
      {{}, "", {}},
  };
  for (const auto& c : cases) {
    RunRecord r = required_only();
    r.model = c.model;
    for (const auto& m : c.turns) {
      Turn t;
      // Taken before the push, so the first turn gets number 1.
      t.n = static_cast<std::uint32_t>(r.turns.size() + 1);
      t.model = m;
      r.turns.push_back(t);
    }
    EXPECT_EQ(run_models(r), c.expected) << c.model;
  }
}

TEST(RunRecordHelpers, TruncateOneLine) {
  const std::string thirty_three(33, 'x');
  EXPECT_EQ(truncate_one_line("  a \n\tb  ", 10), "a b");
  // The ellipsis comes on top of the limit: 33 characters cut at 32 leave 32 plus the mark. Text
  // of exactly 32 is returned whole, as the next line shows.
  EXPECT_EQ(truncate_one_line(thirty_three, 32), std::string(32, 'x') + "…");
  EXPECT_EQ(truncate_one_line(thirty_three.substr(1), 32), std::string(32, 'x'));
  // The line separator U+2028 and the no-break space U+00A0 count as white space as well. The
  // literal is split before "bug" because a hex escape takes in every hex digit that follows, and
  // the b would become part of \xa0.
  EXPECT_EQ(truncate_one_line("fix\xe2\x80\xa8the\xc2\xa0"
                              "bug",
                              40),
            "fix the bug");
}

} // namespace
} // namespace ovrin::workspace
