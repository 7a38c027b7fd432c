/*
 * Feeds short TOML texts to parse_operator and compares either the whole settings object or the
 * exact wording of the failure. Accepted texts show the defaults, the second spellings of some
 * keys and the order of the stanzas. Refused texts fall into two groups: those the reader rejects
 * with a line and column, and those that read well but hold a value that is not allowed, which are
 * named by section and key. The last test goes through load_operator and a real directory, where
 * the same failures gain the path of the file.
 */
#include "base/error.hpp"
#include "support/error_of.hpp"
#include "support/temp_dir.hpp"
#include "workspace/operator_config.hpp"
#include "workspace/workspace.hpp"

#include <gtest/gtest.h>

namespace ovrin::workspace {
namespace {

// The error `text` fails with, or "" when it loads.
std::string operator_error(std::string_view text) {
  // The parsed settings are dropped, since only the failure matters here. Both kinds of failure
  // come back through this one call, because parse_operator also checks the values it has read.
  return testing::error_of([&] { parse_operator(text); });
}

// Pins each default as a literal, so changing one in the code has to be matched here.
TEST(OperatorConfig, DefaultsAreTheDocumentedValues) {
  const Operator& o = default_operator();
  EXPECT_EQ(o.daemon.interval_secs, 600u);
  EXPECT_FALSE(o.daemon.max_runs_per_day);
  EXPECT_EQ(o.daemon.turn_timeout_secs, 3600u);
  EXPECT_FALSE(o.daemon.triage_hour_utc);
  EXPECT_TRUE(o.daemon.config_diff_hour_utc.empty());
  EXPECT_TRUE(o.remote.push);
  EXPECT_TRUE(o.remote.sync);
  EXPECT_EQ(o.models.ladder, (std::vector<std::string>{"haiku", "sonnet", "opus"}));
  EXPECT_EQ(o.models.default_model, "sonnet");
  EXPECT_EQ(o.models.triage, "haiku");
  EXPECT_EQ(o.models.plan, "fable");
  // Walks pointers to the six model settings that start out as empty strings. Unlike `triage` and
  // `plan`, these name no model until the file does.
  for (const auto* empty : {&o.models.prompt, &o.models.task, &o.models.todo, &o.models.fix,
                            &o.models.incident, &o.models.ceiling})
    EXPECT_EQ(*empty, "");
  EXPECT_EQ(o.models.patience, 2u);
  EXPECT_FALSE(o.loop.enabled);
  EXPECT_EQ(o.loop.interval_secs, 900u);
  EXPECT_EQ(o.loop.max_tasks_per_pass, 1u);
  EXPECT_EQ(o.loop.max_attempts, 3u);
  EXPECT_EQ(o.loop.retry_after_secs, 3600u);
  EXPECT_TRUE(o.loop.triage_when_idle);
  EXPECT_EQ(o.loop.parallel, 1u);
  EXPECT_DOUBLE_EQ(o.loop.cpu_high_water, 0.75);
  EXPECT_EQ(o.loop.gate_slots, 2u);
  EXPECT_EQ(o.notify.review_debt_hours, 24u);
  EXPECT_TRUE(o.proposals.auto_promote_kinds.empty());
  EXPECT_EQ(o.proposals.auto_promote_max_effort, "small");
  EXPECT_EQ(o.proposals.stale_days, 0u);
  EXPECT_EQ(o.proposals.max_open, 0u);
  EXPECT_TRUE(o.repos.empty());
  // The two free functions must agree with the settings object, so code that asks them directly
  // gets the same ladder and plan model.
  EXPECT_EQ(default_ladder(), o.models.ladder);
  EXPECT_EQ(default_plan_model(), "fable");
  // An empty file, and empty sections, read exactly as the defaults.
  EXPECT_EQ(parse_operator(""), o);
  // A header with no keys under it must not reset or alter any field, and the comparison covers
  // the whole object.
  EXPECT_EQ(parse_operator("[daemon]\n[forge]\n[models]\n[loop]\n[notify]\n[proposals]\n[repos]\n"),
            o);
}

// Mixes the older spellings `forge` and `scout` with the usual names, and puts values of arbitrary
// shape where the reader takes any.
TEST(OperatorConfig, ReadsValuesAliasesAndFreeFormKeys) {
  const Operator o = parse_operator(R"(
[loop]
enabled = true
cpu_high_water = 1

[daemon]
scout_hour_utc = 4
max_runs_per_day = 12

[forge]
push = false

[models]
scout = "sonnet"

[sensor]
anything = { nested = [1, "two"] }

ci = [1, "a"]

[repos.web]
scout = true
gate_timeout_secs = 600
ci = { jobs = [[1], ["x"]] }
deploy = 3
)");
  EXPECT_TRUE(o.loop.enabled);
  // The section sets only `enabled` and `cpu_high_water`, so the interval keeps its default of
  // 900: a section that is present is filled in key by key.
  EXPECT_EQ(o.loop.interval_secs, 900u);
  // The file says `1`, a TOML integer, and it is accepted for a floating point setting. The
  // opposite does not hold: `parallel = 1.5` is refused in the table of refusals below.
  EXPECT_DOUBLE_EQ(o.loop.cpu_high_water, 1.0);
  // Written as `scout_hour_utc` in the file; both spellings land in the one field.
  EXPECT_EQ(o.daemon.triage_hour_utc, 4u);
  EXPECT_EQ(o.daemon.max_runs_per_day, 12u);
  // The `[forge]` header fills `remote`. It sets `push` alone, so `sync` on the next line is still
  // the default.
  EXPECT_FALSE(o.remote.push);
  EXPECT_TRUE(o.remote.sync);
  EXPECT_EQ(o.models.triage, "sonnet");
  // In TOML a key belongs to the last header above it, blank lines or not, so `ci = [1, "a"]` is
  // part of `sensor` here and not a top-level key.
  EXPECT_FALSE(o.sensor.empty());
  // The stanza's `ci` holds a list of lists with mixed types, and `deploy` is a bare number;
  // neither shape is refused.
  EXPECT_FALSE(o.repos.at("web").ci.empty());
  EXPECT_TRUE(o.repos.at("web").triage);
  EXPECT_EQ(o.repos.at("web").gate_timeout_secs, 600u);
  EXPECT_EQ(o.repos.at("web").merge, "manual");
}

// The order matters beyond this test, because validation reports the first bad stanza in name
// order and not in file order.
TEST(OperatorConfig, StanzasKeepByteOrderAndReadInlineTablesToo) {
  const Operator o =
      parse_operator("[repos]\nzeta = { loop = true }\n[repos.alpha]\n[repos.Mid]\n");
  std::vector<std::string> names;
  for (const auto& [name, repo] : o.repos)
    names.push_back(name);
  // Upper case sorts before lower case when bytes are compared: `M` is 0x4D and `a` is 0x61, so
  // `Mid` comes first though the file has it last.
  EXPECT_EQ(names, (std::vector<std::string>{"Mid", "alpha", "zeta"}));
  EXPECT_TRUE(o.repos.at("zeta").loop);
  // A header alone is enough to create the stanza, with every setting at its default.
  EXPECT_EQ(o.repos.at("alpha"), RepoSettings{});
}

// Covers what the reader itself refuses: unknown keys, a field given twice, wrong types and
// integers out of range. Changing a key or its place in the accepted list changes these messages.
TEST(OperatorConfig, RefusesWithTheReadersMessage) {
  struct Case {
    const char* label;
    const char* text;
    // Searched for anywhere in the error, so a row may give just a piece of it, as the `zzz` row
    // does by stopping after the first accepted name.
    std::string end;
    std::string position; // "line L, column C" or empty when not checked
  };
  const Case cases[] = {
      {"alias pair of sections", "[remote]\npush = true\n[forge]\nsync = true\n",
       "duplicate field `remote`", "line 3, column 2"},
      {"triage hour twice", "[daemon]\ntriage_hour_utc = 3\nscout_hour_utc = 4\n",
       "duplicate field `triage_hour_utc`", "line 3, column 1"},
      {"triage model twice", "[models]\nscout = \"a\"\ntriage = \"b\"\n",
       "duplicate field `triage`", ""},
      {"stanza scout and triage", "[repos.web]\nscout = true\ntriage = false\n",
       "duplicate field `triage`", ""},
      {"unknown top-level table", "[foo]\n",
       "unknown field `foo`, expected one of `daemon`, `forge`, `remote`, `models`, `loop`, "
       "`notify`, `proposals`, `repos`, `sensor`, `ci`, `logs`, `api`, `plan`",
       "line 1, column 2"},
      {"unknown top-level key", "foo = 1\n", "unknown field `foo`, expected one of `daemon`", ""},
      // Nothing would act on it: refused rather than kept in silence.
      {"gc_days", "[daemon]\ngc_days = 30\n",
       "unknown field `gc_days`, expected one of `interval_secs`, `max_runs_per_day`, "
       "`turn_timeout_secs`, `scout_hour_utc`, `triage_hour_utc`, `config_diff_hour_utc`",
       "line 2, column 1"},
      {"one accepted name", "[notify]\nhours = 1\n",
       "unknown field `hours`, expected `review_debt_hours`", ""},
      {"unknown stanza key", "[repos.web]\nurl = \"x\"\n",
       "unknown field `url`, expected one of `content`, `gate_timeout_secs`, `loop`, `scout`, "
       "`triage`, `merge`, `merge_kinds`, `siblings`, `gate`, `model`, `remote`, `host`, `pr`, "
       "`app`, `ssh`, `logs_cmd`, `fix`, `deploy`, `checkout`, `build_cmd`, `deploy_cmd`, "
       "`clean`, `ci`, `ci_template`",
       ""},
      {"negative u32", "[loop]\nmax_attempts = -1\n", "invalid value: integer `-1`, expected u32",
       "line 2, column 16"},
      {"u32 overflow", "[loop]\nmax_attempts = 4294967296\n",
       "invalid value: integer `4294967296`, expected u32", ""},
      {"negative gate timeout", "[repos.web]\ngate_timeout_secs = -1\n",
       "invalid value: integer `-1`, expected u64", ""},
      {"section as a number", "daemon = 5\n", "invalid type: integer `5`, expected struct Daemon",
       ""},
      {"repos as a string", "repos = \"x\"\n", "invalid type: string \"x\", expected a map", ""},
      {"stanza as a number", "[repos]\nweb = 1\n",
       "invalid type: integer `1`, expected struct Repo", ""},
      {"boolean as a string", "[repos.web]\nloop = \"yes\"\n",
       "invalid type: string \"yes\", expected a boolean", ""},
      {"list as a string", "[repos.web]\ncontent = \"vendor\"\n",
       "invalid type: string \"vendor\", expected a sequence", ""},
      {"integer as a float", "[loop]\nparallel = 1.5\n",
       "invalid type: floating point `1.5`, expected usize", ""},
      {"the first fault in the file wins", "[loop]\nzzz = 1\nenabled = \"x\"\n",
       "unknown field `zzz`, expected one of `enabled`", ""},
  };
  for (const auto& c : cases) {
    const std::string error = operator_error(c.text);
    // A search limited to position 0 means "starts with". A text that loads gives an empty error,
    // which fails here, so no row can pass by being accepted.
    EXPECT_EQ(error.rfind("TOML parse error at line ", 0), 0u) << c.label << ": " << error;
    EXPECT_NE(error.find(c.end), std::string::npos) << c.label << ": " << error;
    if (!c.position.empty()) {
      EXPECT_NE(error.find("at " + c.position), std::string::npos) << c.label << ": " << error;
    }
  }
}

// Some rows hold two faults to fix the order of the checks: proposal kinds, then proposal effort,
// then the stanzas by name. Within a stanza it is the name, `merge`, `merge_kinds` and last
// `host`. Moving a check changes which fault the operator sees first.
TEST(OperatorConfig, ValidationReportsTheFirstFaultInOrder) {
  struct Case {
    const char* label;
    const char* text;
    const char* expected; // empty: loads
  };
  // The host is trimmed and lowercased before it is looked up: ` GitHub ` passes, and ` MyForge `
  // is reported as `myforge`. `merge` gets no such help, so `Auto` is refused as written. An empty
  // host is accepted, while an empty `merge` is not.
  const Case cases[] = {
      {"defaults are valid", "", ""},
      {"bad kind", "[proposals]\nauto_promote_kinds = [\"docs\", \"Bug\"]\n",
       "[proposals].auto_promote_kinds: `Bug` is not a task kind (bug, feature, chore, refactor, "
       "docs, test, incident)"},
      {"bad effort", "[proposals]\nauto_promote_max_effort = \"tiny\"\n",
       "[proposals].auto_promote_max_effort must be one of small, medium, large, unknown, not "
       "`tiny`"},
      {"effort unknown passes", "[proposals]\nauto_promote_max_effort = \"unknown\"\n", ""},
      {"kind before effort",
       "[proposals]\nauto_promote_max_effort = \"tiny\"\nauto_promote_kinds = [\"x\"]\n",
       "[proposals].auto_promote_kinds: `x` is not a task kind (bug, feature, chore, refactor, "
       "docs, test, incident)"},
      {"proposals before stanzas",
       "[repos.a]\nmerge = \"x\"\n[proposals]\nstale_days = 1\n"
       "auto_promote_max_effort = \"huge\"\n",
       "[proposals].auto_promote_max_effort must be one of small, medium, large, unknown, not "
       "`huge`"},
      {"stanzas in name order", "[repos.zeta]\nmerge = \"x\"\n[repos.alpha]\nmerge = \"y\"\n",
       "[repos.alpha].merge must be `manual` or `auto`, not `y`"},
      {"hidden name", "[repos.\".hidden\"]\n", "[repos..hidden]: not a usable repository name"},
      {"long name", "[repos.aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa]\n",
       "[repos.aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa]: not a usable "
       "repository name"},
      {"merge case matters", "[repos.web]\nmerge = \"Auto\"\n",
       "[repos.web].merge must be `manual` or `auto`, not `Auto`"},
      {"empty merge", "[repos.web]\nmerge = \"\"\n",
       "[repos.web].merge must be `manual` or `auto`, not ``"},
      {"merge kinds", "[repos.web]\nmerge_kinds = [\"docs\", \"doc\"]\n",
       "[repos.web].merge_kinds: `doc` is not a task kind (bug, feature, chore, refactor, docs, "
       "test, incident)"},
      {"host with blanks", "[repos.web]\nhost = \" GitHub \"\n", ""},
      {"empty host", "[repos.web]\nhost = \"\"\n", ""},
      {"host none", "[repos.web]\nhost = \"none\"\n", ""},
      {"unknown host", "[repos.web]\nhost = \" MyForge \"\n",
       "[repos.web].host: `myforge` is not a known host (github, gitlab, other)"},
      {"name before merge", "[repos.\".x\"]\nmerge = \"bad\"\n",
       "[repos..x]: not a usable repository name"},
      {"merge before merge kinds", "[repos.w]\nmerge = \"bad\"\nmerge_kinds = [\"bad\"]\n",
       "[repos.w].merge must be `manual` or `auto`, not `bad`"},
      {"merge kinds before host", "[repos.w]\nhost = \"bad\"\nmerge_kinds = [\"bad\"]\n",
       "[repos.w].merge_kinds: `bad` is not a task kind (bug, feature, chore, refactor, docs, "
       "test, incident)"},
  };
  for (const auto& c : cases) {
    const std::string expected = c.expected;
    // The whole text is compared, unlike for the reader's refusals, and it carries no line or
    // column.
    EXPECT_EQ(operator_error(c.text), expected) << c.label;
  }
}

// One path goes through three states in turn: missing, holding a bad value, then valid. Each write
// replaces the text before it.
TEST(OperatorConfig, LoadAddsThePathToEveryFailure) {
  testing::TempDir dir;
  const std::string path = operator_toml_path(dir.path()).string();
  try {
    load_operator(dir.path());
    // FAIL returns from the test and does not throw, so the handler below cannot swallow it.
    FAIL() << "loaded a missing file";
  } catch (const Error& e) {
    // The rendered error ends with the system's own reason, after the advice on how to create the
    // file.
    EXPECT_EQ(e.render(), "no operator config at " + path +
                              " — write one with `ovrin daemon --init` and edit it: No such file "
                              "or directory");
  }
  testing::write_text(path, "[repos.web]\nhost = \"x\"\n");
  try {
    load_operator(dir.path());
    FAIL() << "loaded a bad host";
  } catch (const Error& e) {
    // The text after the path is what parse_operator gives for the same input, so loading adds
    // only the prefix.
    EXPECT_EQ(e.render(),
              "parsing " + path +
                  ": [repos.web].host: `x` is not a known host (github, gitlab, other)");
  }
  testing::write_text(path, "[loop]\nenabled = true\n");
  EXPECT_TRUE(load_operator(dir.path()).loop.enabled);
}

} // namespace
} // namespace ovrin::workspace
