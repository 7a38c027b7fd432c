/*
 * Feeds a GateSourceScan with files held in memory, then checks its two answers: the features that
 * keep modules with tests out of a default build, and the path dependencies that leave the
 * repository. Files go in one by one through wants() and add(), and the answers are asked for only
 * after the last one, since a module, its source and its manifest may arrive in any order.
 */
#include "run/gate/gate_sources.hpp"

#include <gtest/gtest.h>

namespace ovrin::run {
namespace {

using Strings = std::vector<std::string>;

struct File {
  const char* path;
  const char* text;
};

// Offers each file to wants() first, so what the scan declines never reaches add(); with `sources`
// false that drops the Rust files.
GateSourceScan scan_of(const std::vector<File>& files, bool sources = true) {
  GateSourceScan scan(sources);
  for (const File& file : files)
    if (scan.wants(file.path)) scan.add(file.path, file.text);
  return scan;
}

// The comment, the blank line and the second attribute between the feature and the module must not
// break the link between them.
constexpr const char* lib_with_gated_module = "#[cfg(feature = \"extras\")]\n"
                                              "// the slow half\n"
                                              "\n"
                                              "#[allow(dead_code)]\n"
                                              "pub mod slow_tests;\n";

TEST(GateSourceScan, ReadsManifestsAlwaysAndSourcesOnlyWhenAsked) {
  const GateSourceScan with(true), without(false);
  // The last path shows that the end of the path is compared, not the whole file name.
  for (const char* path : {"Cargo.toml", "crates/a/Cargo.toml", "xCargo.toml"}) {
    EXPECT_TRUE(with.wants(path)) << path;
    EXPECT_TRUE(without.wants(path)) << path;
  }
  EXPECT_TRUE(with.wants("src/lib.rs"));
  EXPECT_FALSE(without.wants("src/lib.rs"));
  EXPECT_FALSE(with.wants("Cargo.lock"));
  EXPECT_FALSE(with.wants("README.md"));
}

// A feature is reported when a module behind it holds `#[cfg(test)]` and the nearest manifest
// above does not turn it on by default. With no manifest at all, as in the row for main.rs, it
// counts as off.
TEST(GateSourceScan, FindsFeaturesWhoseModulesHoldTests) {
  const struct {
    const char* label;
    // For `mod slow_tests;` in src/lib.rs the tests may sit in src/slow_tests.rs or
    // src/slow_tests/mod.rs. Where the default list names "all" and "all" names "extras", the
    // feature is already on and is not reported.
    std::vector<File> files;
    Strings hiding;
  } cases[] = {
      {"a module file holding tests, in any order of reading",
       {{"src/slow_tests.rs", "#[cfg(test)]\nmod t {}\n"},
        {"src/lib.rs", lib_with_gated_module},
        {"Cargo.toml", "[package]\nname = \"x\"\n"}},
       {"extras"}},
      {"a module directory holding tests",
       {{"Cargo.toml", ""},
        {"src/lib.rs", lib_with_gated_module},
        {"src/slow_tests/mod.rs", "#[cfg(test)]\n"}},
       {"extras"}},
      {"a module file without tests",
       {{"Cargo.toml", ""},
        {"src/lib.rs", lib_with_gated_module},
        {"src/slow_tests.rs", "fn f() {}\n"}},
       {}},
      {"the crate turns the feature on by default",
       {{"Cargo.toml", "[features]\ndefault = [\"all\"]\nall = [\"extras\"]\n"},
        {"src/lib.rs", lib_with_gated_module},
        {"src/slow_tests.rs", "#[cfg(test)]\n"}},
       {}},
      {"the nearest manifest decides, not the root one",
       {{"Cargo.toml", "[features]\ndefault = [\"extras\"]\nextras = []\n"},
        {"crates/b/Cargo.toml", "[package]\nname = \"b\"\n"},
        {"crates/b/src/lib.rs", lib_with_gated_module},
        {"crates/b/src/slow_tests.rs", "#[cfg(test)]\n"}},
       {"extras"}},
      {"an inline module with tests in its block",
       {{"Cargo.toml", ""},
        {"src/lib.rs",
         "#[cfg(feature = \"inline\")]\nmod slow {\n    #[cfg(test)]\n    mod t {}\n}\n"}},
       {"inline"}},
      {"an inline module whose tests come after its block",
       {{"Cargo.toml", ""},
        {"src/lib.rs", "#[cfg(feature = \"inline\")]\nmod slow {\n}\n#[cfg(test)]\nmod t {}\n"}},
       {}},
      {"the attribute is not in front of a module",
       {{"Cargo.toml", ""},
        {"src/lib.rs", "#[cfg(feature = \"extras\")]\nfn helper() {}\nmod slow_tests;\n"},
        {"src/slow_tests.rs", "#[cfg(test)]\n"}},
       {}},
      {"a file at the top looks beside itself",
       {{"main.rs", "#[cfg(feature = \"top\")]\nmod t;\n"}, {"t.rs", "#[cfg(test)]\n"}},
       {"top"}},
      {"several features, sorted once each",
       {{"src/a.rs", "#[cfg(feature = \"zeta\")]\nmod x;\n#[cfg(feature = \"alpha\")]\nmod x;\n"},
        {"src/b.rs", "#[cfg(feature = \"zeta\")]\nmod x;\n"},
        {"src/x.rs", "#[cfg(test)]\n"}},
       {"alpha", "zeta"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(scan_of(c.files).hiding_features(), c.hiding) << c.label;
}

TEST(GateSourceScan, KeepsThePathDependenciesThatLeaveTheRepository) {
  const GateSourceScan scan =
      scan_of({{"Cargo.toml", "[dependencies]\nother = { path = \"../other/crate\" }\n"
                              "inner = { path = \"crates/inner\" }\n"},
               {"crates/inner/Cargo.toml", "up = { path = \"../../../shared\" }\n"
                                           "[lib]\npath = \"src/lib.rs\"\n"}},
              false);
  // Each entry holds the manifest, the path as written, the sibling's name, and the path joined to
  // the manifest's directory with its ".." steps kept. From crates/inner two steps reach the root
  // and the third leaves it, giving "shared"; "crates/inner" and "src/lib.rs" stay inside and are
  // absent.
  const std::vector<ClimbingDependency> expected = {
      {"Cargo.toml", "../other/crate", "other", "../other/crate"},
      {"crates/inner/Cargo.toml", "../../../shared", "shared", "crates/inner/../../../shared"},
  };
  EXPECT_EQ(scan.climbing_dependencies(), expected);
  EXPECT_TRUE(scan.hiding_features().empty());
}

} // namespace
} // namespace ovrin::run
