#include "cli/grammar.hpp"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cmath>
#include <concepts>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string_view>
#include <utility>

#ifndef OVRIN_VERSION
#define OVRIN_VERSION "0.1.0"
#endif

namespace ovrin::cli {
namespace {

// ---------------------------------------------------------------------------
// Reading numbers

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// CLI11's own conversion takes hexadecimal and octal and wraps a negative
// number round for 64-bit fields, so `--keep -1` would quietly keep
// everything. A number a person types is plain decimal: the raw text is
// checked and converted here instead.
template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) std::optional<T> read_unsigned(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Plain decimal notation only (sign, digits, point, exponent): "nan", "inf",
// hexadecimal floats and anything too large to be finite would all make a
// budget that never runs out.
std::optional<double> read_decimal(std::string_view s) {
  std::size_t i = 0;
  const auto digits = [&] {
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
      ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // from_chars takes a minus sign but not a plus.
  if (s.front() == '+') s.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// A check on the raw text of an option, run by CLI11 before anything is stored,
// so its refusal is an ordinary usage error naming the option.
CLI::Validator raw_check(std::function<bool(std::string_view)> ok, std::string what) {
  // An empty description keeps the value name in the help exactly as given.
  return CLI::Validator(
      [ok = std::move(ok), what = std::move(what)](std::string& value) {
        return ok(value) ? std::string() : "'" + value + "' is not " + what;
      },
      "", "");
}

// ---------------------------------------------------------------------------
// Declaring arguments
//
// Each command is one table of arguments (see `build` below). An argument is a
// small function that declares itself on the command's CLI11 parser and binds
// to its field in the command's record; the record lives as long as the parse.

// Where an argument is declared: the command's parser, and the fix-ups that
// can only run once the whole command line has been read.
struct Scope {
  CLI::App& app;
  std::vector<std::function<void()>>& after_parse;
};

template <class R> using Arg = std::function<void(Scope&, R&)>;

// "--from <FROM>" -> {"--from", "<FROM>"}; a flag has no value name.
std::pair<std::string, std::string> split_form(const std::string& form) {
  auto space = form.find(' ');
  if (space == std::string::npos) return {form, ""};
  return {form.substr(0, space), form.substr(space + 1)};
}

// Positionals are named by their value name ("<REPO>"), so the usage line and
// the errors read the way the help does. The type column stays empty: every
// positional is text.

// A positional text that must be given.
template <class R>
Arg<R> required(std::string value_name, std::string R::*field, std::string help = "") {
  return [=](Scope& s, R& r) {
    s.app.add_option(value_name, r.*field, help)->required()->type_name("");
  };
}

// A positional text that reads `def` when left out.
template <class R>
Arg<R> positional(std::string value_name, std::string R::*field, std::string help,
                  std::string def) {
  return [=](Scope& s, R& r) {
    r.*field = def;
    auto* opt = s.app.add_option(value_name, r.*field, help)->type_name("");
    if (!def.empty()) opt->default_str(def);
  };
}

template <class R>
Arg<R> positional(std::string value_name, std::optional<std::string> R::*field,
                  std::string help = "") {
  return [=](Scope& s, R& r) {
    s.app
        .add_option_function<std::string>(
            value_name, [&r, field](const std::string& v) { r.*field = v; }, help)
        ->type_name("");
  };
}

// Any number of values, in command-line order.
template <class R>
Arg<R> positional(std::string value_name, std::vector<std::string> R::*field,
                  std::string help = "") {
  return [=](Scope& s, R& r) { s.app.add_option(value_name, r.*field, help)->type_name(""); };
}

// A text option that reads `def` when absent.
template <class R>
Arg<R> option(std::string form, std::string R::*field, std::string help, std::string def = "") {
  return [=](Scope& s, R& r) {
    r.*field = def;
    auto [name, value_name] = split_form(form);
    auto* opt = s.app.add_option(name, r.*field, help)->type_name(value_name);
    if (!def.empty()) opt->default_str(def);
  };
}

template <class R>
Arg<R> option(std::string form, std::optional<std::string> R::*field, std::string help = "") {
  return [=](Scope& s, R& r) {
    auto [name, value_name] = split_form(form);
    s.app
        .add_option_function<std::string>(
            name, [&r, field](const std::string& v) { r.*field = v; }, help)
        ->type_name(value_name);
  };
}

// A repeatable option: one value each time it is given, so a value after it
// is never swallowed into the list.
template <class R>
Arg<R> option(std::string form, std::vector<std::string> R::*field, std::string help = "") {
  return [=](Scope& s, R& r) {
    auto [name, value_name] = split_form(form);
    s.app.add_option(name, r.*field, help)->type_name(value_name)->allow_extra_args(false);
  };
}

template <class R, std::unsigned_integral T>
requires(!std::same_as<T, bool>) Arg<R> option(std::string form, T R::*field, std::string help,
                                               std::string def) {
  return [=](Scope& s, R& r) {
    r.*field = read_unsigned<T>(def).value();
    auto [name, value_name] = split_form(form);
    // Through unsigned: a u8 would otherwise print as a raw byte.
    std::string range =
        "a whole number from 0 to " +
        std::to_string(static_cast<unsigned long long>(std::numeric_limits<T>::max()));
    s.app
        .add_option_function<std::string>(
            name, [&r, field](const std::string& v) { r.*field = read_unsigned<T>(v).value(); },
            help)
        ->type_name(value_name)
        ->default_str(def)
        ->check(
            raw_check([](std::string_view v) { return read_unsigned<T>(v).has_value(); }, range));
  };
}

template <class R>
Arg<R> option(std::string form, double R::*field, std::string help, std::string def) {
  return [=](Scope& s, R& r) {
    r.*field = read_decimal(def).value();
    auto [name, value_name] = split_form(form);
    s.app
        .add_option_function<std::string>(
            name, [&r, field](const std::string& v) { r.*field = read_decimal(v).value(); }, help)
        ->type_name(value_name)
        ->default_str(def)
        ->check(raw_check([](std::string_view v) { return read_decimal(v).has_value(); },
                          "a decimal number"));
  };
}

template <class R> Arg<R> flag(std::string name, bool R::*field, std::string help = "") {
  return [=](Scope& s, R& r) {
    r.*field = false;
    s.app.add_flag(name, r.*field, help)->disable_flag_override();
  };
}

// A second spelling of a flag, kept so older scripts go on working; it is
// accepted everywhere the flag is and shown nowhere.
template <class R> Arg<R> hidden_alias(std::string name, bool R::*field) {
  return [=](Scope& s, R& r) {
    s.app.add_flag_callback(name, [&r, field] { r.*field = true; })
        ->group("")
        ->disable_flag_override();
  };
}

// A switch and its `--no-` twin. Both may appear (a wrapper script adds one,
// the person the other); the later one wins and the other reads false, which
// CLI11 cannot express, so it is settled from the parse order afterwards.
template <class R>
Arg<R> twin_flags(std::string on_name, bool R::*on, std::string help, std::string off_name,
                  bool R::*off) {
  return [=](Scope& s, R& r) {
    r.*on = false;
    r.*off = false;
    // A flag takes no value: `--loop=false` must not read as `--loop`.
    const CLI::Option* on_opt = s.app.add_flag(on_name, r.*on, help)->disable_flag_override();
    const CLI::Option* off_opt = s.app.add_flag(off_name, r.*off)->disable_flag_override();
    const CLI::App* app = &s.app;
    s.after_parse.push_back([app, on_opt, off_opt, &r, on, off] {
      const CLI::Option* last = nullptr;
      for (const CLI::Option* opt : app->parse_order()) {
        if (opt == on_opt || opt == off_opt) last = opt;
      }
      if (last == nullptr) return;
      r.*on = last == on_opt;
      r.*off = last == off_opt;
    });
  };
}

// `dependent` is refused unless `prerequisite` is given too. Declared after
// both options.
template <class R> Arg<R> needs(std::string dependent, std::string prerequisite) {
  return [=](Scope& s, R&) { s.app.get_option(dependent)->needs(s.app.get_option(prerequisite)); };
}

// Declares the arguments of a nested record (`config`'s switches) on the
// command itself, bound into that part of the record.
template <class R, class S> Arg<R> flatten(S R::*member, std::vector<Arg<S>> args) {
  return [=](Scope& s, R& r) {
    for (const Arg<S>& arg : args)
      arg(s, r.*member);
  };
}

// One command: its name, the line shown in command lists and by `-h`, the
// paragraph `--help` adds after it (if any), and its arguments in help order.
template <class R> struct Command {
  std::string name;
  std::string about;
  std::string more;
  std::vector<Arg<R>> args;
};

// ---------------------------------------------------------------------------
// Help text

// CLI11's layout, plus the longer paragraph a few commands show under
// `--help` and `help <command>`. `-h` and the command lists keep to the one
// line, so a quick look stays quick.
class Formatter : public CLI::Formatter {
public:
  void set_more(const CLI::App* app, std::string more) { more_[app] = std::move(more); }
  void set_long(bool on) { long_ = on; }

  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override {
    // Only the command whose help this is gets its paragraph, not the
    // entries in its list of subcommands.
    shown_ = app;
    std::string help = CLI::Formatter::make_help(app, std::move(name), mode);
    shown_ = nullptr;
    return help;
  }

  std::string make_description(const CLI::App* app) const override {
    auto more = more_.find(app);
    if (long_ && app == shown_ && more != more_.end()) {
      return app->get_description() + ".\n\n" + more->second + "\n\n";
    }
    return CLI::Formatter::make_description(app);
  }

private:
  std::map<const CLI::App*, std::string> more_;
  bool long_ = false;
  mutable const CLI::App* shown_ = nullptr;
};

// ---------------------------------------------------------------------------
// The grammar

// Everything one parse needs: CLI11's definition, the records its options
// write into, and how to read the chosen command back out.
class Grammar {
public:
  explicit Grammar(bool long_help);
  ParseOutcome parse(const std::vector<std::string>& args);

private:
  template <class Out, class R>
  CLI::App* add(CLI::App& parent, Command<R> command,
                std::map<const CLI::App*, std::function<Out()>>& readers);
  void add_help_command(CLI::App& parent);
  void build();
  void add_task_group();

  ParseOutcome read(bool nothing_typed);
  ParseOutcome help_for(const CLI::App* help_app);
  ParseOutcome usage_error(const CLI::ParseError& e);
  ParseOutcome help_as_usage_error(const CLI::App& app);
  static std::string full_name(const CLI::App* app);

  CLI::App root_;
  std::shared_ptr<Formatter> formatter_ = std::make_shared<Formatter>();
  std::vector<std::function<void()>> after_parse_;
  std::map<const CLI::App*, std::function<Commands()>> commands_;
  std::map<const CLI::App*, std::function<TaskCommand()>> task_commands_;
  // The names given to each `help` subcommand, by its parser.
  std::map<const CLI::App*, std::vector<std::string>> help_names_;
  CLI::App* task_ = nullptr;
};

const CLI::App* chosen(const CLI::App& app) {
  auto subs = app.get_subcommands();
  return subs.empty() ? nullptr : subs.front();
}

Grammar::Grammar(bool long_help)
    : root_("Local autonomous Claude Code runner for your own repositories", "ovrin") {
  formatter_->set_long(long_help);
  // Set before any subcommand exists: each one takes its parent's formatter
  // and help flag when it is created.
  root_.formatter(formatter_);
  root_.set_help_flag("-h,--help", "Print help");
  root_.set_version_flag("-V,--version", std::string("ovrin ") + OVRIN_VERSION, "Print version");
  // One command per line: without this CLI11 would read `ovrin status run`
  // as two commands. Once one is chosen, later command names are values.
  root_.require_subcommand(0, 1);
  build();
}

template <class Out, class R>
CLI::App* Grammar::add(CLI::App& parent, Command<R> command,
                       std::map<const CLI::App*, std::function<Out()>>& readers) {
  auto record = std::make_shared<R>();
  CLI::App* app = parent.add_subcommand(command.name, command.about);
  if (!command.more.empty()) formatter_->set_more(app, command.more);
  Scope scope{*app, after_parse_};
  for (const Arg<R>& arg : command.args)
    arg(scope, *record);
  readers[app] = [record] { return Out{std::move(*record)}; };
  return app;
}

void Grammar::add_help_command(CLI::App& parent) {
  CLI::App* help =
      parent.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->add_option("<COMMAND>", help_names_[help], "The command to show the help of")
      ->type_name("");
}

void Grammar::build() {
  using namespace command;

  add(root_,
      Command<Add>{
          "add",
          "Register a repository — adopting the checkout you already have, when there is one",
          "",
          {
              required("<NAME>", &Add::name,
                       "A short name. Its checkout is `<root>/<name>` unless `--path` says "
                       "otherwise"),
              option("--from <FROM>", &Add::from,
                     "Clone it from here first — only needed for a repository this machine does "
                     "not have yet. A URL is remembered as the repo's remote, so GitHub and "
                     "GitLab repos need nothing else"),
              option("--remote <REMOTE>", &Add::remote,
                     "Where the repo lives, when that is not where it was seeded from — or when "
                     "there was no source at all. Overrides what `--from` recorded"),
              option("--default-branch <DEFAULT_BRANCH>", &Add::default_branch,
                     "Default branch, when it cannot be discovered from the repository itself",
                     "main"),
              option("--path <PATH>", &Add::path,
                     "The checkout's path, when it is not `<root>/<name>`"),
          }},
      commands_);

  add(root_, Command<List>{"list", "List managed repositories", "", {}}, commands_);

  add(root_,
      Command<Forget>{
          "forget",
          "Hand a repository back: the operator forgets it. Your checkout is left alone",
          "",
          {
              required("<NAME>", &Forget::name, "The registered name"),
              flag("--dry-run", &Forget::dry_run, "Print what would go, and change nothing"),
          }},
      commands_);

  add(root_,
      Command<Adopt>{
          "adopt",
          "Migrate a workspace built on bare origins to local checkouts. Non-destructive",
          "",
          {
              option("--root <ROOT>", &Adopt::root, "The parent directory holding the checkouts",
                     "~/telvarine"),
              flag("--dry-run", &Adopt::dry_run, "Report what would happen and change nothing"),
          }},
      commands_);

  add(root_,
      Command<Config>{
          "config",
          "Read or write a repository's `[repos.<name>]` stanza in `operator.toml`",
          "`ovrin add` creates a repo's bare origin; this is what tells the daemon it may do "
          "anything with it. Only the keys you name are touched — the file's comments, and every "
          "other repo in it, are left exactly as they were.",
          {
              positional("<REPO>", &Config::repo,
                         "A repository. Omit for one line per configured repo; give it with no "
                         "flags to print that repo's stanza"),
              flatten(&Config::args,
                      std::vector<Arg<ConfigArgs>>{
                          twin_flags("--loop", &ConfigArgs::in_loop,
                                     "Put this repo in the continuous task loop", "--no-loop",
                                     &ConfigArgs::no_loop),
                          twin_flags("--triage", &ConfigArgs::triage,
                                     "Let it propose its own tasks when its queue runs dry",
                                     "--no-triage", &ConfigArgs::no_triage),
                          twin_flags("--pr", &ConfigArgs::pr,
                                     "Open a pull/merge request when a run passes and pushes",
                                     "--no-pr", &ConfigArgs::no_pr),
                          option("--merge <MERGE>", &ConfigArgs::merge,
                                 "Merge policy for a passed run's branch: `manual` or `auto`"),
                          option("--gate <GATE>", &ConfigArgs::gate,
                                 "Gate override for daemon runs. Empty = inferred from the repo"),
                          option("--model <MODEL>", &ConfigArgs::model,
                                 "Pin every rung of the ladder to one model"),
                          option("--remote <REMOTE>", &ConfigArgs::remote,
                                 "Where the repo lives, overriding the bare origin's own "
                                 "`remote.origin.url`"),
                          option("--host <HOST>", &ConfigArgs::host,
                                 "`github` or `gitlab`, when the URL cannot say"),
                          option("--sibling <SIBLINGS>", &ConfigArgs::siblings,
                                 "A checkout cloned beside a run's work checkout so relative path "
                                 "deps resolve (repeatable). Replaces the list outright"),
                          option("--unset <UNSET>", &ConfigArgs::unset,
                                 "Delete a key, returning it to its default (repeatable). E.g. "
                                 "`--unset model`"),
                      }),
          }},
      commands_);

  add(root_,
      Command<Status>{
          "status",
          "One screen: what the operator is doing, and what is waiting for you",
          "Read-only — it fetches nothing, spends no turn, and repairs nothing. `next` is the "
          "loop's own selection, so what it names is what `ovrin loop` would take.",
          {
              positional("<REPOS>", &Status::repos,
                         "Repositories to show; omit for every registered one"),
          }},
      commands_);

  add(root_,
      Command<Sync>{
          "sync",
          "Fast-forward local bare origins from their remotes (all registered repos, or one)",
          "Runs do this themselves before they clone; this is for doing it by hand — after a "
          "push from another machine, or to see what the remote has that you do not.",
          {
              positional("<REPO>", &Sync::repo,
                         "One repository. Omit for every registered repository"),
          }},
      commands_);

  add(root_,
      Command<Run>{
          "run",
          "Run an ovrin against a repository, to completion",
          "",
          {
              required("<REPO>", &Run::repo, "The repository name (as registered with `add`)"),
              positional("<PROMPT>", &Run::prompt, "The prompt, for the default `prompt` mode", ""),
              option("--mode <MODE>", &Run::mode,
                     "`prompt`, `task`, `triage`, `fix`, or `incident` (the prompt is evidence)",
                     "prompt"),
              option("--task <TASK>", &Run::task, "The task id to work, with `--mode task`"),
              option("--gate <GATE>", &Run::gate,
                     "The command that decides the run is done. Empty is inferred from the repo"),
              option("--model <MODEL>", &Run::model,
                     "Pin a model (fable, opus, sonnet, haiku, or a full id). Empty is the point: "
                     "the ladder starts cheap and climbs only when a turn buys nothing"),
              option("--max-iterations <MAX_ITERATIONS>", &Run::max_iterations, "", "12"),
              option("--budget <BUDGET>", &Run::budget, "", "5"),
              flag("--sandbox", &Run::sandbox,
                   "Confine each command with Claude Code's OS sandbox (needs bubblewrap+socat on "
                   "Linux)"),
              option("--claude-bin <CLAUDE_BIN>", &Run::claude_bin,
                     "Path to the `claude` binary, if not on PATH", "claude"),
              flag("--push-remote", &Run::push_remote,
                   "Also push the branch to the repo's remote — GitHub, GitLab, any git URL (the "
                   "runner does this, with your stored credentials; the model still cannot touch "
                   "remotes)"),
              hidden_alias("--push-forge", &Run::push_remote),
              flag("--pr", &Run::pr,
                   "If the run passes and pushes, open a pull request (GitHub) or merge request "
                   "(GitLab) for its branch. Needs `gh`/`glab` logged in. Implies --push-remote"),
              option("--sibling <SIBLINGS>", &Run::siblings,
                     "A local checkout to clone beside the work checkout, so relative path deps "
                     "resolve (repeatable). Defaults to the repo's `siblings` in operator.toml"),
              option("--turn-timeout-secs <TURN_TIMEOUT_SECS>", &Run::turn_timeout_secs,
                     "Kill a `claude` turn that runs longer than this (seconds). A hung stream "
                     "must not wedge an unattended run. For testing only",
                     "3600"),
          }},
      commands_);

  add_task_group();

  add(root_,
      Command<Loop>{
          "loop",
          "Work the task queue: cheapest model first, climbing on evidence",
          "",
          {
              positional("<REPOS>", &Loop::repos, "Repositories; omit for every `loop = true` one"),
              flag("--once", &Loop::once, "One pass, then exit"),
              option("--max <MAX>", &Loop::max, "Stop after this many runs (0 = no cap)", "0"),
              flag("--no-triage", &Loop::no_triage,
                   "Do not propose new tasks when a queue runs dry"),
              flag("--dry-run", &Loop::dry_run,
                   "Show what a pass would do without starting any run"),
          }},
      commands_);

  add(root_,
      Command<Triage>{
          "triage",
          "Ask a run to propose new tasks, implementing nothing",
          "",
          {
              required("<REPO>", &Triage::repo),
              positional("<FOCUS>", &Triage::focus, "Optional area to concentrate on", ""),
              option("--gate <GATE>", &Triage::gate,
                     "The gate a triage run must still pass — proposing tasks must not break the "
                     "build. Empty = the repo's configured or inferred gate"),
          }},
      commands_);

  add(root_,
      Command<Plan>{
          "plan",
          "Plan work interactively: an attended `claude` session that ends with tasks filed",
          "The one attended command — you and the model shape the plan together in the repo's "
          "checkout, and the session files the agreed tasks through `ovrin task new` with you "
          "approving each. The daemon never starts one.",
          {
              required("<REPO>", &Plan::repo),
              positional("<FOCUS>", &Plan::focus,
                         "What to plan; opens the session with it. Omit to be asked in-session",
                         ""),
              option("--model <MODEL>", &Plan::model,
                     "Pin a model. Empty = `[models] plan` (default `fable`)"),
              option("--assignee <ASSIGNEE>", &Plan::assignee,
                     "`ovrin` (the loop works the filed tasks) or `human` (filed as drafts)",
                     "ovrin"),
              option("--claude-bin <CLAUDE_BIN>", &Plan::claude_bin,
                     "Path to the `claude` binary, if not on PATH", "claude"),
          }},
      commands_);

  add(root_,
      Command<Merge>{
          "merge",
          "Land a reviewed ovrin branch on the local origin's default branch",
          "",
          {
              required("<REPO>", &Merge::repo),
              positional("<BRANCH>", &Merge::branch,
                         "The branch to land — the shared `ovrin` run branch unless a legacy "
                         "`skav/run-<id>` is named",
                         "ovrin"),
              flag("--delete", &Merge::delete_, "Delete the branch afterwards"),
          }},
      commands_);

  add(root_,
      Command<Runs>{"runs",
                    "Recent runs, newest first",
                    "",
                    {option("--limit <LIMIT>", &Runs::limit, "", "20")}},
      commands_);

  add(root_,
      Command<Log>{
          "log",
          "Print a run's log (defaults to the newest run)",
          "",
          {positional("<ID>", &Log::id, "A run id (see `ovrin runs`); omit for the latest")}},
      commands_);

  add(root_,
      Command<Transcript>{
          "transcript",
          "Print what the model said and did in a run: its prose, tool calls and errors, turn by "
          "turn (defaults to the newest run)",
          "",
          {positional("<WHAT>", &Transcript::what,
                      "A run id, or a commit a run made (read from its `Ovrin-Run:` trailer, in "
                      "the current directory's repository)")}},
      commands_);

  add(root_,
      Command<Watch>{"watch",
                     "Follow a run's log live (defaults to the newest run)",
                     "",
                     {positional("<ID>", &Watch::id)}},
      commands_);

  add(root_,
      Command<Daemon>{
          "daemon",
          "The operator daemon: works each repository's queue on a schedule",
          "",
          {
              flag("--once", &Daemon::once, "One tick, then exit (for cron and for testing)"),
              flag("--stop", &Daemon::stop,
                   "Stop the running daemon: unload the launchd job if one is loaded (its "
                   "`KeepAlive` would otherwise restart it), else SIGTERM the pid in "
                   "`daemon.lock`. It exits between ticks, so a run in flight finishes first"),
              flag("--force", &Daemon::force,
                   "With `--stop`: SIGKILL it when it has not gone in 30s, losing whatever the run "
                   "in flight had not committed"),
              needs<Daemon>("--force", "--stop"),
              flag("--init", &Daemon::init, "Write a starter `operator.toml` and exit"),
              flag("--install", &Daemon::install,
                   "Write the launchd agent (`~/Library/LaunchAgents/com.telvarine.ovrin.plist`) "
                   "so the daemon runs at login and is kept alive, then print how to load it"),
          }},
      commands_);

  add(root_,
      Command<Doctor>{
          "doctor", "Check every registered repository's setup, and say what is wrong", "", {}},
      commands_);

  add(root_,
      Command<Gc>{
          "gc",
          "Reap stale runs and strip finished run directories down to their records — run.json, "
          "log.txt and transcript.jsonl are kept permanently for later analysis. A finished "
          "run's clone (with its full build target/) is deleted: one busy day of them reached 137 "
          "GB",
          "",
          {option("--keep <KEEP>", &Gc::keep,
                  "The newest N runs are left whole, clone and all, for post-mortems", "5")}},
      commands_);

  add(root_,
      Command<Cancel>{"cancel",
                      "Ask a running run to stop after its current turn",
                      "",
                      {required("<ID>", &Cancel::id)}},
      commands_);

  add(root_,
      Command<Usage>{
          "usage",
          "What each task consumed of the subscription — tokens and list-price USD per task, "
          "joined from the permanently-kept run records (old transcripts are re-read on demand)",
          "",
          {positional("<REPO>", &Usage::repo, "One repository; omit for all")}},
      commands_);

  add(root_,
      Command<Metrics>{
          "metrics",
          "Success rate, model distribution and cost per task **kind/effort**, joined from the "
          "permanently-kept run records — the cut that shows a pathological task type (one that "
          "always escalates to the top of the ladder) rather than one expensive task",
          "",
          {positional("<REPO>", &Metrics::repo, "One repository; omit for all")}},
      commands_);

  add_help_command(root_);
}

// The `task` group: its own subcommands, one of them required.
void Grammar::add_task_group() {
  task_ = root_.add_subcommand("task", "The work list: file, list, show and close tasks");
  task_->require_subcommand(0, 1);
  // The group itself reads as whichever of its subcommands was chosen; `read`
  // has already dealt with none and with `help`.
  commands_[task_] = [this] {
    return Commands{command::Task{task_commands_.at(chosen(*task_))()}};
  };
  using namespace task_command;
  CLI::App& t = *task_;

  add(t,
      Command<New>{
          "new",
          "File a task on the repository's default branch",
          "",
          {
              required("<REPO>", &New::repo),
              required("<TITLE>", &New::title),
              option("--body <BODY>", &New::body, "The brief"),
              option("--body-file <BODY_FILE>", &New::body_file,
                     "Read the body from a file, or `-` for stdin (which is how another system "
                     "files one)"),
              option("--kind <KIND>", &New::kind, "", "chore"),
              option("--priority <PRIORITY>", &New::priority, "1 highest … 4 lowest", "3"),
              option("--effort <EFFORT>", &New::effort, "", "unknown"),
              option("--author <AUTHOR>", &New::author, "Who filed it: human, sensor, ci, …",
                     "human"),
              option("--assignee <ASSIGNEE>", &New::assignee,
                     "`human` keeps the loop's hands off it entirely", "ovrin"),
              option("--label <LABELS>", &New::labels),
              option("--gate <GATE>", &New::gate, "Per-task gate override"),
              option("--model <MODEL>", &New::model, "Pin a model for this task"),
              option("--parent <PARENT>", &New::parent,
                     "File this task as a child of an existing task. The parent runs last, "
                     "once all its children are settled — its run is the plan's integration "
                     "pass"),
              option("--after <AFTER>", &New::after,
                     "Wait for this task to settle first (repeatable). Siblings with no "
                     "`--after` edge between them are independent; filing order is not an "
                     "edge"),
              flag("--track", &New::track,
                   "Start a track: a root task whose body is the spec (Goal, Acceptance "
                   "criteria, Out of scope, Design) that every child's run is handed. With no "
                   "`--body`, the template is used; with one, its sections are checked"),
          }},
      task_commands_);

  add(t,
      Command<task_command::List>{
          "list",
          "A repository's tasks, queue order (children indented under their parent)",
          "",
          {
              required("<REPO>", &task_command::List::repo),
              flag("--all", &task_command::List::all, "Include done, blocked and wontfix"),
          }},
      task_commands_);

  add(t,
      Command<Show>{"show",
                    "One task, in full",
                    "",
                    {required("<REPO>", &Show::repo), required("<ID>", &Show::id)}},
      task_commands_);

  add(t,
      Command<Edit>{
          "edit",
          "Edit a task on the repository's default branch",
          "",
          {
              required("<REPO>", &Edit::repo),
              required("<ID>", &Edit::id),
              option("--title <TITLE>", &Edit::title, "Non-interactive: set title"),
              option("--priority <PRIORITY>", &Edit::priority,
                     "Non-interactive: set priority (1-4)"),
              option("--assignee <ASSIGNEE>", &Edit::assignee, "Non-interactive: set assignee"),
              option("--kind <KIND>", &Edit::kind,
                     "Non-interactive: set kind (bug, feature, chore, refactor, docs, test, "
                     "incident)"),
              option("--effort <EFFORT>", &Edit::effort,
                     "Non-interactive: set effort (small, medium, large, unknown)"),
              option("--gate <GATE>", &Edit::gate,
                     "Non-interactive: set gate (per-task gate override, or empty to use "
                     "repo's)"),
              option("--model <MODEL>", &Edit::model,
                     "Non-interactive: set model (pin to a model, or empty for ladder)"),
          }},
      task_commands_);

  add(t,
      Command<Close>{"close",
                     "Settle a task by hand on the default branch",
                     "",
                     {
                         required("<REPO>", &Close::repo),
                         required("<ID>", &Close::id),
                         option("--status <STATUS>", &Close::status, "", "done"),
                         option("--note <NOTE>", &Close::note, "Why"),
                     }},
      task_commands_);

  add(t,
      Command<Retry>{
          "retry",
          "Let a person retry a task the loop gave up on",
          "",
          {
              required("<REPO>", &Retry::repo),
              required("<ID>", &Retry::id),
              flag("--force", &Retry::force, "Force clearing even if a branch is pending merge"),
          }},
      task_commands_);

  add(t,
      Command<Resume>{"resume",
                      "Reopen a `paused` task after answering its question in the body",
                      "",
                      {required("<REPO>", &Resume::repo), required("<ID>", &Resume::id)}},
      task_commands_);

  add(t,
      Command<Tree>{"tree",
                    "The task tree with its `after` edges — as text, or as a diagram (`--d2`, "
                    "`--mermaid`) to paste into a spec, a README or `d2 > tree.svg`",
                    "",
                    {
                        required("<REPO>", &Tree::repo),
                        flag("--d2", &Tree::d2),
                        flag("--mermaid", &Tree::mermaid),
                        flag("--all", &Tree::all,
                             "Include settled (done, wontfix) tasks in the diagram forms"),
                    }},
      task_commands_);

  add(t,
      Command<Board>{
          "board",
          "The board: every task in its column (ready, held, doing, waiting for merge, "
          "question, blocked, yours, done). Mermaid `kanban` by default — it renders on GitHub "
          "as-is; `--d2` gives the form for the d2 renderer instead, piped as "
          "`| d2 > board.svg`",
          "",
          {
              required("<REPO>", &Board::repo),
              flag("--d2", &Board::d2),
              option("--done <DONE>", &Board::done, "How many settled cards to keep per column",
                     "8"),
          }},
      task_commands_);

  add(t,
      Command<Import>{
          "import",
          "One-time migration: copy a repository's committed `tasks/` tree into the workspace "
          "store (`~/.ovrin/tasks/<repo>/`). Idempotent, and never writes to the repository",
          "",
          {required("<REPO>", &Import::repo)}},
      task_commands_);

  add(t,
      Command<Repair>{
          "repair",
          "Diagnose task files the store cannot read — and fix the ones that can be fixed "
          "without guessing",
          "⚠ Reports by default. `--write` applies only the mechanical repairs (a file with no "
          "front matter at all; front matter missing a defaulted field) and keeps a `.bak`. "
          "Broken YAML inside a real front-matter block is never auto-fixed: a truncated write "
          "and a value containing a colon look identical, so a plausible repair of the wrong "
          "one silently changes what the task says.",
          {
              required("<REPO>", &Repair::repo),
              positional("<ID>", &Repair::id, "One task, by id. Omit for the whole store"),
              flag("--write", &Repair::write, "Apply the fixes instead of only describing them"),
          }},
      task_commands_);

  add_help_command(t);
}

ParseOutcome Grammar::parse(const std::vector<std::string>& args) {
  // CLI11 takes the arguments reversed and without the program name.
  std::vector<std::string> rest(args.rbegin(), args.rend() - (args.empty() ? 0 : 1));
  const bool nothing_typed = rest.empty();
  try {
    root_.parse(rest);
  } catch (const CLI::ParseError& e) {
    return usage_error(e);
  }
  for (const auto& fix : after_parse_)
    fix();
  return read(nothing_typed);
}

ParseOutcome Grammar::read(bool nothing_typed) {
  const CLI::App* command = chosen(root_);
  if (command == nullptr) {
    // A bare `ovrin` is most likely someone finding their way: show them the
    // commands, but still as a failure, since nothing ran.
    if (nothing_typed) return help_as_usage_error(root_);
    return usage_error(CLI::RequiredError::Subcommand(1));
  }
  if (help_names_.contains(command)) return help_for(command);
  if (command == task_) {
    const CLI::App* sub = chosen(*task_);
    if (sub == nullptr) return help_as_usage_error(*task_);
    if (help_names_.contains(sub)) return help_for(sub);
  }
  ParseOutcome outcome;
  outcome.cli = Cli{commands_.at(command)()};
  return outcome;
}

// `help [COMMAND]...`: the help of the command the names lead to, in full, as
// `--help` would show it.
ParseOutcome Grammar::help_for(const CLI::App* help_app) {
  const CLI::App* target = help_app->get_parent();
  for (const std::string& name : help_names_.at(help_app)) {
    // CLI11's own lookup throws on an unknown name; this one reports it.
    auto subs =
        target->get_subcommands([&name](const CLI::App* sub) { return sub->get_name() == name; });
    if (subs.empty()) {
      return usage_error(CLI::ParseError("the subcommand '" + name + "' wasn't recognized",
                                         CLI::ExitCodes::ExtrasError));
    }
    target = subs.front();
  }
  formatter_->set_long(true);
  // Straight to the formatter: `App::help` would follow the parsed subcommand,
  // which here is `help` itself.
  ParseOutcome outcome;
  outcome.out = formatter_->make_help(target, full_name(target), CLI::AppFormatMode::Normal);
  return outcome;
}

ParseOutcome Grammar::usage_error(const CLI::ParseError& e) {
  std::ostringstream out;
  std::ostringstream err;
  // CLI11 writes help and version to `out` with status 0, and everything
  // else to `err`; its own exit codes are many, ours is one.
  int code = root_.exit(e, out, err);
  ParseOutcome outcome;
  outcome.exit_status = code == 0 ? 0 : 2;
  outcome.out = out.str();
  outcome.err = err.str();
  return outcome;
}

ParseOutcome Grammar::help_as_usage_error(const CLI::App& app) {
  ParseOutcome outcome;
  outcome.exit_status = 2;
  outcome.err = formatter_->make_help(&app, full_name(&app), CLI::AppFormatMode::Normal);
  return outcome;
}

// "ovrin task new": the names from the root down to `app`.
std::string Grammar::full_name(const CLI::App* app) {
  std::string name = app->get_name();
  for (const CLI::App* up = app->get_parent(); up != nullptr; up = up->get_parent()) {
    name = up->get_name() + " " + name;
  }
  return name;
}

} // namespace

ParseOutcome parse_cli(const std::vector<std::string>& args) {
  // `-h` keeps to the one-line descriptions and `--help` adds the longer
  // paragraphs. CLI11 treats both alike, so look for `--help` up front;
  // after a literal `--` it is a value, not a request.
  bool long_help = false;
  for (std::size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
    if (args[i] == "--help") long_help = true;
  }
  Grammar grammar(long_help);
  return grammar.parse(args);
}

} // namespace ovrin::cli
