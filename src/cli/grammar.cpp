#include "cli/grammar.hpp"

#include "cli/grammar_dsl.hpp"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string_view>
#include <utility>

// CLI11 is header-only: every file that includes it compiles its parser,
// formatter and config reader again, which costs more than half a minute of
// compiler time under the sanitizers. So this is the one file that sees it:
// the argument vocabulary of grammar_dsl.hpp is defined here, and the parse
// itself; the command tables only call that vocabulary.

// ===========================================================================
// The argument vocabulary

namespace ovrin::cli::grammar {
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
template <class T> std::optional<T> read_unsigned(std::string_view s) {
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

// "--from <FROM>" -> {"--from", "<FROM>"}; a flag has no value name.
std::pair<std::string, std::string> split_form(std::string_view form) {
  auto space = form.find(' ');
  if (space == std::string_view::npos) return {std::string(form), ""};
  return {std::string(form.substr(0, space)), std::string(form.substr(space + 1))};
}

} // namespace

// The type column of a positional stays empty: every positional is text.

void Args::required(const char* value_name, std::string& field, const char* help) {
  if (left_out_of_parse()) return;
  app_->add_option(value_name, field, help)->required()->type_name("");
}

void Args::registered_repo(std::string& field) {
  required("<REPO>", field, "The repository name (as registered with `add`)");
}

void Args::task_id(std::string& field) {
  required("<ID>", field, "The task's id (see `ovrin task list`)");
}

void Args::positional(const char* value_name, std::string& field, const char* help,
                      const char* def) {
  if (left_out_of_parse()) return;
  field = def;
  auto* opt = app_->add_option(value_name, field, help)->type_name("");
  if (*def != '\0') opt->default_str(def);
}

void Args::positional(const char* value_name, std::optional<std::string>& field, const char* help) {
  if (left_out_of_parse()) return;
  app_->add_option_function<std::string>(
          value_name, [&field](const std::string& v) { field = v; }, help)
      ->type_name("");
}

void Args::positional(const char* value_name, std::vector<std::string>& field, const char* help) {
  if (left_out_of_parse()) return;
  app_->add_option(value_name, field, help)->type_name("");
}

void Args::option(const char* form, std::string& field, const char* help, const char* def) {
  if (left_out_of_parse()) return;
  field = def;
  auto [name, value_name] = split_form(form);
  auto* opt = app_->add_option(name, field, help)->type_name(value_name);
  if (*def != '\0') opt->default_str(def);
}

void Args::option(const char* form, std::optional<std::string>& field, const char* help) {
  if (left_out_of_parse()) return;
  auto [name, value_name] = split_form(form);
  app_->add_option_function<std::string>(
          name, [&field](const std::string& v) { field = v; }, help)
      ->type_name(value_name);
}

void Args::option(const char* form, std::vector<std::string>& field, const char* help) {
  if (left_out_of_parse()) return;
  auto [name, value_name] = split_form(form);
  app_->add_option(name, field, help)->type_name(value_name)->allow_extra_args(false);
}

template <UnsignedNumber T>
void Args::option(const char* form, T& field, const char* help, const char* def) {
  if (left_out_of_parse()) return;
  field = read_unsigned<T>(def).value();
  auto [name, value_name] = split_form(form);
  // Through unsigned: a u8 would otherwise print as a raw byte.
  std::string range =
      "a whole number from 0 to " +
      std::to_string(static_cast<unsigned long long>(std::numeric_limits<T>::max()));
  app_->add_option_function<std::string>(
          name, [&field](const std::string& v) { field = read_unsigned<T>(v).value(); }, help)
      ->type_name(value_name)
      ->default_str(def)
      ->check(raw_check([](std::string_view v) { return read_unsigned<T>(v).has_value(); }, range));
}

template void Args::option(const char*, unsigned char&, const char*, const char*);
template void Args::option(const char*, unsigned short&, const char*, const char*);
template void Args::option(const char*, unsigned int&, const char*, const char*);
template void Args::option(const char*, unsigned long&, const char*, const char*);
template void Args::option(const char*, unsigned long long&, const char*, const char*);

template <UnsignedNumber T>
void Args::option(const char* form, T& field, const char* help, const char* def, T low, T high) {
  if (left_out_of_parse()) return;
  field = read_unsigned<T>(def).value();
  auto [name, value_name] = split_form(form);
  // Through unsigned: a u8 would otherwise print as a raw byte.
  std::string range =
      fmt::format("a whole number from {} to {}", static_cast<unsigned long long>(low),
                  static_cast<unsigned long long>(high));
  app_->add_option_function<std::string>(
          name, [&field](const std::string& v) { field = read_unsigned<T>(v).value(); }, help)
      ->type_name(value_name)
      ->default_str(def)
      ->check(raw_check(
          [low, high](std::string_view v) {
            const std::optional<T> value = read_unsigned<T>(v);
            return value && *value >= low && *value <= high;
          },
          range));
}

template void Args::option(const char*, unsigned char&, const char*, const char*, unsigned char,
                           unsigned char);
template void Args::option(const char*, unsigned int&, const char*, const char*, unsigned int,
                           unsigned int);

void Args::option(const char* form, double& field, const char* help, const char* def) {
  if (left_out_of_parse()) return;
  field = read_decimal(def).value();
  auto [name, value_name] = split_form(form);
  app_->add_option_function<std::string>(
          name, [&field](const std::string& v) { field = read_decimal(v).value(); }, help)
      ->type_name(value_name)
      ->default_str(def)
      ->check(raw_check([](std::string_view v) { return read_decimal(v).has_value(); },
                        "a decimal number"));
}

void Args::option(const char* form, double& field, const char* help, const char* def, double low,
                  double high) {
  if (left_out_of_parse()) return;
  field = read_decimal(def).value();
  auto [name, value_name] = split_form(form);
  app_->add_option_function<std::string>(
          name, [&field](const std::string& v) { field = read_decimal(v).value(); }, help)
      ->type_name(value_name)
      ->default_str(def)
      ->check(raw_check(
          [low, high](std::string_view v) {
            const std::optional<double> value = read_decimal(v);
            return value && *value >= low && *value <= high;
          },
          fmt::format("a decimal number from {} to {}", low, high)));
}

void Args::claude_bin(std::string& field) {
  option("--claude-bin <CLAUDE_BIN>", field, "Path to the `claude` binary, if not on PATH",
         "claude");
}

void Args::flag(const char* name, bool& field, const char* help) {
  if (left_out_of_parse()) return;
  field = false;
  app_->add_flag(name, field, help)->disable_flag_override();
}

void Args::hidden_alias(const char* name, bool& field) {
  if (left_out_of_parse()) return;
  app_->add_flag_callback(name, [&field] { field = true; })->group("")->disable_flag_override();
}

// Which of the twins came last is something CLI11 cannot express, so it is
// settled from the parse order once the whole line has been read.
void Args::twin_flags(const char* on_name, bool& on, const char* help, const char* off_name,
                      bool& off, const char* off_help) {
  if (left_out_of_parse()) return;
  on = false;
  off = false;
  // A flag takes no value: `--loop=false` must not read as `--loop`.
  const CLI::Option* on_opt = app_->add_flag(on_name, on, help)->disable_flag_override();
  const CLI::Option* off_opt = app_->add_flag(off_name, off, off_help)->disable_flag_override();
  const CLI::App* app = app_;
  shared_->after_parse.push_back([app, on_opt, off_opt, &on, &off] {
    const CLI::Option* last = nullptr;
    for (const CLI::Option* opt : app->parse_order()) {
      if (opt == on_opt || opt == off_opt) last = opt;
    }
    if (last == nullptr) return;
    on = last == on_opt;
    off = last == off_opt;
  });
}

void Args::needs(const char* dependent, const char* prerequisite) {
  if (left_out_of_parse()) return;
  app_->get_option(dependent)->needs(app_->get_option(prerequisite));
}

CLI::App& add_subcommand(CLI::App& parent, Shared& shared, const char* name, const char* about,
                         const char* more) {
  CLI::App* app = parent.add_subcommand(name, about);
  if (*more != '\0') shared.more[app] = more;
  return *app;
}

template <class Out> void Group<Out>::set_reader(const CLI::App& app, std::function<Out()> read) {
  (*readers_)[&app] = std::move(read);
}

template class Group<Commands>;
template class Group<TaskCommand>;

} // namespace ovrin::cli::grammar

// ===========================================================================
// The parse

namespace ovrin::cli {
namespace {

using grammar::Group;
using grammar::Shared;

// ---------------------------------------------------------------------------
// Help text

// CLI11's layout, plus the longer paragraph a few commands show under
// `--help` and `help <command>`. `-h` and the command lists keep to the one
// line, so a quick look stays quick.
class Formatter : public CLI::Formatter {
public:
  // `more` holds the paragraphs, by command; it outlives the formatter.
  explicit Formatter(const std::map<const CLI::App*, std::string>& more) : more_(more) {}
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
  const std::map<const CLI::App*, std::string>& more_;
  bool long_ = false;
  mutable const CLI::App* shown_ = nullptr;
};

// ---------------------------------------------------------------------------
// The grammar

// The commands a parse declares: at the root, every command when `command`
// is unset, else only the one it names (none for ""); within `task`, the same
// for `task_command`. Commands left out cannot be reached by the line anyway.
struct Focus {
  std::optional<std::string> command;
  std::optional<std::string> task_command;
};

// The focus of a command line: the command it names first and, in the `task`
// group, the one named right after `task`. A line that could show a list of
// commands (help, no command, `--`), or whose first word at the root is empty
// or an option other than the version flag, gets the whole grammar: it is not
// worth telling here what CLI11 would make of it. A line with nothing but
// version flags declares no command.
Focus focus_of(const std::vector<std::string>& args) {
  std::size_t first = 1;
  while (first < args.size() && (args[first] == "-V" || args[first] == "--version"))
    ++first;
  if (first == args.size()) return first > 1 ? Focus{std::string(), std::nullopt} : Focus{};
  const std::string& command = args[first];
  if (command.empty() || command.starts_with('-') || command == "help") return {};
  Focus focus{command, std::nullopt};
  if (command == "task" && first + 1 < args.size()) {
    const std::string& sub = args[first + 1];
    if (!sub.empty() && !sub.starts_with('-') && sub != "help") focus.task_command = sub;
  }
  return focus;
}

// Everything one parse needs: CLI11's definition, the records its options
// write into, and how to read the chosen command back out.
class Grammar {
public:
  Grammar(bool long_help, Focus focus);
  ParseOutcome parse(const std::vector<std::string>& args);
  // Whether the commands the focus names all exist: when not, the line is
  // parsed with the whole grammar instead, which words its errors.
  bool has_focused_commands() const { return has_focused_commands_; }

private:
  std::vector<std::string> words_for_cli11(const std::vector<std::string>& args) const;
  void add_help_command(CLI::App& parent);
  void build();
  void add_task_group();

  ParseOutcome read(bool nothing_typed);
  ParseOutcome help_for(const CLI::App* help_app);
  ParseOutcome usage_error(const CLI::ParseError& e);
  ParseOutcome help_as_usage_error(const CLI::App& app);
  static std::string full_name(const CLI::App* app);

  Focus focus_;
  bool has_focused_commands_ = true;
  CLI::App root_;
  Shared shared_;
  std::shared_ptr<Formatter> formatter_ = std::make_shared<Formatter>(shared_.more);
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

Grammar::Grammar(bool long_help, Focus focus)
    : focus_(std::move(focus)),
      root_("Local autonomous Claude Code runner for your own repositories", "ovrin") {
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

void Grammar::add_help_command(CLI::App& parent) {
  CLI::App* help =
      parent.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->add_option("<COMMAND>", help_names_[help], "The command to show the help of")
      ->type_name("");
}

// The command tables live one family to a file (grammar_*.cpp); this puts
// them together in the order of the root help.
// `help` is always declared: it is one parser, and a line that names another
// command may still hold the word.
void Grammar::build() {
  Group<Commands> root(root_, shared_, commands_, focus_.command);
  grammar::declare_repo_commands(root);
  grammar::declare_run_command(root);
  const bool task_focused = focus_.command == "task";
  if (!focus_.command || task_focused) add_task_group();
  grammar::declare_work_commands(root);
  grammar::declare_record_commands(root);
  grammar::declare_daemon_commands(root);
  grammar::declare_upkeep_commands(root);
  add_help_command(root_);
  if (focus_.command && !focus_.command->empty() && !task_focused)
    has_focused_commands_ = root.declared_any();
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
  Group<TaskCommand> group(*task_, shared_, task_commands_, focus_.task_command);
  grammar::declare_task_commands(group);
  add_help_command(*task_);
  if (focus_.task_command) has_focused_commands_ = group.declared_any();
}

// CLI11 reads `--gate=` as `--gate` with its value still to come: it takes
// the next word as the value, or reports the value missing. Empty after `=`
// means empty, as with `--gate ''`, so such a word is handed over as that
// pair when the command it is given to has that option and the option takes
// a value. A flag given `=` keeps CLI11's reading, and so does every word
// after `--`, where every word is a value.
std::vector<std::string> Grammar::words_for_cli11(const std::vector<std::string>& args) const {
  std::vector<std::string> words;
  const CLI::App* command = &root_;
  bool values_only = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") values_only = true;
    if (!values_only) {
      // A word naming a subcommand of the command read so far chooses it;
      // a command that has chosen one has no subcommands of its own.
      auto subs =
          command->get_subcommands([&arg](const CLI::App* sub) { return sub->get_name() == arg; });
      if (!subs.empty()) command = subs.front();
    }
    if (!values_only && arg.size() > 3 && arg.starts_with("--") && arg.back() == '=') {
      std::string name = arg.substr(0, arg.size() - 1);
      const CLI::Option* option = command->get_option_no_throw(name);
      if (option != nullptr && option->get_type_size_max() > 0) {
        words.push_back(std::move(name));
        words.emplace_back();
        continue;
      }
    }
    words.push_back(arg);
  }
  // CLI11 takes the words reversed and without the program name.
  return {words.rbegin(), words.rend()};
}

ParseOutcome Grammar::parse(const std::vector<std::string>& args) {
  std::vector<std::string> rest = words_for_cli11(args);
  const bool nothing_typed = rest.empty();
  try {
    root_.parse(rest);
  } catch (const CLI::ParseError& e) {
    return usage_error(e);
  }
  for (const auto& fix : shared_.after_parse)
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

namespace {

// `-h` keeps to the one-line descriptions and `--help` adds the longer
// paragraphs. CLI11 treats both alike, so look for `--help` up front; after a
// literal `--` it is a value, not a request.
bool has_long_help_flag(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
    if (args[i] == "--help") return true;
  }
  return false;
}

} // namespace

ParseOutcome parse_cli(const std::vector<std::string>& args) {
  const bool long_help = has_long_help_flag(args);
  if (Focus focus = focus_of(args); focus.command) {
    Grammar focused(long_help, std::move(focus));
    if (focused.has_focused_commands()) return focused.parse(args);
  }
  Grammar whole(long_help, Focus{});
  return whole.parse(args);
}

ParseOutcome parse_cli_with_every_command(const std::vector<std::string>& args) {
  Grammar whole(has_long_help_flag(args), Focus{});
  return whole.parse(args);
}

} // namespace ovrin::cli
