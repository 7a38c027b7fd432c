#pragma once
// Which finished runs the clean-up must leave whole: those whose work
// checkout holds work that never reached the person's repository, so that
// deleting the checkout would destroy it. The clean-up itself lives with the
// records and cannot look into a repository; this is the judgement it is
// handed.

#include "workspace/run_cleanup.hpp"
#include "workspace/workspace.hpp"

#include <optional>
#include <string>

namespace ovrin::run {

// Why `run` must stay whole, in words that follow "kept runs/<id>: ":
// "{n} commit(s) that reached no branch of {repo}", "{n} commit(s) in the
// nested repositor(y|ies) `{path}`, … that only its checkout holds",
// "uncommitted changes in its checkout", joined by "and", or "its work could
// not be read — {why}" when its checkout is not provably the one ovrin made,
// the repository is no longer registered, or git fails. Nothing for a run
// without a checkout (never made, or stripped before) and a checkout whose
// every commit and change is in the person's repository
// (`git::unlanded_work`, with ovrin's own settings file set aside); for a
// run whose record says its work was published, only the repositories
// nested in its checkout are looked at (`git::unlanded_nested_work`). Reads
// only; never fails.
std::optional<std::string> reason_to_keep(const workspace::Workspace& ws,
                                          const workspace::StripCandidate& run);

// `reason_to_keep` over `ws`, as `workspace::tidy_runs` takes it. `ws` must
// outlive the judge.
workspace::KeepJudge keep_unlanded_work(const workspace::Workspace& ws);

// The commits of an abandoned run's checkout that reached no branch of the
// person's (`git::unlanded_work`), as the stale-run sweep takes them, so the
// record it finishes says what `reason_to_keep` later finds. Nothing when
// there is no checkout or it cannot be read. `ws` must outlive the counter.
workspace::CountAbandonedCommits count_unlanded_commits(const workspace::Workspace& ws);

} // namespace ovrin::run
