/*
 * Gathers the paths a sandboxed run must not see, joining fixed lists with the registry's
 * checkouts and what the runner's home holds at the time of the call.
 */
#include "run/sandbox_places.hpp"

#include "workspace/workspace.hpp"

#include <system_error>

namespace ovrin::run {

namespace fs = std::filesystem;

namespace {

// `path` made absolute and normal, as the deny script compares paths.
std::string absolute_text(const fs::path& path) {
  return fs::absolute(path).lexically_normal().string();
}

} // namespace

std::vector<std::string> sandbox_hidden(const RunContext& context,
                                        const std::vector<std::string>& roots) {
  std::vector<std::string> hidden = roots;
  const fs::path home = fs::absolute(context.workspace->home);
  // Listed whether or not they exist yet.
  for (const char* name : {"operator.toml", "repos.toml", "tasks", "memory", "reports", "locks",
                           "hold.txt", "daemon-state.json", "daemon.lock", "backup.pass"})
    hidden.push_back(absolute_text(home / name));
  // Made absolute and normal like the entries it is compared with below, so a relative `run_dir`
  // still matches its own entry and stays visible.
  const fs::path own = fs::absolute(context.run_dir).lexically_normal();
  // With `ec`, a missing `runs` adds nothing instead of throwing.
  std::error_code ec;
  for (fs::directory_iterator it(home / "runs", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().lexically_normal() != own) hidden.push_back(absolute_text(it->path()));
  return hidden;
}

std::vector<fs::path> sandbox_protected_places(const RunContext& context) {
  std::vector<fs::path> places;
  for (const std::string_view denied : sandbox_denied_paths)
    places.push_back(fs::absolute(workspace::expand_home(denied)).lexically_normal());
  for (const std::string_view login : gate_denied_logins)
    places.push_back(fs::absolute(workspace::expand_home(login)).lexically_normal());
  // Repeats are kept: with the home at `~/.ovrin`, its `tasks` comes once from the fixed list and
  // once from here.
  for (const std::string& hidden :
       sandbox_hidden(context, workspace::registry_paths(context.workspace->registry)))
    places.emplace_back(hidden);
  return places;
}

} // namespace ovrin::run
