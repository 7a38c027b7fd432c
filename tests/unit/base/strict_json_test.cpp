#include "base/error.hpp"
#include "base/strict_json.hpp"
#include "support/error_of.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ovrin::json {
namespace {

// The message parse_strict fails with, or "" when it succeeds.
std::string parse_error(std::string_view text) {
  return ovrin::testing::error_of([&] { json::parse_strict(text); });
}

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(StrictJson, AcceptsOneValueWithWhiteSpaceAround) {
  Json v = json::parse_strict(" \n\t{\"a\": [1, -2, 2.5, true, null, \"s\"], \"b\": {}}\r\n ");
  EXPECT_EQ(v, Json::parse(R"({"a":[1,-2,2.5,true,null,"s"],"b":{}})"));
  EXPECT_TRUE(v["a"][0].is_number_unsigned());
  EXPECT_TRUE(v["a"][1].is_number_integer());
  EXPECT_TRUE(v["a"][2].is_number_float());

  for (const char* scalar : {"0", "-0", "1.5e3", "true", "false", "null", "\"x\"", "[]", "{}"}) {
    EXPECT_EQ(parse_error(scalar), "") << scalar;
  }
  EXPECT_EQ(json::parse_strict(R"("\u00e9\ud83d\ude00\n")"), Json("é😀\n"));
}

TEST(StrictJson, RejectsWithSerdeLikeMessagesAndPositions) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n", "EOF while parsing a value at line 2 column 0"},
      {"x", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"// note\n{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"\"ab\"x", "trailing characters at line 1 column 5"},
      {"1 23", "trailing characters at line 1 column 3"},
      {"12x", "trailing characters at line 1 column 3"},
      {"1.5.3", "trailing characters at line 1 column 4"},
      {"{\"a\":1}}", "trailing characters at line 1 column 8"},
      {"{}\n\n  \"unterminated", "trailing characters at line 3 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[\n  1,\n  ]", "trailing comma at line 3 column 3"},
      {"[,]", "expected value at line 1 column 2"},
      {"{\"a\":]", "expected value at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{]", "key must be a string at line 1 column 2"},
      {"{\"a\" true}", "expected `:` at line 1 column 6"},
      {"{\"a\" \"b\"}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 "
                   "column 0"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\ud800\"", "invalid unicode code point at line 1 column 8"},
      {"[\"ok\", \"\xff\"]", "invalid UTF-8 in string at line 1 column 9"},
      {"01", "trailing characters at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"[1.x]", "invalid number at line 1 column 4"},
      {"[1e400]", "number out of range at line 1 column 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_error(c.text), c.error) << "input: " << c.text;
  }
}

TEST(StrictJson, RefusesADuplicateMemberAtItsClosingQuote) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
      {"{\n  \"id\": 1,\n  \"id\": 2\n}", "duplicate field `id` at line 3 column 6"},
      {R"({"outer":[{"k":1,"j":2,"k":3}]})", "duplicate field `k` at line 1 column 26"},
      // The same name spelt with an escape is still the same name.
      {R"({"ab":1,"a\u0062":2})", "duplicate field `ab` at line 1 column 17"},
      // A duplicate inside a value that is itself a duplicate member: the
      // outer repeat is met first.
      {R"({"x":{},"x":{"y":1,"y":2}})", "duplicate field `x` at line 1 column 11"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_error(c.text), c.error) << "input: " << c.text;
  }
}

TEST(StrictJson, SameNameInSiblingAndNestedObjectsIsFine) {
  Json v = json::parse_strict(
      R"({"a":{"id":1},"b":{"id":2},"id":{"id":{"id":3}},"l":[{"id":4},{"id":5}]})");
  EXPECT_EQ(v["a"]["id"], 1);
  EXPECT_EQ(v["b"]["id"], 2);
  EXPECT_EQ(v["id"]["id"]["id"], 3);
  EXPECT_EQ(v["l"][1]["id"], 5);
}

TEST(StrictJson, DuplicateFoundAmongManyMembers) {
  std::string text = "{";
  for (int i = 0; i < 20000; ++i)
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k19999\":0}";
  // The closing quote of the repeated name is the fourth byte from the end.
  EXPECT_EQ(parse_error(text),
            "duplicate field `k19999` at line 1 column " + std::to_string(text.size() - 3));
}

TEST(StrictJson, CapsNestingDepth) {
  EXPECT_EQ(json::kMaxDepth, 128u);
  Json deepest = json::parse_strict(nested_arrays(json::kMaxDepth));
  EXPECT_TRUE(deepest.is_array());

  EXPECT_EQ(parse_error(nested_arrays(json::kMaxDepth + 1)),
            "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(parse_error(nested_arrays(10000)), "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(parse_error(std::string(10000, '[')), "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(parse_error(std::string(100000, '[')), "recursion limit exceeded at line 1 column 129");

  std::string objects;
  for (int i = 0; i < 10000; ++i)
    objects += "{\"a\":";
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 641");
}

TEST(StrictJson, TypedReads) {
  Json v =
      json::parse_strict(R"({"s":"x","u":5,"neg":-1,"big":5000000000,"max":18446744073709551615,
      "f":1.5,"whole":2.0,"t":true,"n":null,"o":{},"a":[1]})");
  json::JsonObject o(v);
  EXPECT_EQ(o.required<std::string>("s"), "x");
  EXPECT_EQ(o.required<std::uint32_t>("u"), 5u);
  EXPECT_EQ(o.required<std::uint64_t>("big"), 5000000000u);
  EXPECT_EQ(o.required<std::uint64_t>("max"), 18446744073709551615u);
  EXPECT_EQ(o.required<std::int64_t>("neg"), -1);
  EXPECT_EQ(o.required<double>("f"), 1.5);
  EXPECT_EQ(o.required<double>("u"), 5.0);
  EXPECT_TRUE(o.required<bool>("t"));
  EXPECT_EQ(json::as_array(o.required("a")).size(), 1u);
  EXPECT_TRUE(json::as_object(o.required("o")).empty());

  struct Case {
    std::string key;
    std::string (*read)(const Json&);
    std::string error;
  };
  auto str = [](const Json& j) { return json::as_string(j); };
  auto u32 = [](const Json& j) { return std::to_string(json::as_u32(j)); };
  auto u64 = [](const Json& j) { return std::to_string(json::as_u64(j)); };
  auto i64 = [](const Json& j) { return std::to_string(json::as_i64(j)); };
  auto f64 = [](const Json& j) { return std::to_string(json::as_f64(j)); };
  auto boolean = [](const Json& j) { return std::string(json::as_bool(j) ? "true" : "false"); };
  auto seq = [](const Json& j) { return std::to_string(json::as_array(j).size()); };
  auto map = [](const Json& j) { return std::to_string(json::as_object(j).size()); };
  const std::vector<Case> cases = {
      {"u", str, "invalid type: integer `5`, expected a string"},
      {"s", u32, "invalid type: string \"x\", expected u32"},
      {"f", u32, "invalid type: floating point `1.5`, expected u32"},
      {"whole", u64, "invalid type: floating point `2.0`, expected u64"},
      {"neg", u32, "invalid value: integer `-1`, expected u32"},
      {"big", u32, "invalid value: integer `5000000000`, expected u32"},
      {"neg", u64, "invalid value: integer `-1`, expected u64"},
      {"max", i64, "invalid value: integer `18446744073709551615`, expected i64"},
      {"t", i64, "invalid type: boolean `true`, expected i64"},
      {"s", f64, "invalid type: string \"x\", expected f64"},
      {"n", boolean, "invalid type: null, expected a boolean"},
      {"o", seq, "invalid type: map, expected a sequence"},
      {"a", map, "invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    try {
      std::string got = c.read(o.required(c.key));
      ADD_FAILURE() << c.key << " read as " << got << ", wanted: " << c.error;
    } catch (const ovrin::Error& e) {
      EXPECT_EQ(e.render(), c.error) << c.key;
    }
  }
}

TEST(StrictJson, ObjectFieldsMissingOptionalOrNotAnObject) {
  Json v = json::parse_strict(R"({"name":"n","gone":null,"pid":"7"})");
  json::JsonObject o(v);
  EXPECT_EQ(o.find("nope"), nullptr);
  ASSERT_NE(o.find("name"), nullptr);
  EXPECT_EQ(o.optional<std::string>("name"), "n");
  EXPECT_EQ(o.optional<std::string>("nope"), std::nullopt);
  EXPECT_EQ(o.optional<std::string>("gone"), std::nullopt);

  try {
    o.required<std::uint32_t>("id");
    ADD_FAILURE() << "missing field read";
  } catch (const ovrin::Error& e) {
    EXPECT_EQ(e.render(), "missing field `id`");
  }
  try {
    o.required<std::string>("gone");
    ADD_FAILURE() << "null read as a string";
  } catch (const ovrin::Error& e) {
    EXPECT_EQ(e.render(), "invalid type: null, expected a string");
  }
  try {
    o.optional<std::uint32_t>("pid");
    ADD_FAILURE() << "string read as u32";
  } catch (const ovrin::Error& e) {
    EXPECT_EQ(e.render(), "invalid type: string \"7\", expected u32");
  }
  try {
    json::JsonObject not_object(json::parse_strict("[1]"));
    ADD_FAILURE() << "array taken as an object";
  } catch (const ovrin::Error& e) {
    EXPECT_EQ(e.render(), "invalid type: sequence, expected a map");
  }
}

TEST(StrictJson, DescribeEscapesStrings) {
  EXPECT_EQ(json::describe(Json("a\"b\\c\nd\x01")), R"(string "a\"b\\c\nd\u{1}")");
  EXPECT_EQ(json::describe(Json(-3)), "integer `-3`");
  EXPECT_EQ(json::describe(Json(1e300)), "floating point `1e+300`");
  EXPECT_EQ(json::describe(Json(false)), "boolean `false`");
}

TEST(StrictJson, DumpReplacesInvalidUtf8) {
  Json v = {{"msg", "ok \xff\xfe end"}, {"n", 1}};
  EXPECT_EQ(json::dump_json(v), "{\"msg\":\"ok \xEF\xBF\xBD\xEF\xBF\xBD end\",\"n\":1}");
  EXPECT_EQ(json::dump_json(Json("é")), "\"é\"");
  EXPECT_EQ(json::dump_json(Json{{"a", Json::array({1, 2})}}, 2),
            "{\n  \"a\": [\n    1,\n    2\n  ]\n}");
}

TEST(StrictJson, DumpWritesEachFloatInItsShortestRoundTripForm) {
  const std::pair<double, std::string> cases[] = {
      // Ordinary magnitudes as they always were.
      {0.5, "0.5"},
      {1.25, "1.25"},
      {3.0, "3.0"},
      {0.0, "0.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0001, "0.0001"},
      {100000000000000.0, "100000000000000.0"},
      // Large and small ones: no plus sign, no leading zeros in the exponent.
      {1e-7, "1e-7"},
      {2.5e-6, "2.5e-6"},
      {-1e-5, "-1e-5"},
      {1e15, "1e15"},
      {1.2345678901234568e20, "1.2345678901234568e20"},
      {1.5e300, "1.5e300"},
      {5e-324, "5e-324"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(json::dump_json(Json(value)), text) << text;
    EXPECT_EQ(json::parse_strict(text).get<double>(), value) << text;
  }
  // Only numbers change: strings, names and literals keep their letters.
  Json doc = {{"1e+07", "2.5e-06"}, {"t", true}, {"f", false}, {"n", Json::array({1e-7, 10})}};
  EXPECT_EQ(json::dump_json(doc), R"({"1e+07":"2.5e-06","f":false,"n":[1e-7,10],"t":true})");
  json::OrderedJson ordered;
  ordered["cost"] = 1e15;
  EXPECT_EQ(json::dump_json(ordered, 2), "{\n  \"cost\": 1e15\n}");
}

TEST(StrictJson, DumpKeepsOrderOfOrderedJsonAndSortsParsedObjects) {
  json::OrderedJson ordered;
  ordered["zeta"] = 1;
  ordered["alpha"] = "\xc3";
  EXPECT_EQ(json::dump_json(ordered), "{\"zeta\":1,\"alpha\":\"\xEF\xBF\xBD\"}");
  EXPECT_EQ(json::dump_json(json::parse_strict(R"({"zeta":1,"alpha":2})")),
            R"({"alpha":2,"zeta":1})");
}

} // namespace
} // namespace ovrin::json
