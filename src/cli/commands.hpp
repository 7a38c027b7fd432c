#pragma once
// The parsed command line as plain data. The grammar (grammar.hpp) fills these
// records and applies every default, so a handler never sees an absent value
// for a field that has one; the dispatch hands each handler its own record.
// Fields are named after the arguments that fill them, in the order of the
// command's help. The records carry no defaults of their own on purpose: the
// grammar's tables are the one place where defaults live. Records compare
// field by field, so a test can state a whole expected command line. Every
// field has an initialiser, `{}` for an empty one, so a record written with
// designated initialisers may name only the fields it is about.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ovrin::cli {

// The switches of `ovrin config`. An absent option leaves the stanza alone, so
// nothing here has a default. Of each twin pair (`in_loop`/`no_loop`,
// `triage`/`no_triage`, `pr`/`no_pr`) at most one is true: the later one on
// the command line wins.
struct ConfigArgs {
  bool in_loop = false;
  bool no_loop = false;
  bool triage = false;
  bool no_triage = false;
  bool pr = false;
  bool no_pr = false;
  std::optional<std::string> merge{};
  std::optional<std::string> gate{};
  std::optional<std::string> model{};
  std::optional<std::string> remote{};
  std::optional<std::string> host{};
  // Replaces the stanza's list outright when given.
  std::vector<std::string> siblings{};
  // Keys to delete, returning them to their defaults.
  std::vector<std::string> unset{};

  bool operator==(const ConfigArgs&) const = default;
};

// The subcommands of `ovrin task`, the work list.
namespace task_command {

struct New {
  std::string repo{};
  std::string title{};
  std::string body{};
  std::string body_file{}; // "-" means standard input
  std::string kind{};
  std::uint8_t priority = 0; // the parser takes 1 to 4 and refuses the rest
  std::string effort{};
  std::string author{};
  std::string assignee{};
  std::vector<std::string> labels{};
  std::string gate{};
  std::string model{};
  std::string parent{};
  std::vector<std::string> after{};
  bool track = false;

  bool operator==(const New&) const = default;
};

struct List {
  std::string repo{};
  bool all = false;

  bool operator==(const List&) const = default;
};

struct Show {
  std::string repo{};
  std::string id{};

  bool operator==(const Show&) const = default;
};

// Every option is a text that is empty when not given: the handler decides
// from the seven texts whether to set fields or open an editor.
struct Edit {
  std::string repo{};
  std::string id{};
  std::string title{};
  std::string priority{};
  std::string assignee{};
  std::string kind{};
  std::string effort{};
  std::string gate{};
  std::string model{};

  bool operator==(const Edit&) const = default;
};

struct Close {
  std::string repo{};
  std::string id{};
  std::string status{};
  std::string note{};

  bool operator==(const Close&) const = default;
};

struct Retry {
  std::string repo{};
  std::string id{};
  bool force = false;

  bool operator==(const Retry&) const = default;
};

struct Resume {
  std::string repo{};
  std::string id{};

  bool operator==(const Resume&) const = default;
};

struct Tree {
  std::string repo{};
  bool d2 = false;
  bool mermaid = false;
  bool all = false;

  bool operator==(const Tree&) const = default;
};

struct Board {
  std::string repo{};
  bool d2 = false;
  std::size_t done = 0;

  bool operator==(const Board&) const = default;
};

struct Import {
  std::string repo{};

  bool operator==(const Import&) const = default;
};

struct Repair {
  std::string repo{};
  std::optional<std::string> id{};
  bool write = false;

  bool operator==(const Repair&) const = default;
};

} // namespace task_command

// One `ovrin task …` command line, in the order of the group's help.
using TaskCommand =
    std::variant<task_command::New, task_command::List, task_command::Show, task_command::Edit,
                 task_command::Close, task_command::Retry, task_command::Resume, task_command::Tree,
                 task_command::Board, task_command::Import, task_command::Repair>;

// The top-level commands, one record each.
namespace command {

struct Add {
  std::string name{};
  std::optional<std::string> from{};
  std::optional<std::string> remote{};
  std::string default_branch{};
  std::optional<std::string> path{};

  bool operator==(const Add&) const = default;
};

struct List {
  bool operator==(const List&) const = default;
};

struct Forget {
  std::string name{};
  bool dry_run = false;

  bool operator==(const Forget&) const = default;
};

struct Adopt {
  std::string root{}; // as typed: "~" is not expanded here
  bool dry_run = false;

  bool operator==(const Adopt&) const = default;
};

struct Config {
  std::optional<std::string> repo{};
  ConfigArgs args{};

  bool operator==(const Config&) const = default;
};

struct Status {
  std::vector<std::string> repos{};

  bool operator==(const Status&) const = default;
};

struct Sync {
  std::optional<std::string> repo{};

  bool operator==(const Sync&) const = default;
};

struct Run {
  std::string repo{};
  std::string prompt{};
  std::string mode{};
  std::string task{};
  std::string gate{};
  std::string model{};
  std::uint32_t max_iterations = 0;
  double budget = 0; // US dollars
  bool sandbox = false;
  std::string claude_bin{};
  // Also set by the hidden `--push-forge`. What `pr` implies is the run
  // command's business, not the parser's.
  bool push_remote = false;
  bool pr = false;
  std::vector<std::string> siblings{};
  std::uint64_t turn_timeout_secs = 0;

  bool operator==(const Run&) const = default;
};

struct Task {
  TaskCommand command{};

  bool operator==(const Task&) const = default;
};

struct Loop {
  std::vector<std::string> repos{};
  bool once = false;
  std::uint32_t max = 0; // 0 = no cap
  bool no_triage = false;
  bool dry_run = false;

  bool operator==(const Loop&) const = default;
};

struct Triage {
  std::string repo{};
  std::string focus{};
  std::string gate{};

  bool operator==(const Triage&) const = default;
};

struct Plan {
  std::string repo{};
  std::string focus{};
  std::string model{};
  std::string assignee{};
  std::string claude_bin{};

  bool operator==(const Plan&) const = default;
};

struct Merge {
  std::string repo{};
  std::string branch{};
  bool delete_ = false; // `--delete`; the trailing underscore dodges the keyword
  bool force = false;   // `--force`: land a branch whose run did not pass

  bool operator==(const Merge&) const = default;
};

struct Runs {
  std::size_t limit = 0;

  bool operator==(const Runs&) const = default;
};

struct Log {
  std::optional<std::string> id{};

  bool operator==(const Log&) const = default;
};

struct Transcript {
  std::optional<std::string> what{};

  bool operator==(const Transcript&) const = default;
};

struct Watch {
  std::optional<std::string> id{};

  bool operator==(const Watch&) const = default;
};

struct Daemon {
  bool once = false;
  bool stop = false;
  bool force = false; // only ever true together with `stop`
  bool init = false;
  bool install = false;

  bool operator==(const Daemon&) const = default;
};

struct Doctor {
  bool operator==(const Doctor&) const = default;
};

struct Gc {
  std::size_t keep = 0;

  bool operator==(const Gc&) const = default;
};

struct Cancel {
  std::string id{};

  bool operator==(const Cancel&) const = default;
};

struct Usage {
  std::optional<std::string> repo{};

  bool operator==(const Usage&) const = default;
};

struct Metrics {
  std::optional<std::string> repo{};

  bool operator==(const Metrics&) const = default;
};

} // namespace command

// The 23 commands, in the order of the root help.
using Commands =
    std::variant<command::Add, command::List, command::Forget, command::Adopt, command::Config,
                 command::Status, command::Sync, command::Run, command::Task, command::Loop,
                 command::Triage, command::Plan, command::Merge, command::Runs, command::Log,
                 command::Transcript, command::Watch, command::Daemon, command::Doctor, command::Gc,
                 command::Cancel, command::Usage, command::Metrics>;

// A parsed command line: exactly one command.
struct Cli {
  Commands command;

  bool operator==(const Cli&) const = default;
};

} // namespace ovrin::cli
