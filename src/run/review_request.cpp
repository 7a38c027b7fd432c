#include "run/review_request.hpp"

#include "base/error.hpp"
#include "base/process.hpp"
#include "base/secret_values.hpp"
#include "base/text.hpp"
#include "git/default_branch.hpp"
#include "git/merge.hpp"
#include "git/remote_url.hpp"
#include "git/revisions.hpp"
#include "workspace/run_log.hpp"

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <system_error>

namespace ovrin::run {

namespace fs = std::filesystem;
using workspace::Forge;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t title_summary_chars = 72;
constexpr std::size_t account_chars = 3000;
constexpr std::size_t output_line_chars = 300;

// The body is a few kilobytes and fits in the pipe at once; this only bounds
// a program that neither reads it nor ends.
constexpr std::chrono::seconds body_write_timeout{30};

std::string replace_char(std::string_view text, char from, std::string_view to) {
  std::string replaced;
  replaced.reserve(text.size());
  for (const char c : text) {
    if (c == from)
      replaced += to;
    else
      replaced += c;
  }
  return replaced;
}

// The final message as a Markdown blockquote, so nothing in it can close or
// restyle the body around it.
std::string quoted_account(std::string_view final_text) {
  const std::string_view trimmed = text::trim(final_text);
  std::string account(text::cut_chars(trimmed, account_chars));
  if (text::char_count(trimmed) > account_chars) account += "\n…";
  std::string quoted;
  for (const std::string_view line : text::split_lines(account)) {
    if (!quoted.empty()) quoted += '\n';
    if (line.empty())
      quoted += '>';
    else
      quoted += fmt::format("> {}", line);
  }
  return quoted;
}

// How much of what the program prints is kept: its answer is a line or a
// few, and an address is never looked for in more than this.
constexpr std::size_t output_kept = 64 * 1024;
constexpr std::size_t address_bytes = 2048;

// A control character other than the line ends the white space of an
// answer is made of.
bool has_control_character(std::string_view output) {
  for (std::size_t i = 0; i < output.size();) {
    const text::Decoded d = text::decode_at(output, i);
    if (text::is_control(d.code_point) && d.code_point != '\n' && d.code_point != '\r') return true;
    i += d.length;
  }
  return false;
}

bool is_separator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The https URL `word` names a host of its own, in printable ASCII, with no
// user information and at most a numeric port: its host, else nullopt.
std::optional<std::string_view> https_host(std::string_view word) {
  constexpr std::string_view scheme = "https://";
  if (word.size() > address_bytes || word.size() <= scheme.size() ||
      !text::equals_ignore_ascii_case(word.substr(0, scheme.size()), scheme))
    return std::nullopt;
  for (const char c : word)
    if (c < 0x21 || c > 0x7e) return std::nullopt;
  const std::string_view rest = word.substr(scheme.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const std::size_t colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  if (host.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
  }
  return host;
}

// `url` without a password written into it ("https://user:pw@host/r" is
// "https://user@host/r"): the program finds its own login, and its
// arguments are there for every local user to list.
std::string without_password(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t start = scheme_end + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  const std::size_t at = authority.rfind('@');
  const std::size_t colon =
      at == std::string_view::npos ? std::string_view::npos : authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start + colon)) + std::string(url.substr(start + at));
}

// Runs the program with the body on its standard input and returns what it
// printed on standard output. It is waited for until it exits, not until its
// output closes: a helper it leaves behind holding the pipe must not hold the
// run too.
std::string run_review_cli(const std::vector<std::string>& argv, std::string_view body,
                           std::stop_token stop) {
  const std::string& program = argv.front();
  process::SpawnOptions options;
  options.argv = argv;
  // The runner's own directory and environment: the program finds its login
  // (and the forge tokens) where the person left them.
  std::error_code ec;
  options.cwd = fs::current_path(ec);
  if (ec) options.cwd = "/";
  options.in = options.out = options.err = process::Stdio::Pipe;

  process::Child child =
      with_context(fmt::format("running `{}` — is it installed and logged in?", program),
                   [&] { return process::Child::spawn(options); });
  {
    // A stop while the body is still going in kills the program, which ends
    // the write at once.
    const process::Child::StopGuard guard = child.kill_on_stop(stop);
    // A program that exits without reading gives EPIPE here, never SIGPIPE;
    // either way what it printed and its status tell what happened.
    // The body leaves the machine: the model's account in it is masked
    // already, and so is anything else of a secret's.
    (void)child.write_stdin_until(secrets::mask(body), Clock::now() + body_write_timeout);
    child.close_stdin();
  }
  const process::Output output = with_context("waiting for the review-request CLI", [&] {
    process::Output o = process::finish(std::move(child), {}, review_request_timeout, stop,
                                        output_kept, process::Until::child_exits);
    if (o.stopped) throw Error(ErrorKind::cancelled, "stopped before it finished");
    if (o.timed_out)
      throw Error(ErrorKind::timeout, fmt::format("`{}` was stopped after {} minutes", program,
                                                  review_request_timeout.count()));
    return o;
  });
  if (!output.status.success()) {
    const std::string err = text::decode_lossy(output.err);
    const std::string out = text::decode_lossy(output.out);
    // What it says may quote the remote's URL as the person wrote it, or
    // the token it was given: both hidden before its first line is cut.
    throw Error(
        fmt::format("{}: {}", program,
                    first_output_line(text::hide_url_passwords(secrets::mask(err + "\n" + out)))));
  }
  return output.out;
}

// Why the person's run branch is not the commit this run published, or
// nullopt when it is. A request offers the branch for review as the run's
// work; anything else on it (the assistant can move it once the run has
// published) is nobody's to offer.
std::optional<std::string> moved_since_published(const RunContext& context,
                                                 const fs::path& person) {
  const std::string& branch = context.record.branch;
  const std::optional<std::string>& published = context.record.published_tip;
  if (!published) return std::string("the run recorded no commit it published");
  const std::string now = git::branch_tip(person, branch);
  if (now == *published) return std::nullopt;
  if (now.empty())
    return fmt::format("`{}` is gone from {} since a run published it at {}", branch,
                       person.string(), published->substr(0, 8));
  const git::AdvanceRefusal moved = git::moved_branch_refusal(person, branch, *published, now);
  return fmt::format("{} — {}", moved.reason, moved.hint);
}

} // namespace

std::string_view review_request_kind(Forge forge) {
  switch (forge) {
  case Forge::github:
    return "pull request";
  case Forge::gitlab:
    return "merge request";
  case Forge::other:
  case Forge::unset:
    break;
  }
  return "";
}

std::optional<std::string> owner_repo_of_remote(std::string_view url) {
  const auto parts = workspace::host_of_remote(url);
  if (!parts) return std::nullopt;
  std::string_view path = parts->second;
  while (!path.empty() && path.front() == '/')
    path.remove_prefix(1);
  while (!path.empty() && path.back() == '/')
    path.remove_suffix(1);
  if (path.ends_with(".git")) path.remove_suffix(4);
  if (path.empty() || path.find('/') == std::string_view::npos) return std::nullopt;
  return std::string(path);
}

std::string review_request_title(const workspace::RunRecord& record) {
  std::optional<std::string> summary;
  for (const std::string_view line : text::split_lines(record.prompt)) {
    const std::string_view trimmed = text::trim(line);
    if (trimmed.empty()) continue;
    summary = std::string(text::cut_chars(trimmed, title_summary_chars));
    break;
  }
  const std::string_view mode = record.mode.word();
  if (!record.task.empty()) {
    if (summary) return fmt::format("ovrin/{}: task {} — {}", mode, record.task, *summary);
    return fmt::format("ovrin/{}: task {}", mode, record.task);
  }
  if (summary) return fmt::format("ovrin/{}: {}", mode, *summary);
  return fmt::format("ovrin/{}: run {}", mode, record.id);
}

std::string pr_body(const workspace::RunRecord& record) {
  const std::string task_line =
      record.task.empty() ? std::string() : fmt::format("- task: `{}`\n", record.task);
  const std::vector<std::string> models = workspace::run_models(record);
  const std::string model_text = models.empty() ? record.model : text::join(models, " → ");
  const std::string gate = replace_char(record.gate, '`', "'");
  std::string account;
  if (!text::is_blank(record.final_text))
    account = fmt::format("\n### The ovrin's own account\n\n{}\n\nEvery commit carries "
                          "`Ovrin-Run: {}`; on the machine that ran it, `ovrin transcript "
                          "<commit>` prints the whole conversation.\n",
                          quoted_account(record.final_text), record.id);
  return fmt::format("Opened by `ovrin` — an autonomous run on a local machine, not a person.\n"
                     "\n"
                     "- run: `{}`\n"
                     "{}- mode: `{}` · models: `{}`\n"
                     "- {} commit(s) over {} iteration(s)\n"
                     "- gate: `{}`\n"
                     "\n"
                     "The gate passed on this branch's head. That is the whole of what has been "
                     "verified — no human has read this diff yet.\n"
                     "{}",
                     record.id, task_line, record.mode.word(), model_text, record.commits,
                     record.iteration, gate, account);
}

std::vector<std::string> review_request_argv(Forge forge, std::string_view remote_url,
                                             std::string_view owner_repo, std::string_view branch,
                                             std::string_view base, std::string_view title,
                                             std::string_view body) {
  if (forge == Forge::github) {
    const auto parts = workspace::host_of_remote(remote_url);
    const std::string host = parts ? parts->first : std::string();
    return {"gh",
            "pr",
            "create",
            "--repo",
            fmt::format("{}/{}", host, owner_repo),
            "--head",
            std::string(branch),
            "--base",
            std::string(base),
            "--title",
            std::string(title),
            "--body-file",
            "-"};
  }
  return {"glab",
          "mr",
          "create",
          "--repo",
          without_password(remote_url),
          "--source-branch",
          std::string(branch),
          "--target-branch",
          std::string(base),
          "--title",
          std::string(title),
          "--description",
          std::string(body),
          "--yes",
          "--no-editor"};
}

std::optional<std::string> review_request_address(std::string_view output, std::string_view host) {
  // An output cut to its last bytes may have lost a second address.
  if (output.size() >= output_kept || has_control_character(output)) return std::nullopt;
  const std::size_t mark = output.find("://");
  if (mark == std::string_view::npos || output.find("://", mark + 1) != std::string_view::npos)
    return std::nullopt;
  std::size_t begin = mark, end = mark;
  while (begin > 0 && !is_separator(output[begin - 1]))
    --begin;
  while (end < output.size() && !is_separator(output[end]))
    ++end;
  std::string_view word = output.substr(begin, end - begin);
  while (!word.empty() && (word.back() == '.' || word.back() == ',' || word.back() == ')'))
    word.remove_suffix(1);
  const std::optional<std::string_view> named = https_host(word);
  if (!named || host.empty() || !text::equals_ignore_ascii_case(*named, host)) return std::nullopt;
  return std::string(word);
}

std::string first_output_line(std::string_view text) {
  for (const std::string_view line : text::split_lines(text)) {
    const std::string_view trimmed = text::trim(line);
    if (!trimmed.empty()) return text::printable(text::cut_chars(trimmed, output_line_chars));
  }
  return "failed with no output";
}

void open_review_request(RunContext& context, std::stop_token stop) {
  if (!context.spec.push_remote) return;
  const std::string remote = *context.spec.push_remote;
  const Forge forge =
      context.spec.forge == Forge::unset ? workspace::forge_from_host(remote) : context.spec.forge;
  const std::string& branch = context.record.branch;
  if (forge != Forge::github && forge != Forge::gitlab) {
    workspace::append_run_log(context.run_dir,
                              fmt::format("{} has no review requests — fetch {} and read it",
                                          git::remote_for_display(remote), branch));
    return;
  }
  fs::path person;
  try {
    if (!context.workspace) return;
    person = workspace::repo_checkout(*context.workspace, context.repo);
  } catch (...) {
    return;
  }
  const std::string base = git::default_branch(person);
  const std::string_view kind = review_request_kind(forge);
  try {
    const std::string title = review_request_title(context.record);
    const std::string body = pr_body(context.record);
    const std::optional<std::string> owner_repo = owner_repo_of_remote(remote);
    if (!owner_repo)
      throw Error(
          fmt::format("no owner/repo could be read out of `{}`", git::remote_for_display(remote)));
    const std::vector<std::string> argv =
        review_request_argv(forge, remote, *owner_repo, branch, base, title, body);
    if (const std::optional<std::string> moved = moved_since_published(context, person)) {
      workspace::append_run_log(context.run_dir, fmt::format("not opening a {}: {}", kind, *moved));
      return;
    }
    const std::string printed = run_review_cli(argv, body, std::move(stop));
    const auto host = workspace::host_of_remote(remote);
    const std::optional<std::string> url =
        review_request_address(printed, host ? host->first : std::string());
    if (url) {
      context.record.pr_url = *url;
      workspace::append_run_log(context.run_dir, fmt::format("opened {}: {}", kind, *url));
    } else {
      workspace::append_run_log(context.run_dir,
                                fmt::format("opened a {} — its address could not be read from what "
                                            "`{}` printed",
                                            kind, argv.front()));
    }
  } catch (...) {
    workspace::append_run_log(
        context.run_dir,
        fmt::format("opening the {} failed: {}", kind, describe_failure(std::current_exception())));
  }
}

} // namespace ovrin::run
