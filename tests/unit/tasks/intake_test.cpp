/*
 * Checks which tasks the intake screen holds back from an automatic run and what it tells the
 * user. The screen looks through title and body for phrases that need a person, for other
 * registered repositories and for nested checkouts, and returns at most one hold, or none. Both a
 * nested checkout and another repository take precedence over a phrase, and the label `trusted`
 * switches the screening off. The helpers at the top build the expected holds, so a comparison
 * covers the full message as well as the kind.
 */
#include "tasks/intake.hpp"
#include "workspace/registry.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ovrin::tasks {
namespace {

// `reasons` goes into the message as given. When several apply, the caller has to pass them
// already joined by a comma and a space, in bytewise order and without repeats.
IntakeHold human(std::string_view reasons) {
  return {fmt::format("needs {} — a run has none of that; do it by hand, or label the task "
                      "`trusted` if the text only mentions it",
                      reasons),
          IntakeKind::human_power};
}

// `other` fills two places, the statement and the suggested command; `own` is the repository the
// task was filed in.
IntakeHold foreign(std::string_view other, std::string_view own) {
  return {fmt::format("the work is in `{}`, not `{}` — file it there (`ovrin task new {} …`) or "
                      "label this task `trusted` to run it here anyway",
                      other, own, other),
          IntakeKind::foreign_repo};
}

// Takes the path as the content list spells it, not as the body does: a body that mentions `Tools`
// is still answered with `/TOOLS/`.
IntakeHold nested(std::string_view path) {
  return {
      fmt::format(
          "the work is in `{}/`, a nested checkout a run's clone does not contain "
          "(it is gitignored, and the runner publishes only the work checkout's commits) — do it "
          "by hand, or label the task `trusted` if it only mentions the path",
          path),
      IntakeKind::nested_content};
}

// A phrase counts only with clear ends: `redeploy it` and `deploy itself` are not held, while
// `(deploy it)` is. Letters and digits outside ASCII glue as well, but an em dash does not. Nested
// paths are matched without this rule, so `within lib` is enough for the checkout `lib`.
TEST(IntakeScreen, HoldsWhatOnlyAPersonCanDo) {
  const struct {
    const char* label;
    std::vector<std::string> labels;
    std::string title;
    // Two bodies are split into adjacent literals because a hex escape takes in as many hex digits
    // as follow: written in one piece, the `de` of `deploy` would become part of the escape.
    std::string body;
    // The members from here on have defaults, so a row that expects no hold can stop early. A row
    // with an expected hold has to spell out everything before it.
    std::string repo = "web";
    // Names from the registry. The task's own repository may be among them and is not reported,
    // and an empty name matches nothing.
    std::vector<std::string> registered = {};
    // Nested checkouts, with or without slashes around them. An entry of slashes alone has no name
    // left to look for and is skipped.
    std::vector<std::string> content = {};
    // Empty means the task may run.
    std::optional<IntakeHold> expected = std::nullopt;
  } cases[] = {
      {"a deploy", {}, "Ship", "Deploy it to the staging box", "web", {}, {}, human("a deploy")},
      {"trusted in any case is never held", {"Trusted"}, "Ship", "Deploy it to the staging box"},
      {"other labels change nothing",
       {"ops"},
       "Ship",
       "deploy it",
       "web",
       {},
       {},
       human("a deploy")},
      {"the title is screened too", {}, "Deploy it", "", "web", {}, {}, human("a deploy")},
      {"letters glued on the left", {}, "T", "We redeploy them"},
      {"letters glued on the right", {}, "T", "deploy itself"},
      {"an ASCII digit glued on the right", {}, "T", "deploy it2"},
      {"a later occurrence with clear ends counts",
       {},
       "T",
       "redeploy it, then deploy it",
       "web",
       {},
       {},
       human("a deploy")},
      {"punctuation is a clear end", {}, "T", "(deploy it)", "web", {}, {}, human("a deploy")},
      {"a non-ASCII letter glues",
       {},
       "T",
       "\xc3\xa9"
       "deploy it"},
      {"an em dash does not glue",
       {},
       "T",
       "\xe2\x80\x94"
       "deploy it",
       "web",
       {},
       {},
       human("a deploy")},
      {"an Arabic-Indic digit glues", {}, "T", "deploy it\xd9\xa3"},
      {"accumulated, not accumulate",
       {},
       "T",
       "Accumulated warnings",
       "web",
       {},
       {},
       human("data to accumulate")},
      {"one reason named once",
       {},
       "T",
       "deploy it, then deploy the rest",
       "web",
       {},
       {},
       human("a deploy")},
      {"reasons sorted bytewise",
       {},
       "T",
       "ssh into the box and git push",
       "web",
       {},
       {},
       human("a push (the runner pushes, the run does not), ssh access")},
      {"scp needs its trailing space", {}, "T", "copy it with scp"},
      {"scp with its space",
       {},
       "T",
       "scp the file over",
       "web",
       {},
       {},
       human("remote file copy")},
      {"a reason with capitals",
       {},
       "T",
       "works on both VMs",
       "web",
       {},
       {},
       human("access to a VM")},
      {"nested checkout as listed",
       {},
       "T",
       "fix vendor/lib/x.c",
       "web",
       {},
       {"vendor/lib/"},
       nested("vendor/lib/")},
      {"nested checkouts have no word boundaries",
       {},
       "T",
       "it is within lib",
       "web",
       {},
       {"lib"},
       nested("lib")},
      {"nested wins over a deploy",
       {},
       "T",
       "deploy it from `Tools`/",
       "web",
       {},
       {"docs", "/TOOLS/"},
       nested("/TOOLS/")},
      {"a nested path of slashes only is skipped", {}, "T", "a/ b", "web", {}, {"/"}},
      {"another repository",
       {},
       "T",
       "this lives in api",
       "web",
       {"api", "web"},
       {},
       foreign("api", "web")},
      {"its own repository is no other", {}, "T", "this lives in api", "api", {"api", "web"}},
      {"a registered name in capitals",
       {},
       "T",
       "see the api repository",
       "web",
       {"Api"},
       {},
       foreign("Api", "web")},
      {"the default checkouts root",
       {},
       "T",
       "edit ~/telvarine/api/src",
       "web",
       {"", "api"},
       {},
       foreign("api", "web")},
      {"foreign wins over a deploy",
       {},
       "T",
       "deploy it in the `api` repo",
       "web",
       {"api"},
       {},
       foreign("api", "web")},
      {"the phrase check alone", {}, "T", "Fix the login form", "web", {"web"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Task task;
    task.labels = c.labels;
    task.title = c.title;
    task.body = c.body;
    // The default root is passed here, which is why `~/telvarine/api/src` names the repository
    // `api` in one of the rows. The next test varies the root.
    EXPECT_EQ(
        intake_screen(task, c.repo, workspace::default_registry_root(), c.registered, c.content),
        c.expected);
  }
}

// A path under the checkouts root names another repository only for the root
// repos.toml configures, not for the default one.
TEST(IntakeScreen, PathsUnderTheConfiguredRoot) {
  // The last directory of the root is enough, in any case: with `/home/p/Code`, `code/api/` is
  // held. The slash after the repository name is required, so `code/api` is not. A slash at the
  // end of the root makes no difference, and an empty root does not fall back to the default one.
  const struct {
    const char* root;
    const char* body;
    bool held;
  } cases[] = {
      {"~/src", "edit ~/src/api/main.c", true},
      {"~/src", "edit src/api/main.c", true},
      {"~/src/", "edit ~/src/api/main.c", true},
      {"~/src", "edit ~/telvarine/api/main.c", false},
      {"~/src", "edit telvarine/api/main.c", false},
      {"/home/p/Code", "see /home/p/code/api/x", true},
      {"/home/p/Code", "see code/api/", true},
      {"/home/p/Code", "see code/api", false},
      {"", "see ~/telvarine/api/x", false},
  };
  for (const auto& c : cases) {
    Task task;
    task.title = "T";
    task.body = c.body;
    // `web` is the task's own repository, so `api` is the one name in the list that can cause a
    // hold.
    const auto hold = intake_screen(task, "web", c.root, {"api", "web"}, {});
    EXPECT_EQ(hold, c.held ? std::optional(foreign("api", "web")) : std::nullopt)
        << c.root << " / " << c.body;
  }
}

TEST(IntakeScreen, KnowsEveryPhraseOfTheTable) {
  // Each phrase must give exactly the reason beside it and no second one. `deploy to production`,
  // for example, is reported as a deploy and not also as production access.
  const struct {
    const char* phrase;
    const char* reason;
  } rows[] = {
      {"mk server.deploy", "a deploy"},
      {"ovrin approve", "a deploy"},
      {"deploy to production", "a deploy"},
      {"run a deploy", "a deploy"},
      {"rollout", "a rollout"},
      {"release to prod", "a production release"},
      {"over ssh", "ssh access"},
      {"on the vm", "access to a VM"},
      {"on the server", "access to a server"},
      {"systemctl", "service control"},
      {"live production", "production access"},
      {"production server", "production access"},
      {"the live db", "production data"},
      {"against the real", "the real service"},
      {"against the live", "the live service"},
      {"push to the forge", "a push to the forge"},
      {"open a pr", "a pull request (the runner opens it after a passed run)"},
      {"gh pr", "the GitHub CLI"},
      {"glab mr", "the GitLab CLI"},
      {"git remote", "retargeting a remote"},
      {"clone from", "the network"},
      {"weeks of", "time to pass"},
      {"wait for genuine", "the real thing to happen"},
      {"real outage", "a real incident"},
      {"at the venue", "being somewhere"},
      {"configure env", "editing this machine's environment"},
      {"set secret", "a secret on this machine"},
  };
  for (const auto& row : rows) {
    Task task;
    // The space before the phrase and the full stop after it give it clear ends on both sides.
    task.body = fmt::format("Then {}.", row.phrase);
    // With no registered names and no nested checkouts, nothing but the phrase check can produce a
    // hold.
    EXPECT_EQ(intake_screen(task, "web", workspace::default_registry_root(), {}, {}),
              human(row.reason))
        << row.phrase;
  }
}

TEST(IntakeKindName, IsTheWordMessagesShow) {
  // The words are written with hyphens where the enumerators have underscores, so renaming an
  // enumerator must not change what users see.
  EXPECT_EQ(intake_kind_name(IntakeKind::nested_content), "nested-content");
  EXPECT_EQ(intake_kind_name(IntakeKind::foreign_repo), "foreign-repo");
  EXPECT_EQ(intake_kind_name(IntakeKind::human_power), "human-power");
}

} // namespace
} // namespace ovrin::tasks
