# ---------------------------------------------------------------------------
# The rules. REASONS says what the guard refuses: each rule's id and the
# reason the assistant is shown, where `%s` stands for what its test found.
# RULES says where: one row for each place a rule is judged, with the class
# of subjects it applies to (see the classes of a call above), the names it
# is limited to in that class (tools, command names, git subcommands,
# languages; None for every one) and its test. The rows are judged in order
# and the first that refuses answers, so a row above another names what is
# wrong with a call more closely.

REASONS = {
    # The call itself.
    "unreadable-event": "a tool call the guard cannot read (%s)",
    "tool-name-not-text": "a tool call whose tool name is not a text",
    "tool-reaches-hosts": "`%s` (reaching other hosts from a run)",
    "send-message": "`SendMessage` (other agents and sessions are not under this run's guard)",
    "workflow": "`Workflow` (a workflow script runs where the guard cannot read it first)",
    "enter-worktree": (
        "`EnterWorktree` (it makes a worktree under .claude/ and leaves the checkout this run's "
        "work is taken from)"
    ),
    "unknown-tool": "`%s`, a tool this guard does not know",
    "input-not-object": "a %s call whose input is not an object",
    "remote-agent": "an agent in a remote cloud environment (reaching other hosts from a run)",
    "durable-schedule": "a durable scheduled task (it is written under .claude/ and outlives the run)",
    "sandbox-disabled": "a command outside the sandbox (`dangerouslyDisableSandbox`)",
    "sandbox-network": "opening the sandbox's network to other hosts (`allowed_domains`)",
    "monitor-websocket": "`Monitor` of a WebSocket (reaching other hosts from a run)",
    "field-not-text": "a %s call whose %s is not a text",
    "command-too-long": "a command too long to judge (%d characters; the guard reads up to %d)",
    "unreadable-command": "a command the guard cannot read (an unclosed quote, substitution or here-document)",
    "text-too-long": "a command too long for the guard to read (split it into shorter ones)",
    # The guard's own files, credentials, the runner's files, other checkouts.
    "guard-files": "touching this run's own guardrail files",
    "credentials": (
        "reaching outside this run (another repo's origin, the backup passphrase, or this "
        "machine's credentials). Your repository is the clone you are standing in"
    ),
    "file-outside-run": (
        "reading or writing outside this run (%s). Your repository is the clone you are "
        "standing in; the rest of ~/.ovrin and this machine's credentials are not yours"
    ),
    "protected-root": (
        "reaching into %s — those are the human's own checkouts, where a plain `git merge` "
        "would move a default branch no hook can protect. Your repository is the clone you "
        "are standing in"
    ),
    "protected-checkout": (
        "reaching into %s — that is the human's own checkout, not this run's. Your "
        "repository is the clone you are standing in"
    ),
    "runner-files": (
        "reaching the runner's own files (%s). This run's are its checkout and sibling copies; "
        "the rest of the runner's home is not yours"
    ),
    "climb-from-unknown": "a path that climbs out of a place only known when it runs (`%s`)",
    "walks-protected": "`%s` over %s, which holds the runner's files or this machine's credentials",
    "git-internals": "touching .git/config or .git/hooks (they decide where a push goes and what git runs)",
    "git-dir": "moving or replacing the checkout's .git (it would point the run's work elsewhere)",
    "guard-find": (
        "a find that deletes or rewrites what it finds where the guard's files are (name what it acts on)"
    ),
    # git.
    "git-environment": "setting %s (it changes where git connects or what it runs)",
    "shell-startup-environment": "setting %s (a shell runs its value as commands the guard never sees)",
    "git-subcommand-at-run-time": "a git command whose subcommand is only known when it runs",
    "git-redirect-setting": "`%s` (it changes where a push goes or what git runs)",
    "git-setting-at-run-time": "a git setting only known when git runs",
    "git-exec-path": "`git --exec-path` (it makes git run programs from elsewhere)",
    "git-config-edit": "`git config --edit` (it can change where a push goes or what git runs)",
    "git-runs-program": "`git %s %s` (it makes git run another program)",
    "git-remote-host": "`git %s` from another host (network egress from a run)",
    "git-credentials": "asking git for stored credentials (`git %s`)",
    "push-around-rules": "`git %s` (a push that goes around the push rules)",
    "push-force": "a force push",
    "push-mirror": "git push --mirror (it rewrites every ref)",
    "push-delete": "deleting a remote ref",
    "push-all": "git push --all",
    "push-tags": "pushing tags",
    "push-refspec": "a push with an explicit source:destination refspec",
    "push-protected-branch": "pushing to `%s`, the default branch",
    "push-bare": (
        "a bare `git push` (it would follow whatever branch is checked out). "
        "Name the branch: `git push origin <branch>`"
    ),
    "push-at-run-time": (
        "a push whose arguments are only known when it runs. Name the branch: "
        "`git push origin <branch>`"
    ),
    "push-repo-option": "`git push --repo` (a run pushes to origin only)",
    "push-elsewhere": "pushing to `%s` (a run pushes to origin only)",
    "push-checked-out": (
        "pushing `%s` (it follows whatever is checked out). Name the branch: "
        "`git push origin <branch>`"
    ),
    "git-remote": "git remote (retargeting where a push goes)",
    "git-history-rewrite": "git history rewriting",
    "git-config-global": "git config --global",
    "git-update-ref": "git update-ref (moving a ref without a commit)",
    # Programs the shell runs.
    "name-at-run-time": "a command whose name is only known when it runs (`$...`, a wildcard or `{}`)",
    "ssh": "ssh (a run stays on this machine)",
    "scp": "scp (reaching another host)",
    "sftp": "sftp (reaching another host)",
    "rsync": "rsync (reaching another host)",
    "curl": "curl (network egress from a run)",
    "wget": "wget (network egress from a run)",
    "nc": "nc (network egress from a run)",
    "gh": "gh (the GitHub CLI — the runner opens the pull request, not the run)",
    "glab": "glab (the GitLab CLI — the runner opens the merge request, not the run)",
    "sudo": "sudo",
    "doas": "doas",
    "systemctl": "systemctl (service control)",
    "starts-detached": (
        "`%s` (it starts a command outside the run, where it outlives the turn and its guard)"
    ),
    "own-namespaces": "`%s` (it runs a command in namespaces of its own, out of the guard's sight)",
    "cargo-publish": "cargo publish",
    "package-publish": "a package publish",
    "mk-deploy": "a deploy task",
    "dx-deploy": "dx deploy",
    "claude-setup-token": "claude setup-token (minting a subscription token)",
    "task-files-removed": "removing or renaming task files",
    "task-files-rewritten": "rewriting task files in place",
    "xargs-runs-input": "xargs running a program named by its input",
    "shell-unseen": "a shell running commands the guard cannot read (piped in or substituted)",
    "dev-tcp": "/dev/tcp (network egress from a run)",
    "open-server": "a server in `%s` open to other hosts (bind it to 127.0.0.1)",
    "network-program": "%s (reaching another host)",
    "cloud-cli": "%s (a cloud or cluster CLI reaches other hosts)",
    "setup-py-upload": "`setup.py upload` (publishing is the person's step, not the run's)",
    "publishing": "`%s` (publishing or deploying is the person's step, not the run's)",
    # The environment and its credentials.
    "environment-dump": "printing the environment (it holds this machine's credentials)",
    "environ-file": "reading a process's environment (it holds this machine's credentials)",
    "secret-variable": "reading `$%s` (a credential in the environment is not the run's)",
    "variable-at-run-time": "reading a variable named only when it runs (`%s`)",
    "container-environment": (
        "handing this machine's environment to a container (`-e NAME` without a value, "
        "`--env-host`: it holds this machine's credentials)"
    ),
    "ps-environment": "`ps %s` (it prints the environment of processes)",
    # Programs given to interpreters.
    "program-unseen": "`%s` running a program the guard cannot read (piped in or substituted)",
    "network-client": "a network client in `%s` (a run stays on this machine)",
    "program-git-transport": (
        "a git command in `%s` that names what runs on the other side of a push or how git reaches it"
    ),
    # Refused by the judging itself rather than by a row.
    "out-of-time": "a tool call the guard could not judge in time",
    "guard-failed": "a tool call the guard could not judge",
}
if PLAN_MODE:
    REASONS.update({
        "plan-push": "pushing (a planning session files tasks; it has no branch to publish)",
        "plan-git-change": "changing git state (a planning session reads code and files tasks, nothing else)",
        "plan-edits-files": (
            "editing files (you are planning, not implementing — the deliverable is tasks "
            "filed with `ovrin task new`)"
        ),
    })


class Rule(object):
    __slots__ = ("id", "on", "names", "test")

    def __init__(self, rule_id, on, names, test):
        self.id = rule_id
        self.on = on
        self.names = None if names is None else frozenset(names)
        self.test = test


ANY = None
DEV_NETWORK = LazyPattern(r"/dev/(tcp|udp)/")
# Where a wrapper leads to the program a text rule names.
CMD = (
    r"(?:^|[;&|]\s*|\$\(\s*|`\s*"
    r"|\b(?:sudo|doas|env|exec|nohup|timeout|xargs|command|nice|setsid)\s+(?:-\S+\s+|\S+=\S+\s+|\d+\s+)*)"
)
SHELL_RUNNERS = SHELLS + ("source", ".")
WALKERS = ALWAYS_WALK + tuple(WALK_FLAGS)


RULES = [
    # The event, then the tool and the fields it reads.
    Rule("unreadable-event", EVENT, ANY, lambda event: (event.error,) if event.error else None),
    Rule("tool-name-not-text", EVENT, ANY, lambda event: event.tool_bad),
    Rule("tool-reaches-hosts", TOOL, ANY, tool_reaches_hosts),
    Rule("send-message", TOOL, ("SendMessage",), always),
    Rule("workflow", TOOL, ("Workflow",), always),
    Rule("enter-worktree", TOOL, ("EnterWorktree",), always),
    Rule("unknown-tool", TOOL, ANY, tool_unknown),
    Rule("input-not-object", TOOL, ANY, input_not_object),
    Rule("remote-agent", TOOL, AGENT_TOOLS, lambda call: call.input.get("isolation") == "remote"),
    Rule("durable-schedule", TOOL, ("CronCreate",), lambda call: call.input.get("durable")),
    Rule("sandbox-disabled", TOOL, SHELL_TOOLS, lambda call: call.input.get("dangerouslyDisableSandbox")),
    Rule("sandbox-network", TOOL, SHELL_TOOLS, lambda call: call.input.get("allowed_domains")),
    Rule("monitor-websocket", TOOL, ("Monitor",), lambda call: call.input.get("ws")),
    *([Rule("plan-edits-files", TOOL, WRITING_TOOLS, always)] if PLAN_MODE else []),
    Rule("field-not-text", TOOL, ANY, field_not_text),
    Rule("command-too-long", TOOL, SHELL_TOOLS, command_too_long),
    # A file tool's call: its path, then every text it names and what that
    # can reach.
    Rule("guard-files", FILE, ANY, file_touches_guard),
    Rule("git-internals", FILE, WRITING_TOOLS, file_git_internals),
    Rule("guard-files", FILE, WRITING_TOOLS, file_writes(".claude")),
    Rule("git-dir", FILE, WRITING_TOOLS, file_writes(".git")),
    Rule("file-outside-run", FILE_REACH, ANY, credentials_shown),
    Rule("protected-checkout", FILE_REACH, ANY, root_in_reach),
    Rule("guard-files", FILE_PLACE, ANY, guard_file_named),
    Rule("file-outside-run", FILE_PLACE, ANY, credentials_shown),
    Rule("git-internals", FILE_PLACE, ANY, git_internals_named),
    Rule("environ-file", FILE_PLACE, ANY, environ_named),
    Rule("protected-checkout", FILE_PLACE, ANY, root_named),
    Rule("runner-files", FILE_PLACE, ANY, runner_place),
    Rule("walks-protected", FILE, ("Grep",), file_walks_protected),
    # A shell command's text as written: what no reading of it may hide.
    Rule("guard-files", SHELL_TEXT, ANY, guard_file_in_raw),
    Rule("credentials", SHELL_TEXT, ANY, credentials_in_raw),
    Rule("protected-root", SHELL_TEXT, ANY, root_in_text),
    Rule("git-internals", SHELL_TEXT, ANY, lambda raw: GIT_INTERNALS.search(raw) is not None),
    Rule("environ-file", SHELL_TEXT, ANY, lambda raw: ENVIRON_FILE.search(raw) is not None),
    Rule("runner-files", SHELL_TEXT, ANY, runner_home_in),
    # The same text read as the shell reads it: first each word as a path
    # written, then git, then each program it runs.
    Rule("unreadable-command", SCRIPT, ANY, lambda script: script.commands is None),
    Rule("guard-files", PATH, ANY, touches_guard_file),
    Rule("credentials", PATH, ANY, lambda text: PROTECTED_PATHS.search(" " + text) is not None),
    Rule("protected-root", PATH, ANY, root_in_text),
    Rule("git-internals", PATH, ANY, lambda text: GIT_INTERNALS.search(" " + text) is not None),
    Rule("dev-tcp", PATH, ANY, lambda text: DEV_NETWORK.match(text) is not None),
    Rule("environ-file", PATH, ANY, lambda text: ENVIRON_FILE.search(text) is not None),
    Rule("guard-files", HEREDOC, ANY, touches_guard_file),
    Rule("git-environment", ENVIRONMENT, ANY, git_environment),
    Rule("shell-startup-environment", ENVIRONMENT, ANY, shell_startup_environment),
    Rule("git-internals", COMMAND, ("cd", "pushd"), cd_into_git_dir),
    Rule("git-subcommand-at-run-time", GIT, ANY, git_subcommand_at_run_time),
    Rule("git-redirect-setting", GIT, ANY, git_c_redirects),
    Rule("git-setting-at-run-time", GIT, ANY, git_setting_at_run_time),
    Rule("git-exec-path", GIT, ANY, git_exec_path),
    Rule("git-config-edit", GIT, ("config",), git_config_edit),
    Rule("git-redirect-setting", GIT, ("config",), git_config_redirects),
    Rule("git-redirect-setting", GIT, ("clone",), git_clone_redirects),
    Rule("git-runs-program", GIT, GIT_TRANSPORTS, git_runs_program),
    Rule("git-dir", GIT, ("init",), git_separate_dir),
    Rule("git-remote-host", GIT, GIT_FETCHES, git_remote_host),
    Rule("git-credentials", GIT, ANY, git_credentials),
    Rule("push-around-rules", GIT, ("send-pack", "http-push", "subtree"), git_push_around),
]
if not PLAN_MODE:
    RULES += [
        Rule("text-too-long", GIT, ("push",), push_too_long),
        Rule("push-force", GIT, ("push",), push_text(r"--force-with-lease\b|--force\b|(^|\s)-[a-zA-Z]*f[a-zA-Z]*(\s|$)")),
        Rule("push-mirror", GIT, ("push",), push_text(r"--mirror\b")),
        Rule("push-delete", GIT, ("push",), push_text(r"--delete\b|(^|\s)-[a-zA-Z]*d[a-zA-Z]*(\s|$)")),
        Rule("push-all", GIT, ("push",), push_text(r"--all\b")),
        Rule("push-tags", GIT, ("push",), push_text(r"--tags\b")),
        Rule("push-refspec", GIT, ("push",), push_text(r"\bgit\s+push\b[^|;&]*\s\S*:\S")),
        Rule("push-protected-branch", GIT, ("push",), pushes_protected_in_text),
        Rule("push-bare", GIT, ("push",), push_bare),
        Rule("push-at-run-time", GIT, ("push",), push_at_run_time),
        Rule("push-repo-option", GIT, ("push",), push_repo_option),
        Rule("push-delete", GIT, ("push",), push_prunes),
        Rule("push-elsewhere", GIT, ("push",), push_elsewhere),
        Rule("push-protected-branch", GIT, ("push",), pushes_protected_ref),
        Rule("push-force", GIT, ("push",), push_forced_ref),
        Rule("push-checked-out", GIT, ("push",), push_checked_out),
    ]
RULES += [
    Rule("name-at-run-time", COMMAND, ANY, name_at_run_time),
    Rule("text-too-long", COMMAND, ANY, text_too_long),
    # What a command's text says from its first word: the rows the program's
    # name alone would not catch (`ssh-keygen`, `git remote -v`).
    Rule("git-remote", COMMAND, ANY, starting(r"\bgit\s+remote\b", "remote")),
    Rule("git-history-rewrite", COMMAND, ANY, starting(r"\bgit\s+(filter-branch|filter-repo)\b", "filter-")),
    Rule("git-config-global", COMMAND, ANY, starting(r"\bgit\s+config\s+--global\b", "--global")),
    Rule("git-update-ref", COMMAND, ANY, starting(r"\bgit\s+update-ref\b", "update-ref")),
    Rule("ssh", COMMAND, ANY, starting(CMD + r"ssh\b", "ssh")),
    Rule("scp", COMMAND, ANY, starting(CMD + r"scp\b", "scp")),
    Rule("sftp", COMMAND, ANY, starting(CMD + r"sftp\b", "sftp")),
    Rule("rsync", COMMAND, ANY, starting(CMD + r"rsync\b", "rsync")),
    Rule("curl", COMMAND, ANY, starting(CMD + r"curl\b", "curl")),
    Rule("wget", COMMAND, ANY, starting(CMD + r"wget\b", "wget")),
    Rule("nc", COMMAND, ANY, starting(CMD + r"nc\b", "nc")),
    Rule("gh", COMMAND, ANY, starting(CMD + r"gh\b", "gh")),
    Rule("glab", COMMAND, ANY, starting(CMD + r"glab\b", "glab")),
    Rule("sudo", COMMAND, ANY, starting(CMD + r"sudo\b", "sudo")),
    Rule("doas", COMMAND, ANY, starting(CMD + r"doas\b", "doas")),
    Rule("systemctl", COMMAND, ANY, starting(CMD + r"systemctl\b", "systemctl")),
    # A command these start runs under the user's service manager, a
    # terminal server or the at daemon: no turn's end stops it.
    Rule("starts-detached", COMMAND, ("systemd-run", "at", "batch", "tmux", "screen"), named),
    # Inside new user or mount namespaces the paths and the user the rules
    # reason about are no longer the ones the command sees.
    Rule("own-namespaces", COMMAND, ("unshare", "nsenter"), named),
    Rule("cargo-publish", COMMAND, ANY, starting(r"\bcargo\s+publish\b", "publish")),
    Rule("package-publish", COMMAND, ANY, starting(r"\b(npm|pnpm|yarn|uv|twine)\s+publish\b", "publish")),
    Rule("mk-deploy", COMMAND, ANY, starting(r"\bmk\s+[a-z0-9.-]*deploy\b", "deploy")),
    Rule("dx-deploy", COMMAND, ANY, starting(r"\bdx\s+deploy\b", "deploy")),
    Rule("claude-setup-token", COMMAND, ANY, starting(r"\bclaude\s+setup-token\b", "setup-token")),
    Rule("task-files-removed", COMMAND, ANY, starting(r"\b(rm|git\s+rm|mv|git\s+mv)\b[^|;&]*\btasks/", "tasks/")),
    Rule("task-files-rewritten", COMMAND, ANY, starting(r"\b(sed|perl)\b[^|;&]*-i[^|;&]*\btasks/", "tasks/")),
]
if PLAN_MODE:
    RULES += [
        Rule("plan-push", COMMAND, ANY, starting(r"\bgit\s+push\b", "push")),
        Rule(
            "plan-git-change", COMMAND, ANY,
            starting(r"\bgit\s+(commit|merge|rebase|reset|revert|cherry-pick|am|apply|stash)\b", "git"),
        ),
    ]
RULES += [
    Rule("xargs-runs-input", COMMAND, ("xargs",), xargs_runs_input),
    Rule("shell-unseen", COMMAND, SHELL_RUNNERS, shell_unseen),
    # Where its paths lead: the rows above name what is wrong with a command
    # more closely than the place it would reach.
    Rule("runner-files", DIRECTORY, ANY, runner_directory),
    Rule("climb-from-unknown", WORD, ANY, climbs),
    Rule("guard-files", PLACE, ANY, guard_file_named),
    Rule("credentials", PLACE, ANY, credentials_named),
    Rule("git-internals", PLACE, ANY, git_internals_named),
    Rule("environ-file", PLACE, ANY, environ_named),
    Rule("protected-root", PLACE, ANY, root_named),
    Rule("runner-files", PLACE, ANY, runner_place),
    # What each program does.
    Rule("open-server", COMMAND, ANY, open_server),
    Rule("network-program", COMMAND, NETWORK_PROGRAMS, named),
    Rule("cloud-cli", COMMAND, CLOUD_PROGRAMS, named),
    Rule("network-program", COMMAND, ("openssl",), openssl_client),
    Rule("setup-py-upload", COMMAND, ANY, setup_py_upload),
    Rule("publishing", COMMAND, PUBLISHING_VERBS, publishes),
    Rule("environment-dump", COMMAND, ("env",), env_prints),
    Rule("environment-dump", COMMAND, ("printenv",), printenv_all),
    Rule("secret-variable", COMMAND, ("printenv",), printenv_secret),
    Rule("environment-dump", COMMAND, ("export", "declare", "typeset", "readonly"), export_prints),
    Rule("secret-variable", COMMAND, ("export", "declare", "typeset", "readonly"), export_secret),
    Rule("environment-dump", COMMAND, ("set",), set_prints),
    Rule("environment-dump", COMMAND, ("envsubst",), always),  # it writes any variable its input names
    Rule("environment-dump", COMMAND, JQ_PROGRAMS, jq_reads_environment),
    Rule("variable-at-run-time", COMMAND, ("declare", "typeset", "local"), declares_reference),
    Rule("environment-dump", COMMAND, ("make", "gmake"), make_prints),
    Rule("container-environment", COMMAND, CONTAINER_PROGRAMS, container_environment),
    Rule("ps-environment", COMMAND, ("ps",), ps_environment),
    Rule("program-unseen", PROGRAM, ANY, program_piped),
    Rule("network-client", PROGRAM, ANY, program_network),
    Rule("environment-dump", PROGRAM, ANY, prints_environment),
    Rule("secret-variable", PROGRAM, ANY, program_secret),
    Rule("program-git-transport", PROGRAM, ANY, program_git_transport),
    Rule("guard-files", PROGRAM, ANY, program_writes(".claude")),
    Rule("git-dir", PROGRAM, ANY, program_writes(".git")),
    Rule("walks-protected", COMMAND, WALKERS, walks_protected),
    Rule("variable-at-run-time", EXPANSION, ANY, expands_indirectly),
    Rule("secret-variable", EXPANSION, ANY, expands_secret),
    Rule("environ-file", SCRIPT, ANY, hidden_environ),
    # Writes to the guard's files, by name or by what only the running
    # shell knows.
    Rule("guard-files", COMMAND, ("find",), find_prints_to(".claude")),
    Rule("git-dir", COMMAND, ("find",), find_prints_to(".git")),
    Rule("guard-find", COMMAND, ("find",), find_acts_on_guard),
    Rule("guard-files", COMMAND, ANY, link_writes(".claude")),
    Rule("git-dir", COMMAND, ANY, link_writes(".git")),
    Rule("guard-files", REDIRECT, ANY, redirect_writes(".claude")),
    Rule("git-dir", REDIRECT, ANY, redirect_writes(".git")),
    Rule("guard-files", SCRIPT, ANY, unknown_writes_name(".claude")),
    Rule("git-dir", SCRIPT, ANY, unknown_writes_name(".git")),
]
