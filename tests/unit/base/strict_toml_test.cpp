/*
 * Holds the strict TOML reader to exact texts: what it reads, the single error it throws when it
 * refuses, and its limits on nesting and key count. Many cases go through read_settings, which
 * runs a small schema and returns what was read as one string, while fault_of takes an error text
 * apart so that message, line and column can be stated separately. Other tests call the document,
 * the table reader, AnyValue and the quoting helpers directly. The expected strings depend on the
 * schema's names and their order.
 */
#include "base/strict_toml.hpp"
#include "support/error_of.hpp"

#include <cstdio>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace ovrin::strict_toml {

namespace {

// A small schema with every kind of field, read into "path=value" lines so a
// case states what was read in one string:
//   root: string, repos: string list, remote (older name forge): {url},
//   daemon: {interval u64, workers u32, offset i64, max usize, ratio f64,
//            enabled bool, extra any}, pair: {a, b}, empty: {}.
std::string read_settings(std::string_view text) {
  const Document doc = Document::parse(text);
  std::vector<std::string> out;
  // Values are recorded as the callbacks run, so the result also shows the order of the calls:
  // `pair = { b = 2, a = 1 }` gives `pair.b=2;pair.a=1`, the order of the file and not of the
  // field calls.
  const auto put = [&](const std::string& path, const auto& value) {
    std::ostringstream s;
    s << std::boolalpha << path << "=" << value;
    out.push_back(s.str());
  };

  // The nested readers are declared before root, whose callbacks hold them by reference and call
  // them from inside root.read, so they must live until that call returns.
  TableReader daemon(doc, "struct Daemon");
  daemon.field({"interval"}, [&](const toml::node& n) { put("daemon.interval", read_u64(doc, n)); })
      .field({"workers"}, [&](const toml::node& n) { put("daemon.workers", read_u32(doc, n)); })
      .field({"offset"}, [&](const toml::node& n) { put("daemon.offset", read_i64(doc, n)); })
      .field({"max"}, [&](const toml::node& n) { put("daemon.max", read_usize(doc, n)); })
      .field({"ratio"}, [&](const toml::node& n) { put("daemon.ratio", read_f64(doc, n)); })
      .field({"enabled"}, [&](const toml::node& n) { put("daemon.enabled", read_bool(doc, n)); })
      .field({"extra"}, [&](const toml::node& n) {
        // No kind is insisted on here, so mixed arrays and tables come through; printing the node
        // back as TOML lets a case compare nested content as text.
        const AnyValue v = read_any(n);
        std::ostringstream s;
        s << toml::toml_formatter(v.node(), toml::format_flags::none);
        put("daemon.extra", s.str());
      });

  TableReader remote(doc, "struct Remote");
  remote.field({"url"}, [&](const toml::node& n) { put("remote.url", read_string(doc, n)); });

  TableReader pair(doc, "struct Pair");
  pair.field({"a"}, [&](const toml::node& n) { put("pair.a", read_i64(doc, n)); })
      .field({"b"}, [&](const toml::node& n) { put("pair.b", read_i64(doc, n)); });

  TableReader empty(doc, "struct Empty");

  TableReader root(doc, "struct Settings");
  // The first name given to field is the one a duplicate is reported under: with both [remote] and
  // [forge] present the error names `remote`, whichever comes first. The list in expected_order
  // settles how names are listed in an error, which puts forge before remote there.
  root.field({"root"}, [&](const toml::node& n) { put("root", read_string(doc, n)); })
      .field({"repos"},
             [&](const toml::node& n) {
               std::string joined;
               for (const auto& r : read_string_list(doc, n))
                 joined += (joined.empty() ? "" : ",") + r;
               put("repos", joined);
             })
      .field({"daemon"}, [&](const toml::node& n) { daemon.read(n); })
      .field({"remote", "forge"}, [&](const toml::node& n) { remote.read(n); })
      .field({"pair"}, [&](const toml::node& n) { pair.read(n); })
      .field({"empty"}, [&](const toml::node& n) { empty.read(n); })
      .expected_order({"root", "repos", "daemon", "forge", "remote", "pair", "empty"});
  root.read(doc.root());

  std::string joined;
  for (const auto& line : out)
    joined += (joined.empty() ? "" : ";") + line;
  return joined;
}

struct Fault {
  std::string message; // what the error says after the position and excerpt
  int line;
  int column;
};

// The message, line and column of an error text; the excerpt between them is
// checked whole by the tests that look at it.
Fault fault_of(const std::string& text) {
  Fault f{"", 0, 0};
  int read = 0;
  std::sscanf(text.c_str(), "TOML parse error at line %d, column %d%n", &f.line, &f.column, &read);
  // ", at `…` in `…`", ", at `…`" or ", in `…`" may stand before the colon.
  const std::size_t colon = text.compare(read, 2, ", ") == 0 ? text.find("`: ", read) + 1
                                                             : static_cast<std::size_t>(read);
  // Either way the index is that of the colon, so two more characters skip it and its space. The
  // search stops at the first backtick followed by a colon and a space, so an excerpt must not
  // contain that sequence.
  f.message = text.substr(colon + 2);
  return f;
}

// A value that is set means the text must be read; `{}` in its place means it must be refused with
// the given fault. An empty string would count as set and expect a successful read of nothing.
struct Case {
  const char* name;
  const char* text;
  std::optional<std::string> value; // what was read, or
  Fault fault;                      // the error when there is no value
};

// An unknown key is marked at the key, a repeated field at its second key, and a wrong value at
// the value: `daemon.workers = "x"` gives column 18, after 14 characters of key and 3 of ` = `. A
// wrong kind reads `invalid type`, an integer out of range `invalid value`; 4294967295 is the last
// u32 taken, 4294967296 the first refused. toml++ keeps tables sorted by key, so the case with
// zebra before apple fails if faults are looked for in that order instead of the file's.
const std::vector<Case> kCases = {
    {"every scalar kind",
     "root = \"/srv\"\nrepos = [\"a\", \"b\"]\n[daemon]\ninterval = 5\nworkers = 4294967295\n"
     "offset = -3\nmax = 9223372036854775807\nratio = 1\nenabled = true\n",
     "root=/srv;repos=a,b;daemon.interval=5;daemon.workers=4294967295;daemon.offset=-3;"
     "daemon.max=9223372036854775807;daemon.ratio=1;daemon.enabled=true",
     {}},
    {"float nan", "daemon = { ratio = nan }\npair.a = 1\n", "daemon.ratio=nan;pair.a=1", {}},
    {"float inf", "daemon.ratio = -inf\n", "daemon.ratio=-inf", {}},
    {"nested through header, inline and dotted keys",
     "pair = { b = 2, a = 1 }\ndaemon.workers = 7\n[remote]\nurl = \"u\"\n",
     "pair.b=2;pair.a=1;daemon.workers=7;remote.url=u",
     {}},
    {"older name read as the field", "[forge]\nurl = \"u\"\n", "remote.url=u", {}},
    {"any value keeps mixed arrays and tables",
     "[daemon]\nextra = [1, \"two\", 3.5, { k = true }]\n",
     "daemon.extra=[ 1, \"two\", 3.5, { k = true } ]",
     {}},
    {"any value keeps a table",
     "daemon.extra = { a = [1, 2], b = \"c\" }\n",
     "daemon.extra={ a = [ 1, 2 ], b = \"c\" }",
     {}},

    {"unknown key, many accepted names in the given order",
     "roots = 1\n",
     {},
     {"unknown field `roots`, expected one of `root`, `repos`, `daemon`, `forge`, `remote`, "
      "`pair`, `empty`",
      1, 1}},
    {"unknown key, one accepted name",
     "[remote]\nuri = \"x\"\n",
     {},
     {"unknown field `uri`, expected `url`", 2, 1}},
    {"unknown key, two accepted names",
     "pair = { a = 1, c = 2 }\n",
     {},
     {"unknown field `c`, expected `a` or `b`", 1, 17}},
    {"unknown key, no fields",
     "[empty]\nx = 1\n",
     {},
     {"unknown field `x`, there are no fields", 2, 1}},
    {"own name then older name",
     "[remote]\nurl = \"a\"\n[forge]\nurl = \"b\"\n",
     {},
     {"duplicate field `remote`", 3, 2}},
    {"older name then own name",
     "forge = { url = \"b\" }\nremote = { url = \"a\" }\n",
     {},
     {"duplicate field `remote`", 2, 1}},
    {"first bad key in the file wins over one that sorts first",
     "zebra = 1\napple = 2\n",
     {},
     {"unknown field `zebra`, expected one of `root`, `repos`, `daemon`, `forge`, `remote`, "
      "`pair`, `empty`",
      1, 1}},
    {"a nested fault earlier in the file wins",
     "daemon.workers = \"x\"\napple = 1\n",
     {},
     {"invalid type: string \"x\", expected u32, for `daemon.workers`", 1, 18}},

    {"u64 given a string",
     "daemon.interval = \"5\"\n",
     {},
     {"invalid type: string \"5\", expected u64, for `daemon.interval`", 1, 19}},
    {"u64 given a whole float",
     "daemon.interval = 2.0\n",
     {},
     {"invalid type: floating point `2.0`, expected u64, for `daemon.interval`", 1, 19}},
    {"u32 given a float",
     "daemon.workers = 1.5\n",
     {},
     {"invalid type: floating point `1.5`, expected u32, for `daemon.workers`", 1, 18}},
    {"i64 given a boolean",
     "daemon.offset = true\n",
     {},
     {"invalid type: boolean `true`, expected i64, for `daemon.offset`", 1, 17}},
    {"usize given an array",
     "daemon.max = []\n",
     {},
     {"invalid type: sequence, expected usize, for `daemon.max`", 1, 14}},
    {"f64 given a string",
     "daemon.ratio = \"x\"\n",
     {},
     {"invalid type: string \"x\", expected f64, for `daemon.ratio`", 1, 16}},
    {"boolean given an integer",
     "daemon.enabled = 1\n",
     {},
     {"invalid type: integer `1`, expected a boolean, for `daemon.enabled`", 1, 18}},
    {"string given a date",
     "root = 1979-05-27\n",
     {},
     {"invalid type: datetime, expected a string, for `root`", 1, 8}},
    {"string given a table",
     "root = {}\n",
     {},
     {"invalid type: map, expected a string, for `root`", 1, 8}},
    {"sequence given a string",
     "repos = \"a\"\n",
     {},
     {"invalid type: string \"a\", expected a sequence, for `repos`", 1, 9}},
    {"sequence with a non-string entry",
     "repos = [\"a\", 2]\n",
     {},
     {"invalid type: integer `2`, expected a string, for `repos`", 1, 15}},
    {"table given a number",
     "daemon = 5\n",
     {},
     {"invalid type: integer `5`, expected struct Daemon, for `daemon`", 1, 10}},

    {"negative u32",
     "daemon.workers = -1\n",
     {},
     {"invalid value: integer `-1`, expected u32, for `daemon.workers`", 1, 18}},
    {"negative u64",
     "daemon.interval = -1\n",
     {},
     {"invalid value: integer `-1`, expected u64, for `daemon.interval`", 1, 19}},
    {"negative usize",
     "daemon.max = -1\n",
     {},
     {"invalid value: integer `-1`, expected usize, for `daemon.max`", 1, 14}},
    {"above u32",
     "daemon.workers = 4294967296\n",
     {},
     {"invalid value: integer `4294967296`, expected u32, for `daemon.workers`", 1, 18}},

    {"column counts characters, not bytes",
     "daemon = { extra = \"日本語\", workers = -1 }\n",
     {},
     {"invalid value: integer `-1`, expected u32, for `daemon.workers`", 1, 37}},
    // A key written twice is already a syntax error in toml++; its own words
    // and position come through.
    {"literal duplicate key",
     "root = \"a\"\nroot = \"b\"\n",
     {},
     {"Error while parsing key-value pair: cannot redefine existing string 'root'", 2, 8}},
    {"syntax error",
     "root = \n",
     {},
     {"Error while parsing key-value pair: expected value, saw '\\n'", 1, 8}},
};

TEST(StrictToml, ReadsOrRefusesEachCase) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> value;
    // Both start empty, and after the try exactly one is set: a normal return fills value, a
    // thrown Error fills error. An exception of another type is not caught and fails the test.
    std::optional<Error> error;
    try {
      value = read_settings(c.text);
    } catch (const Error& e) {
      error = e;
    }
    if (c.value) {
      // The streamed message is evaluated only when the assertion fails, which is just when error
      // holds something. Such a failure leaves the test, so later cases do not run.
      ASSERT_FALSE(error) << error->message();
      EXPECT_EQ(*value, *c.value);
      continue;
    }
    ASSERT_TRUE(error) << "read: " << *value;
    // One error, no context: the caller adds the file name around it.
    EXPECT_EQ(error->chain().size(), 1u);
    const Fault f = fault_of(error->message());
    EXPECT_EQ(f.message, c.fault.message);
    EXPECT_EQ(f.line, c.fault.line);
    EXPECT_EQ(f.column, c.fault.column);
  }
}

std::string error_text(std::string_view toml_text) {
  return ovrin::testing::error_of([&] { read_settings(toml_text); });
}

// The excerpt folds into the one line of the error: the position, the text
// the region marks and the line it stands on.
TEST(StrictToml, ErrorTextQuotesTheMarkedTextAndItsLine) {
  struct TextCase {
    const char* name;
    std::string input;
    std::string expected;
  };
  // The opening `repos = ["` takes 10 columns and the letters 11 to 130; quote, comma and space
  // follow, which puts the 7 at column 134. The excerpt keeps 95 letters and the 5 characters
  // after them, 100 in all, behind the ellipsis.
  const std::string long_list = "repos = [\"" + std::string(120, 'a') + "\", 7]\n";
  // Column and excerpt treat the line differently: for `  3]` the column is 3, indentation
  // included, though the quoted line drops it. The 9 characters of `root = "x` end before column
  // 10, so nothing can be marked and the `at` part is absent.
  const std::vector<TextCase> cases = {
      {"key marked over its length", "root = \"/srv\"\nroots = \"x\"\n",
       "TOML parse error at line 2, column 1, at `roots` in `roots = \"x\"`: unknown field "
       "`roots`, expected one of `root`, `repos`, `daemon`, `forge`, `remote`, `pair`, `empty`"},
      {"a line far down", std::string(9, '\n') + "daemon.workers = 1.25\n",
       "TOML parse error at line 10, column 18, at `1.25` in `daemon.workers = 1.25`: invalid "
       "type: floating point `1.25`, expected u32, for `daemon.workers`"},
      {"marked characters after multi-byte text",
       "daemon = { extra = \"日本語\", workers = -10 }\n",
       "TOML parse error at line 1, column 37, at `-10` in `daemon = { extra = \"日本語\", "
       "workers = -10 }`: invalid value: integer `-10`, expected u32, for `daemon.workers`"},
      {"line break of a CRLF file and indentation left out", "repos = [\"a\",\r\n  3]\r\n",
       "TOML parse error at line 2, column 3, at `3` in `3]`: invalid type: integer `3`, expected "
       "a string, for `repos`"},
      {"value over several lines marked to the end of its first", "root = [\n  1,\n]\n",
       "TOML parse error at line 1, column 8, at `[` in `root = [`: invalid type: sequence, "
       "expected a string, for `root`"},
      {"the whole line marked", "[remote]\nurl = \"a\"\n[forge]\nurl = \"b\"\n",
       "TOML parse error at line 3, column 2, at `forge` in `[forge]`: duplicate field `remote`"},
      {"syntax error at the end of the input", "root = \"x",
       "TOML parse error at line 1, column 10, in `root = \"x`: Error while parsing string: "
       "encountered end-of-file"},
      {"a long line quoted around the column", long_list,
       "TOML parse error at line 1, column 134, at `7` in `…" + std::string(95, 'a') +
           "\", 7]`: invalid type: integer `7`, expected a string, for `repos`"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = error_text(c.input);
    EXPECT_EQ(text, c.expected);
    EXPECT_EQ(text.find('\n'), std::string::npos);
  }
}

TEST(StrictToml, ExpectedNamesFollowTheAcceptedOrder) {
  // Two accepted names, exactly as a person sees them.
  const Document doc = Document::parse("roots = \"x\"\n");
  // This reader is given no expected_order, so the names are listed as the field calls add them,
  // not alphabetically.
  TableReader reader(doc, "struct Registry");
  reader.field({"root"}, [](const toml::node&) {}).field({"repos"}, [](const toml::node&) {});
  try {
    reader.read(doc.root());
    // FAIL returns from the test instead of throwing, so the handler below cannot mistake it for
    // the expected error.
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "TOML parse error at line 1, column 1, at `roots` in `roots = \"x\"`: "
                           "unknown field `roots`, expected `root` or `repos`");
  }
}

TEST(StrictToml, AnyValueOutlivesItsDocumentAndComparesByContent) {
  std::optional<AnyValue> kept;
  {
    const Document doc = Document::parse("x = [1, \"two\", { k = [true, 2.5] }]\n");
    // The document is destroyed at the closing brace, so what is looked at afterwards must be
    // owned by the AnyValue; a pointer into the document's tree would dangle.
    kept = read_any(*doc.root().get("x"));
  }
  const AnyValue copy = *kept;
  const auto& array = *copy.node().as_array();
  ASSERT_EQ(array.size(), 3u);
  EXPECT_EQ(array[0].value<int64_t>(), 1);
  EXPECT_EQ(array[1].value<std::string>(), "two");
  EXPECT_EQ(array[2].as_table()->at_path("k[1]").value<double>(), 2.5);

  // A different key, single quotes and tighter spacing change the text but not the value, so this
  // compares equal. The next document differs in one nested number, 3.5 for 2.5.
  const Document same = Document::parse("y = [1, 'two', {k = [true, 2.5]}]\n");
  const Document other = Document::parse("y = [1, 'two', {k = [true, 3.5]}]\n");
  EXPECT_EQ(copy, read_any(*same.root().get("y")));
  EXPECT_FALSE(copy == read_any(*other.root().get("y")));
  EXPECT_FALSE(copy == AnyValue());
  EXPECT_EQ(AnyValue(), AnyValue());
}

TEST(StrictToml, DescribesFloatsShortly) {
  const Document doc = Document::parse("a = 1e300\nb = -0.0\nc = inf\nd = 1979-05-27T07:32:00Z\n");
  EXPECT_EQ(describe(*doc.root().get("a")), "floating point `1e+300`");
  // The sign of negative zero is kept, and the `.0` stops a whole float from looking like an
  // integer in an error.
  EXPECT_EQ(describe(*doc.root().get("b")), "floating point `-0.0`");
  EXPECT_EQ(describe(*doc.root().get("c")), "floating point `inf`");
  EXPECT_EQ(describe(*doc.root().get("d")), "datetime");
}

TEST(StrictToml, QuoteKeyLeavesOnlyPlainKeysBare) {
  // Bare keys here hold ASCII letters, digits, `-` and `_`, and at least one character. Left bare,
  // `a.b` would be read as key b inside table a; é is quoted although it is a letter.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc", "abc"},
      {"A-b_9", "A-b_9"},
      {"", "\"\""},
      {"a.b", "\"a.b\""},
      {"a b", "\"a b\""},
      {"é", "\"é\""},
      {"say \"hi\"", R"("say \"hi\"")"},
  };
  for (const auto& [key, quoted] : cases)
    EXPECT_EQ(quote_key(key), quoted) << key;
}

TEST(StrictToml, QuoteStringEscapes) {
  EXPECT_EQ(quote_string("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(quote_string("\b\t\n\f\r"), R"("\b\t\n\f\r")");
  EXPECT_EQ(quote_string(std::string("\x01\x1f\x7f", 3) + std::string(1, '\0')),
            R"("\u0001\u001F\u007F\u0000")");
  EXPECT_EQ(quote_string("日本"), "\"日本\"");
  // TOML files are UTF-8: a broken byte is written as the replacement character.
  EXPECT_EQ(quote_string("a\xff"), "\"a\xEF\xBF\xBD\"");
}

TEST(StrictToml, QuotedKeysAndStringsReadBackUnchanged) {
  const std::vector<std::string> texts = {
      "plain",
      "",
      "a.b",
      "with space",
      "quote\"and\\back",
      "\b\t\n\f\r",
      std::string("\x01\x1f\x7f\0", 4),
      "日本語 é",
      "'single'",
      "#hash",
      "[x]",
      "=",
  };
  for (const std::string& s : texts) {
    SCOPED_TRACE(quote_string(s));
    const std::string doc_text = quote_key(s) + " = " + quote_string(s) + "\n";
    const Document doc = Document::parse(doc_text);
    // Stops before begin is dereferenced on an empty table. A bare `a.b` would still give size 1,
    // with `a` as the key, so it is the comparison of the key's text that catches a split.
    ASSERT_EQ(doc.root().size(), 1u) << doc_text;
    const auto entry = doc.root().begin();
    const auto& [key, value] = *entry;
    EXPECT_EQ(key.str(), s);
    EXPECT_EQ(value.value<std::string>(), s);
  }
}

} // namespace

namespace {

std::string repeated(std::string_view part, std::size_t n, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out += separator;
    out += part;
  }
  return out;
}

// The first line of the error Document::parse gives, its last line, or
// "(parsed)".
// The position an error names ("TOML parse error at line 1, column 258")
// and its message, or "(parsed)" twice.
std::pair<std::string, std::string> parse_outcome(const std::string& text) {
  try {
    Document::parse(text);
  } catch (const Error& e) {
    // Taking the message without its excerpt spares the cases below from quoting pieces of lines
    // that run to thousands of characters.
    const Fault f = fault_of(e.message());
    return {fmt::format("TOML parse error at line {}, column {}", f.line, f.column), f.message};
  }
  return {"(parsed)", "(parsed)"};
}

TEST(StrictToml, RefusesNestingDeeperThanTheLimitBeforeParsing) {
  const std::string deep = "nesting deeper than 128 levels";
  struct DepthCase {
    const char* name;
    std::string text;
    std::string position; // of the error, or "(parsed)"
  };
  // These 128 parts make 128 tables, exactly the limit. `x = 1` under the header adds none, since
  // x names a value, while `x.y = 1` makes x the 129th level.
  const std::string header_128 = "[" + repeated("a", 128, ".") + "]\n";
  // Each refusal points at what would open level 129. In `[x.a.a` the nth part stands at column
  // 2n, so the 129th is at 258; the second bracket of `[[` moves it to 259. Parts joined by ` . `
  // are four columns apart, 1 + 4 * 128 = 513. After `a = ` the 129th bracket is at 4 + 129 = 133.
  const DepthCase cases[] = {
      {"a header 32000 levels deep", "[x." + repeated("a", 32000, ".") + "]\n",
       "TOML parse error at line 1, column 258"},
      {"an array-of-tables header", "[[" + repeated("a", 200, ".") + "]]\n",
       "TOML parse error at line 1, column 259"},
      // The last part of a key names a value; the parts before it are tables.
      {"a dotted key", "\n" + repeated("k", 130, " . ") + " = 1\n",
       "TOML parse error at line 2, column 513"},
      {"a header at the limit", header_128 + "x = 1\n", "(parsed)"},
      {"a key under a header adds to its depth", header_128 + "x.y = 1\n",
       "TOML parse error at line 2, column 1"},
      {"quoted parts count once, dots inside them not at all",
       "[" + repeated("\"a.b\"", 64, ".") + "]\n" + repeated("'c.d'", 64, ".") + " = 1\n",
       "(parsed)"},
      {"nested arrays", "a = " + std::string(200, '[') + std::string(200, ']') + "\n",
       "TOML parse error at line 1, column 133"},
      {"inline tables with dotted keys",
       "a = " + repeated("{ b.c.d = ", 50, "") + "1" + std::string(50, '}') + "\n",
       "TOML parse error at line 1, column 429"},
      {"brackets, dots and keys inside strings and comments",
       "a = \"" + std::string(300, '[') + "\" # " + repeated("x", 300, ".") + "\n" + "b = '" +
           repeated("y", 300, ".") + "'\n" + "c = \"\"\"\n" + std::string(300, '{') + "\n" +
           repeated("z", 300, ".") + " = 1\n\\\"\"\"\"\"\n" + "d = '''\n[" +
           repeated("w", 300, ".") + "]\n'''\n",
       "(parsed)"},
      {"many floats in one array", "a = [" + repeated("1.5", 500, ", ") + "]\n", "(parsed)"},
  };
  // Two rows above need more counting. Each `{ b.c.d = ` is 10 characters and opens three levels,
  // the brace, b and c, so level 129 is the c of the 43rd: 4 + 42 * 10 + 5 = 429. The quoted parts
  // make 64 tables in the header and 63 in the key, 127 together, which fits.
  for (const DepthCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [first, last] = parse_outcome(c.text);
    EXPECT_EQ(first, c.position);
    if (c.position != "(parsed)") {
      EXPECT_EQ(last, deep);
    }
  }
}

TEST(StrictToml, RefusesMoreKeysThanTheLimitBeforeParsing) {
  // Headers, keys and the keys of inline tables all count.
  std::string text = "[t]\n";
  // Brings the count exactly to the limit: 1 for the header, 99997 for k1 to k99997, then 2 for x
  // and the a inside it, 100000 together.
  for (int i = 1; i < 99998; ++i)
    text += fmt::format("k{} = 1\n", i);
  text += "x = { a = 1 }\n";
  EXPECT_EQ(parse_outcome(text).first, "(parsed)");
  // This key is the 100001st. The text before it takes 1 + 99997 + 1 = 99999 lines, so the 100000
  // in the position is its line number, not the count.
  const auto [first, last] = parse_outcome(text + "y = 1\n");
  EXPECT_EQ(first, "TOML parse error at line 100000, column 1");
  EXPECT_EQ(last, "more than 100000 keys");
}

} // namespace

} // namespace ovrin::strict_toml
