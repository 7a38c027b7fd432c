/*
 * Turns the text of `operator.toml` into an `Operator` in two stages: a typed read of every table,
 * then checks on the values that a type cannot express. A load goes from path to text to parsed
 * document to `read_operator`, which hands each section's table to its own reader, and ends in
 * `validate_operator`, so a caller gets a checked value or an exception. Each section reader fills
 * a default-constructed struct, so a key that is left out keeps its member initialiser. The same
 * readers, run over an empty document, produce the built-in section defaults, which are built once
 * and then shared.
 */
#include "workspace/operator_config.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/strict_toml.hpp"
#include "workspace/forge.hpp"
#include "workspace/vocabulary.hpp"
#include "workspace/workspace.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

namespace ovrin::workspace {

namespace st = strict_toml;

namespace {

using Doc = st::Document;
using Node = toml::node;

// Binders from a field to the typed reader that fills it.
auto text(const Doc& doc, std::string& out) {
  // The returned lambda holds references to `doc` and `out`, so both must outlive it. The section
  // readers meet this by keeping their struct as a local and calling `read` in the same expression
  // that creates the binders. The same holds for the binders below.
  return [&](const Node& n) { out = st::read_string(doc, n); };
}
auto texts(const Doc& doc, std::vector<std::string>& out) {
  return [&](const Node& n) { out = st::read_string_list(doc, n); };
}
auto flag(const Doc& doc, bool& out) {
  return [&](const Node& n) { out = st::read_bool(doc, n); };
}
auto u64(const Doc& doc, std::uint64_t& out) {
  return [&](const Node& n) { out = st::read_u64(doc, n); };
}
auto u32(const Doc& doc, std::uint32_t& out) {
  return [&](const Node& n) { out = st::read_u32(doc, n); };
}
auto usize(const Doc& doc, std::size_t& out) {
  return [&](const Node& n) { out = st::read_usize(doc, n); };
}
auto any(AnyValue& out) {
  // No document is passed and no type is asked for: the value is kept in whatever form it was
  // written.
  return [&](const Node& n) { out = st::read_any(n); };
}

DaemonSettings read_daemon(const Doc& doc, const Node& node) {
  DaemonSettings d;
  // The two optional members are filled by their own lambdas because `u32` binds a plain integer.
  // Assigning engages the optional, so a written `max_runs_per_day = 0` stays distinct from an
  // absent key. Either spelling of the triage hour lands in the same member. The readers that call
  // `expected_order` are the ones that have a key with two spellings, and the list names both.
  st::TableReader(doc, "struct Daemon")
      .field({"interval_secs"}, u64(doc, d.interval_secs))
      .field({"max_runs_per_day"},
             [&](const Node& n) { d.max_runs_per_day = st::read_u32(doc, n); })
      .field({"turn_timeout_secs"}, u64(doc, d.turn_timeout_secs))
      .field({"triage_hour_utc", "scout_hour_utc"},
             [&](const Node& n) { d.triage_hour_utc = st::read_u32(doc, n); })
      .field({"config_diff_hour_utc"}, any(d.config_diff_hour_utc))
      .expected_order({"interval_secs", "max_runs_per_day", "turn_timeout_secs", "scout_hour_utc",
                       "triage_hour_utc", "config_diff_hour_utc"})
      .read(node);
  return d;
}

Remote read_remote(const Doc& doc, const Node& node) {
  Remote r;
  st::TableReader(doc, "struct Remote")
      .field({"push"}, flag(doc, r.push))
      .field({"sync"}, flag(doc, r.sync))
      .field({"url"}, any(r.url))
      .field({"report"}, any(r.report))
      .read(node);
  return r;
}

Models read_models(const Doc& doc, const Node& node) {
  Models m;
  // Each value read replaces the default whole: `ladder = ["opus"]` leaves one rung, not the three
  // defaults plus one. The member for the key `default` is called `default_model` because
  // `default` is a C++ keyword. Model names are not checked against any list, here or in
  // `validate_operator`.
  st::TableReader(doc, "struct Models")
      .field({"ladder"}, texts(doc, m.ladder))
      .field({"default"}, text(doc, m.default_model))
      .field({"prompt"}, text(doc, m.prompt))
      .field({"task"}, text(doc, m.task))
      .field({"todo"}, text(doc, m.todo))
      .field({"fix"}, text(doc, m.fix))
      .field({"incident"}, text(doc, m.incident))
      .field({"triage", "scout"}, text(doc, m.triage))
      .field({"plan"}, text(doc, m.plan))
      .field({"ceiling"}, text(doc, m.ceiling))
      .field({"patience"}, u32(doc, m.patience))
      .expected_order({"ladder", "default", "prompt", "task", "todo", "fix", "incident", "scout",
                       "triage", "plan", "ceiling", "patience"})
      .read(node);
  return m;
}

LoopSettings read_loop(const Doc& doc, const Node& node) {
  LoopSettings l;
  // `cpu_high_water` is the one floating-point key in the file, so it is read inline instead of
  // through a binder.
  st::TableReader(doc, "struct Loop")
      .field({"enabled"}, flag(doc, l.enabled))
      .field({"interval_secs"}, u64(doc, l.interval_secs))
      .field({"max_tasks_per_pass"}, u32(doc, l.max_tasks_per_pass))
      .field({"max_attempts"}, u32(doc, l.max_attempts))
      .field({"retry_after_secs"}, u64(doc, l.retry_after_secs))
      .field({"triage_when_idle"}, flag(doc, l.triage_when_idle))
      .field({"parallel"}, usize(doc, l.parallel))
      .field({"cpu_high_water"}, [&](const Node& n) { l.cpu_high_water = st::read_f64(doc, n); })
      .field({"gate_slots"}, usize(doc, l.gate_slots))
      .read(node);
  return l;
}

Notify read_notify(const Doc& doc, const Node& node) {
  Notify n;
  st::TableReader(doc, "struct Notify")
      .field({"review_debt_hours"}, u64(doc, n.review_debt_hours))
      .read(node);
  return n;
}

Proposals read_proposals(const Doc& doc, const Node& node) {
  Proposals p;
  // Kinds and effort are taken as plain texts here; `check_proposals` tests the words once the
  // whole document has been read.
  st::TableReader(doc, "struct Proposals")
      .field({"auto_promote_kinds"}, texts(doc, p.auto_promote_kinds))
      .field({"auto_promote_max_effort"}, text(doc, p.auto_promote_max_effort))
      .field({"stale_days"}, u64(doc, p.stale_days))
      .field({"max_open"}, u32(doc, p.max_open))
      .read(node);
  return p;
}

RepoSettings read_repo(const Doc& doc, const Node& node) {
  RepoSettings r;
  // `gate_timeout_secs` stays empty when the key is absent, so the fallback is left to whoever
  // uses it and "not set" remains visible. `merge`, `merge_kinds` and `host` are accepted as any
  // text at this point and are judged later by `check_stanza`, which also knows the stanza's name
  // for its message.
  st::TableReader(doc, "struct Repo")
      .field({"content"}, texts(doc, r.content))
      .field({"gate_timeout_secs"},
             [&](const Node& n) { r.gate_timeout_secs = st::read_u64(doc, n); })
      .field({"loop"}, flag(doc, r.loop))
      .field({"triage", "scout"}, flag(doc, r.triage))
      .field({"merge"}, text(doc, r.merge))
      .field({"merge_kinds"}, texts(doc, r.merge_kinds))
      .field({"siblings"}, texts(doc, r.siblings))
      .field({"gate"}, text(doc, r.gate))
      .field({"model"}, text(doc, r.model))
      .field({"remote"}, text(doc, r.remote))
      .field({"host"}, text(doc, r.host))
      .field({"pr"}, flag(doc, r.pr))
      .field({"app"}, any(r.app))
      .field({"ssh"}, any(r.ssh))
      .field({"logs_cmd"}, any(r.logs_cmd))
      .field({"fix"}, any(r.fix))
      .field({"deploy"}, any(r.deploy))
      .field({"checkout"}, any(r.checkout))
      .field({"build_cmd"}, any(r.build_cmd))
      .field({"deploy_cmd"}, any(r.deploy_cmd))
      .field({"clean"}, any(r.clean))
      .field({"ci"}, any(r.ci))
      .field({"ci_template"}, any(r.ci_template))
      .expected_order({"content",     "gate_timeout_secs",
                       "loop",        "scout",
                       "triage",      "merge",
                       "merge_kinds", "siblings",
                       "gate",        "model",
                       "remote",      "host",
                       "pr",          "app",
                       "ssh",         "logs_cmd",
                       "fix",         "deploy",
                       "checkout",    "build_cmd",
                       "deploy_cmd",  "clean",
                       "ci",          "ci_template"})
      .read(node);
  return r;
}

Operator read_operator(const Doc& doc) {
  Operator o;
  // A section missing from the file leaves its member as `Operator` constructed it. The free-form
  // top-level keys `ci` and `plan` are separate from `ci` in a repository stanza and `plan` in
  // `[models]`.
  st::TableReader(doc, "struct Operator")
      .field({"daemon"}, [&](const Node& n) { o.daemon = read_daemon(doc, n); })
      .field({"remote", "forge"}, [&](const Node& n) { o.remote = read_remote(doc, n); })
      .field({"models"}, [&](const Node& n) { o.models = read_models(doc, n); })
      .field({"loop"}, [&](const Node& n) { o.loop = read_loop(doc, n); })
      .field({"notify"}, [&](const Node& n) { o.notify = read_notify(doc, n); })
      .field({"proposals"}, [&](const Node& n) { o.proposals = read_proposals(doc, n); })
      .field({"repos"},
             [&](const Node& n) {
               // Each entry's key becomes the stanza name. The map sorts by name, so the order of
               // stanzas in the file is lost from here on.
               st::read_map(doc, n, "a map", [&](const std::string& name, const Node& value) {
                 o.repos.insert_or_assign(name, read_repo(doc, value));
               });
             })
      .field({"sensor"}, any(o.sensor))
      .field({"ci"}, any(o.ci))
      .field({"logs"}, any(o.logs))
      .field({"api"}, any(o.api))
      .field({"plan"}, any(o.plan))
      .expected_order({"daemon", "forge", "remote", "models", "loop", "notify", "proposals",
                       "repos", "sensor", "ci", "logs", "api", "plan"})
      .read(doc.root());
  return o;
}

// A section's default is what the empty text reads as, through the very
// reader that reads the file, so the per-key defaults have one source.
template <class Section, class Reader> Section section_default(Reader read) {
  // `Section` appears only as the return type, so callers must name it, while `Reader` is deduced.
  // The input is a constant, so a failure can only come from a reader that rejects an empty table.
  // No edit of the configuration could cure that, hence the abort instead of an exception.
  try {
    const Doc doc = Doc::parse("");
    return read(doc, doc.root());
  } catch (const Error& e) {
    std::fprintf(stderr, "section defaults must deserialize from an empty table: %s\n",
                 e.render().c_str());
    std::abort();
  }
}

// The first unknown kind ends the check, before the effort is looked at. An empty list of kinds
// passes.
void check_proposals(const Proposals& p) {
  for (const auto& kind : p.auto_promote_kinds)
    if (!is_task_kind(kind))
      throw Error(fmt::format("[proposals].auto_promote_kinds: `{}` is not a task kind ({})", kind,
                              workspace::joined_task_kinds()));
  if (!workspace::is_task_effort(p.auto_promote_max_effort))
    throw Error(fmt::format("[proposals].auto_promote_max_effort must be one of {}, not `{}`",
                            workspace::joined_task_efforts(), p.auto_promote_max_effort));
}

// The checks run in the order name, `merge`, `merge_kinds`, `host`, and the first failure is the
// one reported. `merge` is compared exactly, so `Auto` and an empty text are both refused. The
// kinds are checked even when `merge` is `manual`.
void check_stanza(const std::string& name, const RepoSettings& repo) {
  if (!is_usable_repo_name(name))
    throw Error(fmt::format("[repos.{}]: not a usable repository name", name));
  if (repo.merge != "manual" && repo.merge != "auto")
    throw Error(
        fmt::format("[repos.{}].merge must be `manual` or `auto`, not `{}`", name, repo.merge));
  for (const auto& kind : repo.merge_kinds)
    if (!is_task_kind(kind))
      throw Error(fmt::format("[repos.{}].merge_kinds: `{}` is not a task kind ({})", name, kind,
                              workspace::joined_task_kinds()));
  // `parse_forge` is called only for the exception it throws on a bad word; its result is dropped
  // and `host` keeps its text. The context puts the key's name on that error.
  with_context([&] { return fmt::format("[repos.{}].host", name); },
               [&] { parse_forge(repo.host); });
}

} // namespace

const RepoSettings* Operator::stanza(std::string_view name) const {
  // The map's default comparison takes only a `std::string` key, hence the temporary. The returned
  // pointer refers into `repos`, so it must not be used after the `Operator` is gone or the entry
  // is erased.
  const auto it = repos.find(std::string(name));
  return it == repos.end() ? nullptr : &it->second;
}

const DaemonSettings& default_daemon() {
  // Built on the first call, with the language guaranteeing a single initialisation even when
  // threads race for it. The reference stays valid until the program exits. The other section
  // defaults work the same way.
  static const DaemonSettings d = section_default<DaemonSettings>(read_daemon);
  return d;
}
const Remote& default_remote() {
  static const Remote r = section_default<Remote>(read_remote);
  return r;
}
const Models& default_models() {
  static const Models m = section_default<Models>(read_models);
  return m;
}
const LoopSettings& default_loop() {
  static const LoopSettings l = section_default<LoopSettings>(read_loop);
  return l;
}
const Notify& default_notify() {
  static const Notify n = section_default<Notify>(read_notify);
  return n;
}
const Proposals& default_proposals() {
  static const Proposals p = section_default<Proposals>(read_proposals);
  return p;
}

const Operator& default_operator() {
  static const Operator o = [] {
    // Put together from the shared section defaults; `repos` and the free-form values keep their
    // constructed, empty state.
    Operator config;
    config.daemon = default_daemon();
    config.remote = default_remote();
    config.models = default_models();
    config.loop = default_loop();
    config.notify = default_notify();
    config.proposals = default_proposals();
    return config;
  }();
  return o;
}

std::vector<std::string> default_ladder() {
  // Order carries meaning, so a new model belongs at its place by cost. `Models` initialises its
  // ladder from this function, so a change here also changes what a file without `ladder` gets.
  return {"haiku", "sonnet", "opus"};
}
std::string default_plan_model() {
  return "fable";
}

void validate_operator(const Operator& config) {
  // Proposals come before stanzas, and stanzas follow the map's order: with faults in both
  // `[repos.b]` and `[repos.a]`, the one in `a` is reported even if `b` is written first.
  check_proposals(config.proposals);
  for (const auto& [name, repo] : config.repos)
    check_stanza(name, repo);
}

Operator parse_operator(std::string_view text) {
  // The temporary document lives until the inner call has returned, which covers all reading of
  // its nodes.
  return parse_operator(Doc::parse(text));
}

Operator parse_operator(const Doc& doc) {
  // The whole document is read before any check runs, so an unknown key in the last table is
  // reported ahead of a bad task kind in `[proposals]`.
  Operator config = read_operator(doc);
  validate_operator(config);
  return config;
}

std::string read_operator_text(const std::filesystem::path& path, std::string_view advice) {
  try {
    return files::read_text_file(path);
  } catch (const Error& e) {
    // Only a missing file gets the caller's advice, since advice on creating one would mislead
    // when the file exists but cannot be read.
    if (e.os_code() == ENOENT)
      throw Error(fmt::format("no operator config at {} — {}", path.string(), advice), e);
    // This code marks bytes that are not UTF-8. The message tells the whole story, so the original
    // error is not attached as a cause, unlike in the other two branches.
    if (e.os_code() == EILSEQ)
      throw Error(fmt::format("{} is not UTF-8 text — TOML files must be; save it as UTF-8",
                              path.string()));
    throw Error(fmt::format("reading {}", path.string()), e);
  }
}

Operator load_operator(const std::filesystem::path& home) {
  const auto path = operator_toml_path(home);
  // Read outside the `with_context` below, so that a read failure does not also carry the
  // "parsing" prefix.
  const std::string text =
      read_operator_text(path, "write one with `ovrin daemon --init` and edit it");
  return with_context([&] { return fmt::format("parsing {}", path.string()); },
                      [&] { return parse_operator(text); });
}

Operator load_operator_or_defaults(const std::filesystem::path& home) {
  const auto path = operator_toml_path(home);
  // A dangling link is a file the person meant to be there.
  if (!files::path_exists(path) && !files::is_symlink(path)) return default_operator();
  // A dangling link arrives here and fails as a missing file. So does a file removed since the
  // test above: once a file was seen, the defaults are no longer an answer.
  return load_operator(home);
}

} // namespace ovrin::workspace
