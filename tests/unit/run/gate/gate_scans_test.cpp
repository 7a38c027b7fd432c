/*
 * Pins the text scans that judge a gate command, a Cargo manifest and lines of Rust source. They
 * work on plain strings and lists, so nothing here touches a disk or starts a command. Apart from
 * the test that steps a span forward, each test walks a table of inputs with their expected
 * answers and streams the input on failure to tell the rows apart.
 */
#include "run/gate/gate_scans.hpp"

#include <gtest/gtest.h>

namespace ovrin::run {
namespace {

using Strings = std::vector<std::string>;

// The letters alone decide: upper case counts, and so does the "test" inside "attest", while an
// empty gate runs none.
TEST(GateRunsTests, AnyMentionOfATestRunnerCounts) {
  const struct {
    const char* gate;
    bool runs;
  } cases[] = {
      {"cargo test --workspace", true},
      {"uv run --frozen pytest -q", true},
      {"cargo nextest run", true},
      {"make TEST", true},
      {"npm run check && ./attest.sh", true},
      {"cargo build", false},
      {"make check", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(gate_runs_tests(c.gate), c.runs) << c.gate;
}

TEST(CargoFeatureArgs, ReturnsTheFeaturesTheGateLeavesOff) {
  // Out of order and with "extras" twice, so the expected lists also prove that the answer is
  // sorted and free of duplicates.
  const Strings wanted = {"slow", "extras", "net", "extras"};
  const struct {
    const char* gate;
    // What is left of `wanted` once the gate's features are taken out. In the quoted row the word
    // after `--features` is a lone quote mark, so nothing is taken out; in `net,,slow` the empty
    // item is dropped and only "extras" stays.
    Strings missing;
  } cases[] = {
      {"cargo test", {"extras", "net", "slow"}},
      {"cargo test --workspace -F extras", {"net", "slow"}},
      {"cargo test --features=extras,slow", {"net"}},
      {"cargo test --features ' net , slow '", {"extras", "net", "slow"}},
      {"cargo test --features  net,,slow", {"extras"}},
      {"cargo test -F", {"extras", "net", "slow"}},
      {"cargo test --features=", {"extras", "net", "slow"}},
      // "-Fextras" is not the option followed by a word.
      {"cargo test -Fextras", {"extras", "net", "slow"}},
      {"cargo build && cargo test --all-features", {}},
      {"cargo test -p a -F slow && cargo test -p b --features extras,net", {}},
      // Words are split at white space only: "slow;" names no feature called slow.
      {"cargo test -F slow; cargo test -F extras,net", {"slow"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cargo_feature_args(c.gate, wanted), c.missing) << c.gate;
}

TEST(FirstMissingItem, StepsThroughTheItemsTheOtherListLacks) {
  const Strings items = {"a", "b", "c", "d"};
  // A view into `items`, passed by reference: each call moves it past the item returned, so the
  // next call resumes there.
  std::span<const std::string> rest(items);
  const Strings present = {"b", "d", "A"};
  EXPECT_EQ(first_missing_item(rest, present), "a");
  // "b" is skipped as present. "a" was missing although "A" is listed, because case matters.
  EXPECT_EQ(first_missing_item(rest, present), "c");
  EXPECT_EQ(first_missing_item(rest, present), std::nullopt);
  EXPECT_TRUE(rest.empty());
}

// Values come back in order of appearance, whatever the table, so a `[lib]` path is listed too. A
// '#' inside quotes starts no comment, a key that merely ends in "path" counts, and an empty value
// is kept.
TEST(PathDependencies, ReadsQuotedPathValuesOutsideComments) {
  const struct {
    const char* manifest;
    Strings paths;
  } cases[] = {
      {"shared = { path = \"../shared/foo\" } # path = \"../not/this\"", {"../shared/foo"}},
      {"x = { version = \"1#2\", path = \"../after/hash\" }", {"../after/hash"}},
      {"a = { path=\"p1\" }\r\nb = { xpath = \"p2\", path =\t\"\" }\n", {"p1", "p2", ""}},
      {"[lib]\npath = \"src/lib.rs\"\n", {"src/lib.rs"}},
      // A key without '=' and quotes, an unclosed quote, and a commented line.
      {"path\npath = ../bare\npath = \"open\n# path = \"c\"\n", {}},
      {"", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(path_dependencies(c.manifest), c.paths) << c.manifest;
}

TEST(SiblingOfPath, NamesTheDirectoryBesideTheRepository) {
  const struct {
    // The directory the path starts from, as names below the repository root. From lib/a,
    // "../../../shared/x" needs two steps up to reach the root and a third to leave it, so
    // "shared" is the sibling; "../b" ends at lib/b, still inside.
    Strings base;
    const char* path;
    std::optional<std::string> sibling;
  } cases[] = {
      {{"lib", "a"}, "../../../shared/x", "shared"},
      {{"lib", "a"}, "../b", std::nullopt},
      {{}, "../shared", "shared"},
      {{}, "./x//y", std::nullopt},
      {{}, "../../deeper/x", "deeper"},
      {{"a"}, "b/../../../s", "s"},
      {{}, "..", std::nullopt},
      {{}, "/abs/x", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sibling_of_path(c.base, c.path), c.sibling) << c.path;
}

// Starting at `default`, names are followed until none is new, so the cycle a, b, a ends with
// both. "default" itself and "dep:" items stay out, and so does the `fast` key under
// `[dependencies]`.
TEST(CargoFeatures, FollowsTheDefaultListThroughTheFeatureTable) {
  using Set = std::set<std::string>;
  const struct {
    const char* manifest;
    Set features;
  } cases[] = {
      {"[package]\nname = \"x\"\n[features]\ndefault = [\"fast\"]\nfast = [\"simd\", "
       "\"dep:rayon\"]\nsimd = []\n[dependencies]\nfast = \"1\"\n",
       {"fast", "simd"}},
      {"[package]\nname = \"x\"\n", {}},
      {"[features]\ndefault = [\"a\"]\na = [\"b\"]\nb = [\"a\"]\n", {"a", "b"}},
      // Items keep their form, a later key replaces an earlier one.
      {"[features]\ndefault = [\"old\"]\ndefault = [ \"std\" , \"other/std\" ]\n",
       {"std", "other/std"}},
      // A header with a comment is not the table; a multi-line array reads as empty.
      {"[features] # ours\ndefault = [\"a\"]\n", {}},
      {"[features]\ndefault = [\n  \"a\",\n]\n", {}},
      {"[features]\n# default = [\"a\"]\nx = [\"y\"]\n", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cargo_features(c.manifest), c.features) << c.manifest;
}

// Conditions built with all() or not() give no feature, because there the feature being on does
// not by itself bring the item in.
TEST(UsesCfgFeature, NamesTheFeatureOfAPlainAttribute) {
  const struct {
    const char* line;
    std::optional<std::string> feature;
  } cases[] = {
      {"    #[cfg(feature = \"slow-tests\")]", "slow-tests"},
      {"#[cfg(feature=\"x\")]", "x"},
      {"#[cfg(all(feature = \"x\", unix))]", std::nullopt},
      {"#[cfg(not(feature = \"x\"))]", std::nullopt},
      {"#[cfg(feature = x)]", std::nullopt},
      {"#[cfg(feature = \"open", std::nullopt},
      {"// #[cfg(feature = \"x\")]", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(uses_cfg_feature(c.line), c.feature) << c.line;
}

TEST(BlockHasCfgTest, LooksOnlyInsideTheBlockThatOpensAtTheLine) {
  using Lines = std::vector<std::string_view>;
  const struct {
    Lines lines;
    // Index into `lines`; one past the end, such as 5 with two lines, finds nothing.
    std::size_t start;
    bool found;
  } cases[] = {
      {{"mod slow {", "  #[cfg(test)]", "  fn t() {}", "}"}, 0, true},
      {{"mod slow {", "  fn a() {}", "}", "#[cfg(test)]"}, 0, false},
      {{"mod slow { #[cfg(test)] fn t() {} }"}, 0, true},
      // The block opens on a later line; the attribute before it is not inside.
      {{"mod slow", "#[cfg(test)]", "{", "}"}, 0, false},
      {{"mod slow", "{", "  #[cfg(test)]", "}"}, 0, true},
      {{"mod slow {", "}"}, 5, false},
  };
  // front() needs at least one line in each row.
  for (const auto& c : cases)
    EXPECT_EQ(block_has_cfg_test(c.lines, c.start), c.found) << c.lines.front();
}

} // namespace
} // namespace ovrin::run
