// The edit a `config` command line asks for, from the words typed to the patch.

#include "cli/config.hpp"
#include "cli/grammar.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace ovrin::cli {
namespace {

workspace::StanzaPatch patch_of(std::vector<std::string> args) {
  args.insert(args.begin(), {"ovrin", "config", "r"});
  const ParseOutcome parsed = parse_cli(args);
  EXPECT_TRUE(parsed.cli) << parsed.err;
  return stanza_patch_from_args(std::get<command::Config>(parsed.cli->command).args);
}

TEST(ConfigPatch, FromTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    workspace::StanzaPatch patch;
  };
  // A patch with only what `set` gives it.
  const auto patch_with = [](const auto& set) {
    workspace::StanzaPatch patch;
    set(patch);
    return patch;
  };
  const Case cases[] = {
      {{}, {}},
      {{"--loop", "--no-loop", "--triage", "--no-pr", "--pr"}, patch_with([](auto& p) {
         p.loop = false;
         p.triage = true;
         p.pr = true;
       })},
      {{"--gate", "", "--merge", "auto", "--model", "m", "--remote", "u", "--host", "github"},
       patch_with([](auto& p) {
         p.merge.emplace("auto");
         p.gate.emplace("");
         p.model.emplace("m");
         p.remote.emplace("u");
         p.host.emplace("github");
       })},
      {{"--sibling", "/srv/b", "--unset", "gate", "--sibling", "~/a", "--unset", "loop"},
       patch_with([](auto& p) {
         p.siblings = std::vector<std::string>{"/srv/b", "~/a"};
         p.unset = {"gate", "loop"};
       })},
      // A relative sibling is kept as the directory it named where it was
      // typed: runs clone it from wherever they are started.
      {{"--sibling", "../lib/", "--sibling", "vendored"}, patch_with([](auto& p) {
         const std::filesystem::path here = std::filesystem::current_path();
         p.siblings = std::vector<std::string>{(here.parent_path() / "lib").string(),
                                               (here / "vendored").string()};
       })},
  };
  for (const Case& c : cases) {
    const workspace::StanzaPatch patch = patch_of(c.args);
    EXPECT_EQ(patch, c.patch) << ::testing::PrintToString(c.args);
    EXPECT_EQ(workspace::config_flags_empty(patch), c.args.empty());
  }
}

} // namespace
} // namespace ovrin::cli
