#pragma once
// The vocabulary the command tables (grammar_*.cpp) are written in. A command
// is added to its group with its help texts; each of its arguments is then one
// call that declares it on the command's parser and binds it to its field in
// the command's record, applying the argument's default there and then.
//
// The vocabulary is defined in grammar.cpp, the one file that sees CLI11. A
// table is a run of plain calls with string literals: it instantiates nothing
// of CLI11, makes no lambda per argument and has no temporaries to clean up,
// so each family compiles in seconds even under the sanitizers, and the
// families compile side by side.

#include "cli/commands.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace CLI {
class App;
} // namespace CLI

namespace ovrin::cli::grammar {

// The unsigned types a whole-number option can fill.
template <class T>
concept UnsignedNumber = std::is_unsigned_v<T> && !std::is_same_v<T, bool>;

// What the declarations of one parse share besides CLI11's own parsers.
struct Shared {
  // Fix-ups that can only run once the whole command line has been read.
  std::vector<std::function<void()>> after_parse;
  // The paragraph `--help` adds under a command's one-line description.
  std::map<const CLI::App*, std::string> more;
};

// Declares the arguments of one command. The fields bound here belong to the
// command's record, which lives as long as the parse.
//
// Positionals are named by their value name ("<REPO>"), so the usage line and
// the errors read the way the help does. Options are given as their form,
// "--from <FROM>": the long name and the value name shown in the help.
//
// The Args of a command left out of the parse (see Group) declares nothing:
// each call returns at once, its record untouched.
class Args {
public:
  Args(CLI::App& app, Shared& shared) : app_(&app), shared_(&shared) {}
  // The declarer of a command left out of the parse.
  static Args left_out() { return Args(); }

  // A positional text that must be given.
  void required(const char* value_name, std::string& field, const char* help = "");
  // The `<REPO>` a command about one registered repository takes, first.
  void registered_repo(std::string& field);
  // The `<ID>` of one task of that repository, after it.
  void task_id(std::string& field);
  // A positional text that reads `def` when left out.
  void positional(const char* value_name, std::string& field, const char* help, const char* def);
  void positional(const char* value_name, std::optional<std::string>& field, const char* help = "");
  // Any number of values, in command-line order.
  void positional(const char* value_name, std::vector<std::string>& field, const char* help = "");

  // A text option that reads `def` when absent.
  void option(const char* form, std::string& field, const char* help, const char* def = "");
  void option(const char* form, std::optional<std::string>& field, const char* help = "");
  // A repeatable option: one value each time it is given, so a value after it
  // is never swallowed into the list.
  void option(const char* form, std::vector<std::string>& field, const char* help = "");
  // A plain decimal whole number that reads `def` when absent; defined for
  // every standard unsigned type but bool.
  template <UnsignedNumber T>
  void option(const char* form, T& field, const char* help, const char* def);
  // A plain decimal number that reads `def` when absent.
  void option(const char* form, double& field, const char* help, const char* def);
  // The same two, refusing a value outside `low` to `high` (both included)
  // as a usage error that names the range: the help promises it, so a value
  // outside is a mistake to point out, not one to mend quietly.
  template <UnsignedNumber T>
  void option(const char* form, T& field, const char* help, const char* def, T low, T high);
  void option(const char* form, double& field, const char* help, const char* def, double low,
              double high);
  // `--claude-bin`: the assistant program a command starts.
  void claude_bin(std::string& field);

  void flag(const char* name, bool& field, const char* help = "");
  // A second spelling of a flag, kept so older scripts go on working; it is
  // accepted everywhere the flag is and shown nowhere.
  void hidden_alias(const char* name, bool& field);
  // A switch and its `--no-` twin. Both may appear (a wrapper script adds one,
  // the person the other); the later one wins and the other reads false.
  void twin_flags(const char* on_name, bool& on, const char* help, const char* off_name, bool& off,
                  const char* off_help);

  // `dependent` is refused unless `prerequisite` is given too. Declared after
  // both options.
  void needs(const char* dependent, const char* prerequisite);

private:
  Args() = default;
  bool left_out_of_parse() const { return app_ == nullptr; }

  CLI::App* app_ = nullptr;
  Shared* shared_ = nullptr;
};

// A command being declared: its record and the declarer of its arguments.
template <class R> struct Declared {
  R& record;
  Args args;
};

// Adds `name` under `parent`, with its one-line description and the paragraph
// (if any) that `--help` adds after it.
CLI::App& add_subcommand(CLI::App& parent, Shared& shared, const char* name, const char* about,
                         const char* more);

// The commands of one level of the grammar (the root, or the `task` group);
// `Out` is what a chosen command reads back as.
//
// A group given `only` declares that one command and leaves the others out:
// a command line names its command up front, and building the parsers of the
// forty others was most of what a short command like `ovrin list` cost.
template <class Out> class Group {
public:
  using Readers = std::map<const CLI::App*, std::function<Out()>>;

  Group(CLI::App& app, Shared& shared, Readers& readers,
        std::optional<std::string_view> only = std::nullopt)
      : app_(&app), shared_(&shared), readers_(&readers), only_(only) {}

  template <class R>
  Declared<R> command(const char* name, const char* about, const char* more = "") {
    auto record = std::make_shared<R>();
    if (only_ && *only_ != name) {
      // Only its declaration's own calls write into it, and they do nothing.
      left_out_.push_back(record);
      return {*record, Args::left_out()};
    }
    declared_any_ = true;
    CLI::App& app = add_subcommand(*app_, *shared_, name, about, more);
    set_reader(app, [record] { return Out{std::move(*record)}; });
    return {*record, Args(app, *shared_)};
  }

  // Whether any command was declared: false when `only` names none of them.
  bool declared_any() const { return declared_any_; }

private:
  void set_reader(const CLI::App& app, std::function<Out()> read);

  CLI::App* app_;
  Shared* shared_;
  Readers* readers_;
  std::optional<std::string_view> only_;
  bool declared_any_ = false;
  std::vector<std::shared_ptr<void>> left_out_;
};

extern template class Group<Commands>;
extern template class Group<TaskCommand>;

// The command tables, one file per family. The grammar calls them in the
// order of the root help, which is the order CLI11 lists commands in.
void declare_repo_commands(Group<Commands>& group);    // grammar_repos.cpp: add … sync
void declare_run_command(Group<Commands>& group);      // grammar_runs.cpp: run
void declare_task_commands(Group<TaskCommand>& group); // grammar_tasks.cpp: task …
void declare_work_commands(Group<Commands>& group);    // grammar_runs.cpp: loop … merge
void declare_record_commands(Group<Commands>& group);  // grammar_records.cpp: runs … watch
void declare_daemon_commands(Group<Commands>& group);  // grammar_daemon.cpp: daemon, doctor
void declare_upkeep_commands(Group<Commands>& group);  // grammar_records.cpp: gc … metrics

} // namespace ovrin::cli::grammar
