#include "git/pre_receive_hook.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "git/refs.hpp"
#include "git/repository.hpp"

#include <cerrno>
#include <fmt/format.h>
#include <sys/stat.h>

namespace ovrin::git {

namespace {

// 50 MiB: far above any source change, far below a committed build artefact.
constexpr unsigned long long max_new_object_bytes = 52428800;

// Where a directory really is: symbolic links resolved as far as the path
// exists, the rest normalised lexically.
fs::path real_location(const fs::path& dir) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(dir, ec);
  return ec ? dir.lexically_normal() : real;
}

// Whether `dir` really lies inside `root` (or is it), compared component by
// component. Where the file will land is what matters: `<git dir>/../shared`
// and a `hooks` that is a symbolic link to a shared directory are outside.
bool is_inside(const fs::path& dir, const fs::path& root) {
  const fs::path a = real_location(dir);
  const fs::path b = real_location(root);
  auto it = a.begin();
  for (const fs::path& part : b) {
    // A trailing separator leaves an empty last component; it names nothing.
    if (part.empty()) continue;
    while (it != a.end() && it->empty())
      ++it;
    if (it == a.end() || *it != part) return false;
    ++it;
  }
  return true;
}

// The hook's current text: nullopt when there is no hook; an Error when one
// is there but cannot be read as text.
std::optional<std::string> existing_hook(const fs::path& hook) {
  try {
    return files::read_text_file(hook);
  } catch (const Error& e) {
    if (e.os_code() == ENOENT) return std::nullopt;
    throw;
  }
}

} // namespace

std::string pre_receive_hook_text(std::string_view branch) {
  // The script is a contract with more than git: the doctor looks for the
  // "B=" line, and the marker on the second line is how a later version knows
  // the file is its own to replace. Change it only together with the marker.
  return fmt::format(
      "#!/bin/sh\n"
      "{marker}\n"
      "# Installed by `ovrin`. Refuses updates to the default branch — a run pushes a\n"
      "# topic branch for review, never {branch}.\n"
      "B={quoted}\n"
      "# A run used to push into a throwaway bare origin you could delete. It now pushes\n"
      "# into your working repository, where objects stay for good and ride into every\n"
      "# backup — so a branch that accidentally carries a build artefact is refused here\n"
      "# rather than discovered later.\n"
      "MAX={max}\n"
      "status=0\n"
      "while read -r old new ref; do\n"
      "\tif [ \"$ref\" = \"refs/heads/$B\" ]; then\n"
      "\t\techo \"remote: refusing to update $ref — review the ovrin's branch and merge it "
      "yourself.\" >&2\n"
      "\t\tstatus=1\n"
      "\t\tcontinue\n"
      "\tfi\n"
      "\tcase \"$new\" in *[!0]*) ;; *) continue ;; esac\n"
      "\tsize=$(git rev-list --objects --disk-usage \"$new\" --not --all 2>/dev/null || echo "
      "0)\n"
      "\tcase \"$size\" in \"\"|*[!0-9]*) size=0 ;; esac\n"
      "\tif [ \"$size\" -gt \"$MAX\" ]; then\n"
      "\t\techo \"remote: refusing $ref — it adds $size bytes of new objects (limit $MAX). "
      "Something large was committed by mistake.\" >&2\n"
      "\t\tstatus=1\n"
      "\tfi\n"
      "done\n"
      "exit $status\n",
      fmt::arg("marker", pre_receive_marker), fmt::arg("branch", branch),
      fmt::arg("quoted", text::shell_quote_always(branch)), fmt::arg("max", max_new_object_bytes));
}

bool is_own_pre_receive_hook(std::string_view text) {
  return text.find(pre_receive_marker) != std::string_view::npos ||
         text.find(legacy_pre_receive_marker) != std::string_view::npos;
}

std::optional<OwnHook> find_own_pre_receive_hook(fs::path path) {
  try {
    const Repository repo = run_git_operation([&] { return open_repository(path); });
    const fs::path hooks = hooks_dir(*repo);
    const fs::path file = hooks / "pre-receive";
    if (!is_own_pre_receive_hook(files::read_text_file(file))) return std::nullopt;
    // No git directory to compare with: treated as shared.
    const bool removable =
        run_git_operation_or(false, [&] { return is_inside(hooks, common_dir(*repo)); });
    return OwnHook{file, removable};
  } catch (const Error&) {
    return std::nullopt;
  }
}

const FileModes& system_file_modes() {
  static const FileModes modes{[](const fs::path& path, unsigned mode) {
                                 if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0)
                                   throw os_error(errno);
                               },
                               [](const fs::path& path) {
                                 struct stat st {};
                                 if (::stat(path.c_str(), &st) != 0) throw os_error(errno);
                                 return static_cast<unsigned>(st.st_mode & 07777);
                               }};
  return modes;
}

HookInstall install_pre_receive_hook(git_repository& repo, const fs::path& path,
                                     const std::string& branch, const FileModes& modes) {
  // The name is written into a shell script; whatever the caller checked, a
  // name that could not be a branch never gets there.
  require_valid_branch_name(branch);
  const fs::path hooks =
      with_context([&] { return fmt::format("asking git where hooks live in {}", path.string()); },
                   [&] { return hooks_dir(repo); });
  const fs::path git_dir = common_dir(repo);
  if (!is_inside(hooks, git_dir))
    return HookSkipped{
        fmt::format("core.hooksPath points at {}, outside {}", hooks.string(), git_dir.string()),
        fmt::format("that directory is shared with other repositories — `git -C {} config --local "
                    "core.hooksPath .git/hooks` to protect this one",
                    path.string())};
  with_context("creating the hooks dir", [&] { files::make_directories(hooks); });
  const fs::path hook = hooks / "pre-receive";
  bool foreign = false;
  try {
    const std::optional<std::string> current = existing_hook(hook);
    foreign = current && !is_own_pre_receive_hook(*current);
  } catch (const Error&) {
    foreign = true;
  }
  if (foreign)
    return HookSkipped{fmt::format("{} already has a pre-receive hook", path.string()),
                       "it was not written by `ovrin`, so it was left alone — move it aside to "
                       "protect the default branch"};
  // Written in place rather than renamed into place: a hook that is a
  // symbolic link keeps pointing where the person put it.
  with_context([&] { return fmt::format("writing {}", hook.string()); },
               [&] { files::write_file(hook, pre_receive_hook_text(branch)); });
  modes.set(hook, 0755);
  if ((modes.get(hook) & 0111) == 0)
    return HookSkipped{fmt::format("{} could not be made executable", hook.string()),
                       "the filesystem does not keep the exec bit, so the hook would never run"};
  return HookInstalled{};
}

HookInstall install_pre_receive_hook(fs::path path, std::string branch, const FileModes& modes) {
  require_valid_branch_name(branch);
  const Repository repo =
      with_context([&] { return fmt::format("asking git where hooks live in {}", path.string()); },
                   [&] { return run_git_operation([&] { return open_repository(path); }); });
  return install_pre_receive_hook(*repo, path, branch, modes);
}

} // namespace ovrin::git
