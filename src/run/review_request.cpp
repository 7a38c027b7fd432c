#include "run/review_request.hpp"

#include "base/error.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "git/default_branch.hpp"
#include "git/remote_url.hpp"
#include "workspace/run_log.hpp"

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

// Runs the program with the body on its standard input; returns the
// request's address from its output, nullopt when it printed none.
std::optional<std::string> run_review_cli(const std::vector<std::string>& argv,
                                          std::string_view body, std::stop_token stop) {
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
    (void)child.write_stdin_until(body, Clock::now() + body_write_timeout);
    child.close_stdin();
  }
  const process::Output output = with_context("waiting for the review-request CLI", [&] {
    process::Output o = process::finish(std::move(child), {}, review_request_timeout, stop);
    if (o.stopped) throw Error(ErrorKind::cancelled, "stopped before it finished");
    if (o.timed_out)
      throw Error(ErrorKind::timeout, fmt::format("`{}` was stopped after {} minutes", program,
                                                  review_request_timeout.count()));
    return o;
  });
  const std::string out = text::decode_lossy(output.out);
  const std::string err = text::decode_lossy(output.err);
  if (!output.status.success())
    throw Error(fmt::format("{}: {}", program, first_output_line(err + "\n" + out)));
  if (std::optional<std::string> url = first_url_in(out)) return url;
  return first_url_in(err);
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
  if (!record.task.empty()) {
    if (summary) return fmt::format("ovrin/{}: task {} — {}", record.mode, record.task, *summary);
    return fmt::format("ovrin/{}: task {}", record.mode, record.task);
  }
  if (summary) return fmt::format("ovrin/{}: {}", record.mode, *summary);
  return fmt::format("ovrin/{}: run {}", record.mode, record.id);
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
                     record.id, task_line, record.mode, model_text, record.commits,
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
          std::string(remote_url),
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

std::optional<std::string> first_url_in(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // One word: from here to the next white space.
    std::size_t end = i;
    while (end < text.size()) {
      const text::Decoded d = text::decode_at(text, end);
      if (text::is_unicode_space(d.code_point)) break;
      end += d.length;
    }
    std::string_view word = text.substr(i, end - i);
    if (word.starts_with("https://") || word.starts_with("http://")) {
      while (!word.empty() && (word.back() == '.' || word.back() == ',' || word.back() == ')'))
        word.remove_suffix(1);
      return std::string(word);
    }
    i = end;
    while (i < text.size()) {
      const text::Decoded d = text::decode_at(text, i);
      if (!text::is_unicode_space(d.code_point)) break;
      i += d.length;
    }
  }
  return std::nullopt;
}

std::string first_output_line(std::string_view text) {
  for (const std::string_view line : text::split_lines(text)) {
    const std::string_view trimmed = text::trim(line);
    if (!trimmed.empty()) return std::string(text::cut_chars(trimmed, output_line_chars));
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
    const std::optional<std::string> url =
        run_review_cli(review_request_argv(forge, remote, *owner_repo, branch, base, title, body),
                       body, std::move(stop));
    if (url) {
      context.record.pr_url = *url;
      workspace::append_run_log(context.run_dir, fmt::format("opened {}: {}", kind, *url));
    } else {
      workspace::append_run_log(context.run_dir, fmt::format("opened a {}", kind));
    }
  } catch (...) {
    workspace::append_run_log(
        context.run_dir,
        fmt::format("opening the {} failed: {}", kind, describe_failure(std::current_exception())));
  }
}

} // namespace ovrin::run
