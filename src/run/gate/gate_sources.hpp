#pragma once
// What a repository's committed manifests and sources tell about its gate,
// gathered file by file as the doctor reads them from the default branch:
// which `path` dependencies leave the repository (a run's throwaway
// checkout has no siblings), and which manifest features gate modules that
// hold tests (a gate that never turns them on passes without compiling
// those tests). Each file is looked at once, in any order; the answers
// are settled when asked.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::run {

// A `path` dependency that climbs out of the repository.
struct ClimbingDependency {
  std::string manifest;   // the committed path of the manifest naming it
  std::string dependency; // the path as the manifest writes it
  std::string sibling;    // the first directory it enters beside the repository
  // The manifest's directory and the dependency joined as written (".."
  // kept), relative to the top of the checkout.
  std::string relative;

  auto operator<=>(const ClimbingDependency&) const = default;
};

class GateSourceScan {
public:
  // Without `sources` only manifests are read: the features that hide tests
  // matter only when there is a gate to judge.
  explicit GateSourceScan(bool sources) : sources_(sources) {}

  // Whether the file at `path` is one the scan reads: every "…Cargo.toml",
  // and with sources every "….rs".
  bool wants(std::string_view path) const;

  // Takes one committed file the scan wants.
  void add(std::string_view path, std::string_view content);

  // The climbing dependencies of every manifest, in the order read.
  const std::vector<ClimbingDependency>& climbing_dependencies() const { return climbing_; }

  // The features behind which test-holding modules hide, sorted, without
  // duplicates: a feature attribute followed by a `mod` line whose crate
  // (the nearest enclosing directory with a manifest) does not turn the
  // feature on by default, where the module is written inline and its block
  // holds `#[cfg(test)]`, or lives in "{dir}/{mod}.rs" or "{dir}/{mod}/mod.rs"
  // beside the scanned file and that file holds `#[cfg(test)]`. The module
  // lookup is this simple one on purpose, not the language's full rules.
  std::vector<std::string> hiding_features() const;

private:
  // A feature attribute in front of a `mod` line.
  struct GatedModule {
    std::string dir; // of the file it was found in
    std::string module;
    std::string feature;
    bool inline_with_tests = false;
  };

  void add_manifest(std::string_view path, std::string_view content);
  void add_source(std::string_view path, std::string_view content);

  bool sources_;
  std::vector<ClimbingDependency> climbing_;
  std::map<std::string, std::set<std::string>, std::less<>> default_features_; // by directory
  std::set<std::string, std::less<>> test_holding_;
  std::vector<GatedModule> gated_;
};

} // namespace ovrin::run
