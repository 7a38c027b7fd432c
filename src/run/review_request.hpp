#pragma once
// Offering a passed run's branch for review on its forge: a pull request
// through `gh` on GitHub, a merge request through `glab` on GitLab. The
// landing decides whether to ask at all; this builds the title, the body and
// the command line, runs the program and reads the request's address back.
// The programs log in on their own (their stored login, or GH_TOKEN,
// GITHUB_TOKEN or GITLAB_TOKEN, which these calls, unlike a gate or the
// assistant, inherit).

#include "run/run_context.hpp"
#include "workspace/forge.hpp"
#include "workspace/run_record.hpp"

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::run {

// "pull request" for github, "merge request" for gitlab ("" otherwise).
std::string_view review_request_kind(workspace::Forge forge);

// The owner and name a remote URL's path gives ("acme/tool", or
// "group/sub/tool"): slashes trimmed from both ends, then one ".git" from the
// end; nullopt when no host is named or the rest has no "/".
std::optional<std::string> owner_repo_of_remote(std::string_view url);

// "ovrin/{mode}: task {id} — {summary}", "ovrin/{mode}: task {id}",
// "ovrin/{mode}: {summary}" or "ovrin/{mode}: run {id}", the summary being the
// prompt's first non-blank line, trimmed, cut to 72 characters.
std::string review_request_title(const workspace::RunRecord& record);

// The request's body: what opened it (a run, not a person), the run, task,
// mode, models, commits, iterations and gate, what the gate passing does and
// does not prove, and the assistant's own closing account (quoted, at most
// 3,000 characters) when it left one.
std::string pr_body(const workspace::RunRecord& record);

// The program and its arguments for `forge` (github or gitlab): `gh pr create
// --repo {host}/{owner_repo} --head {branch} --base {base} --title {title}
// --body-file -`, or `glab mr create --repo {url} --source-branch {branch}
// --target-branch {base} --title {title} --description {body} --yes
// --no-editor`, the url without a password written into it. The body goes
// to standard input in both cases.
std::vector<std::string> review_request_argv(workspace::Forge forge, std::string_view remote_url,
                                             std::string_view owner_repo, std::string_view branch,
                                             std::string_view base, std::string_view title,
                                             std::string_view body);

// The request's address in what `gh` or `glab` printed on standard output,
// taken only when that output answers plainly with exactly one: it holds no
// control character but tab, line feed and carriage return, and "://" once
// (less than 64 KiB of it); the word around that mark, split at those white
// spaces and with trailing ".", "," and ")" removed, is an https URL of
// printable ASCII, at most 2,048 bytes, without user information, whose host
// is `host` (ASCII case ignored; a port is allowed). nullopt otherwise: a
// program made to print something else must not have it shown as a link.
std::optional<std::string> review_request_address(std::string_view output, std::string_view host);

// The first line that is not blank, trimmed, cut to 300 characters and made
// printable (control characters escaped); "failed with no output" when there
// is none.
std::string first_output_line(std::string_view text);

// How long `gh` or `glab` may take before it is stopped: a program waiting on
// a network that never answers must not hold the run (and its lock) forever.
inline constexpr std::chrono::minutes review_request_timeout{10};

// Opens the review request for the run's branch on the forge of
// `context.spec.push_remote` (the RunSpec's `forge`, else the URL's host) into
// the person's default branch. Silent without a remote or a registered
// repository; "{url} has no review requests — fetch {branch} and read it" for
// a forge that has none. Only the commit the run published is offered: when
// the person's run branch no longer holds the record's `published_tip`, logs
// "not opening a {kind}: {why}" (both commits, the `git log -p` that shows
// the difference and how to merge it with git) and runs nothing. The program
// is done when it exits, whatever it left holding its output. On success logs
// "opened {kind}: {url}" and sets the record's `pr_url` when
// `review_request_address` reads an address on the remote's host out of the
// output, else logs "opened a {kind} — its address could not be read from
// what `{program}` printed"; every failure is logged as "opening the {kind}
// failed: {:#}". A stop request or the timeout kills the program. Never
// fails.
void open_review_request(RunContext& context, std::stop_token stop = {});

} // namespace ovrin::run
