#include "git/network/push.hpp"

#include "base/signals.hpp"
#include "base/text.hpp"
#include "git/network/transport.hpp"
#include "git/refs.hpp"
#include "git/remote_url.hpp"
#include "git/revisions.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <fmt/format.h>
#include <map>
#include <unistd.h>

namespace ovrin::git {

namespace {

template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

// The schemes libgit2 has a network transport for.
constexpr std::array<std::string_view, 6> network_schemes = {"http", "https",   "git",
                                                             "ssh",  "ssh+git", "git+ssh"};

// libgit2's text when the remote's report says its unpacking failed.
constexpr std::string_view libgit2_unpack_failure =
    "unpacking the sent packfile failed on the remote";

// Why `remote` (not a local path) is no URL libgit2 could push to, or
// nullopt when it is one.
std::optional<std::string> url_fault(std::string_view remote) {
  const std::size_t separator = remote.find("://");
  std::string_view host;
  if (separator == std::string_view::npos) {
    // The scp-like form, "[user@]host:path".
    host = remote.substr(0, remote.find(':'));
  } else {
    const std::string scheme = text::to_lower_ascii(remote.substr(0, separator));
    if (std::find(network_schemes.begin(), network_schemes.end(), scheme) == network_schemes.end())
      return fmt::format("unsupported scheme `{}`", scheme);
    host = remote.substr(separator + 3);
    host = host.substr(0, host.find_first_of("/?#"));
  }
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos)
    host = host.substr(at + 1);
  if (!host.empty() && host.front() != '[') host = host.substr(0, host.find(':'));
  if (host.empty() || host == "[]") return std::string("no host");
  return std::nullopt;
}

// The remote's references as it advertised them: a peeled entry
// ("name^{}") gives `name` the id its tag points to, a later entry replaces
// an earlier one, and all-zero ids (an empty repository's placeholder) are
// left out.
std::map<std::string, git_oid> advertised_refs(git_remote& remote) {
  const git_remote_head** heads = nullptr;
  size_t count = 0;
  check(git_remote_ls(&heads, &count, &remote));
  std::map<std::string, git_oid> refs;
  for (size_t i = 0; i < count; ++i) {
    if (git_oid_is_zero(&heads[i]->oid)) continue;
    std::string name = heads[i]->name;
    if (name.ends_with("^{}")) name.resize(name.size() - 3);
    refs[std::move(name)] = heads[i]->oid;
  }
  return refs;
}

bool lease_holds(const Lease& lease, const std::optional<git_oid>& remote) {
  return std::visit(Overloaded{
                        [](NoLease) { return true; },
                        [&](ExpectAbsent) { return !remote.has_value(); },
                        [&](const git_oid& id) { return remote && git_oid_equal(&*remote, &id); },
                    },
                    lease);
}

// One update that goes out as a command.
struct Command {
  std::string name;
  git_oid new_id;
  // The local reference libgit2 reads the new value from.
  std::string source;
};

// libgit2's push reads each update's new value from a local reference. The
// update's own name is used when it holds exactly the new id (a branch
// pushed to its own name); otherwise a temporary reference is made, and
// removed when the push is over.
class PushSources {
public:
  explicit PushSources(git_repository& repo) : repo_(repo) {}
  PushSources(const PushSources&) = delete;
  PushSources& operator=(const PushSources&) = delete;
  ~PushSources() {
    for (const std::string& name : made_) {
      if (git_reference_remove(&repo_, name.c_str()) < 0) git_error_clear();
    }
  }

  std::string source_for(const std::string& name, const git_oid& id) {
    git_oid local{};
    if (git_reference_name_to_id(&local, &repo_, name.c_str()) == 0 && git_oid_equal(&local, &id))
      return name;
    git_error_clear();
    static std::atomic<unsigned> counter{0};
    std::string temporary = fmt::format("refs/ovrin/push/{}-{}", ::getpid(), ++counter);
    git_reference* made = nullptr;
    check(git_reference_create(&made, &repo_, temporary.c_str(), &id, 0, "push source"));
    git_reference_free(made);
    made_.push_back(temporary);
    return temporary;
  }

private:
  git_repository& repo_;
  std::vector<std::string> made_;
};

Error upload_error(const RemoteConnection& connection, int code) {
  Error error = connection.session().error(code);
  if (error.message() == libgit2_unpack_failure)
    return Error(fmt::format("the remote could not unpack what was sent: {}", error.message()));
  return error;
}

// Sends `commands` over `connection` as forced updates and gives each its
// outcome from the remote's report.
std::vector<PushOutcome> upload(git_remote& remote, RemoteConnection& connection,
                                const std::vector<Command>& commands) {
  std::map<std::string, std::optional<std::string>, std::less<>> reported;
  RemoteSession::PushHooks hooks;
  // libgit2 reads the new values from the source references once more; one
  // that moved since it was checked here must not go out under our name.
  hooks.negotiation = [&](const git_push_update** updates, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const git_push_update& update = *updates[i];
      const auto command = std::find_if(commands.begin(), commands.end(), [&](const Command& c) {
        return c.name == update.dst_refname;
      });
      if (command == commands.end() || !git_oid_equal(&command->new_id, &update.dst)) {
        git_error_set_str(
            GIT_ERROR_REFERENCE,
            fmt::format("{} moved while it was being pushed", update.dst_refname).c_str());
        return -1;
      }
    }
    return 0;
  };
  hooks.status = [&](const char* name, const char* status) {
    reported[text::decode_lossy(name != nullptr ? name : "")] =
        status == nullptr ? std::nullopt : std::optional(text::decode_lossy(status));
  };
  // The hooks refer to this call's locals: gone from the session when it returns.
  struct HooksInstalled {
    RemoteSession& session;
    ~HooksInstalled() { session.set_push_hooks({}); }
  } installed{connection.session()};
  connection.session().set_push_hooks(std::move(hooks));

  // The plus: libgit2 would otherwise refuse a non-fast-forward itself, and
  // a push with no lease checks nothing; the remote's own rules still hold.
  std::vector<std::string> refspecs;
  for (const Command& command : commands)
    refspecs.push_back(fmt::format("+{}:{}", command.source, command.name));
  std::vector<char*> pointers;
  for (std::string& refspec : refspecs)
    pointers.push_back(refspec.data());
  const git_strarray specs = {pointers.data(), pointers.size()};

  git_push_options options = GIT_PUSH_OPTIONS_INIT;
  options.callbacks = connection.callbacks();
  // As many threads as there are cores search for deltas.
  options.pb_parallelism = 0;
  if (const int rc = git_remote_upload(&remote, &specs, &options); rc < 0)
    throw upload_error(connection, rc);

  std::vector<PushOutcome> outcomes;
  for (const Command& command : commands) {
    const auto status = reported.find(command.name);
    if (status == reported.end())
      outcomes.push_back({command.name, Rejected{"no status reported"}});
    else if (status->second)
      outcomes.push_back({command.name, Rejected{*status->second}});
    else
      outcomes.push_back({command.name, Updated{}});
  }
  return outcomes;
}

} // namespace

std::vector<PushOutcome> push_branch(git_repository& repo, std::string_view remote,
                                     const std::vector<PushUpdate>& updates) {
  if (normalize_remote_url(remote))
    throw Error(fmt::format("{} is a local path — publish to it (`work::publish`), not push",
                            remote_for_display(remote)));
  if (const std::optional<std::string> fault = url_fault(remote))
    throw Error(fmt::format("`{}` is not a git URL: {}", remote_for_display(remote), *fault));
  for (auto update = updates.begin(); update != updates.end(); ++update) {
    validate_ref_name(update->name);
    // The remote reports by name: two updates of one name could not be told apart.
    if (std::any_of(updates.begin(), update,
                    [&](const PushUpdate& u) { return u.name == update->name; }))
      throw Error(fmt::format("{} is named twice in one push", update->name));
  }

  // A remote that hangs up while the pack is still being written raises
  // SIGPIPE in this thread; it must end the push, not the process.
  const signals::SigpipeBlocked sigpipe;
  git_remote* raw = nullptr;
  check(git_remote_create_anonymous(&raw, &repo, std::string(remote).c_str()));
  const Remote handle(raw);
  // The token goes by the remote as given, not where a rewriting rule sends
  // it.
  RemoteConnection connection = connect_for_push(*handle, remote);
  const std::map<std::string, git_oid> advertised = advertised_refs(*handle);

  // Settled before anything is sent: libgit2 would send a command even for
  // a reference that is already at its new value.
  std::vector<PushOutcome> outcomes;
  std::vector<Command> commands;
  PushSources sources(repo);
  for (const PushUpdate& update : updates) {
    const auto found = advertised.find(update.name);
    const std::optional<git_oid> now =
        found == advertised.end() ? std::nullopt : std::optional(found->second);
    if (!lease_holds(update.lease, now)) {
      outcomes.push_back({update.name, StaleLease{now}});
    } else if (now && git_oid_equal(&*now, &update.new_id)) {
      outcomes.push_back({update.name, RemoteUpToDate{}});
    } else {
      commands.push_back(
          {update.name, update.new_id, sources.source_for(update.name, update.new_id)});
    }
  }
  if (commands.empty()) return outcomes;
  std::vector<PushOutcome> sent = upload(*handle, connection, commands);
  outcomes.insert(outcomes.end(), std::make_move_iterator(sent.begin()),
                  std::make_move_iterator(sent.end()));
  return outcomes;
}

std::string push_url(git_repository& repo, std::string_view remote) {
  git_remote* raw = nullptr;
  check(git_remote_create_anonymous(&raw, &repo, std::string(remote).c_str()));
  const Remote handle(raw);
  const char* url = git_remote_pushurl(handle.get());
  if (url == nullptr) url = git_remote_url(handle.get());
  return url != nullptr ? std::string(url) : std::string(remote);
}

std::string push_outcome_line(const std::vector<PushOutcome>& outcomes) {
  std::string line;
  for (const PushOutcome& outcome : outcomes) {
    if (!line.empty()) line += "; ";
    line += std::visit(
        Overloaded{
            [&](const Updated&) { return fmt::format("{}: updated", outcome.name); },
            [&](const RemoteUpToDate&) { return fmt::format("{}: up to date", outcome.name); },
            [&](const Rejected& r) {
              return fmt::format("{}: rejected ({})", outcome.name, r.reason);
            },
            [&](const StaleLease& s) {
              return fmt::format("{}: stale lease (remote now {})", outcome.name,
                                 s.remote_now ? oid_hex(*s.remote_now) : "absent");
            },
        },
        outcome.result);
  }
  return line;
}

bool push_refused(const std::vector<PushOutcome>& outcomes) {
  return std::any_of(outcomes.begin(), outcomes.end(), [](const PushOutcome& outcome) {
    return std::holds_alternative<Rejected>(outcome.result) ||
           std::holds_alternative<StaleLease>(outcome.result);
  });
}

} // namespace ovrin::git
