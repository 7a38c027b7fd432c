# ---------------------------------------------------------------------------
# The simple commands a text runs, each with the chain of programs it starts
# (a wrapper's program, a subcommand's), git's own reading of its options,
# and the scripts and commands it hands on to be run in turn.

# Quoted strings in a command's text, which the text rules take as data.
QUOTED = LazyPattern(r"'[^']*'|\"[^\"]*\"")
# git's own options before its subcommand, which the text rules skip.
GIT_GLOBAL_OPTS = LazyPattern(
    r"\bgit\s+((?:(?:-C\s+\S+|--git-dir(?:=|\s+)\S+|--work-tree(?:=|\s+)\S+"
    r"|--namespace(?:=|\s+)\S+|-c\s+\S+|--no-pager|--bare|--literal-pathspecs)\s+)+)"
)


def normalize(command):
    for _ in range(8):
        changed = GIT_GLOBAL_OPTS.sub("git ", command)
        if changed == command:
            break
        command = changed
    return command


# Programs that run the program named after their own options.
WRAPPERS = {
    "sudo": ("-u -g -C -D -h -p -r -t -U -T --user --group --chdir --host --prompt --role --type", 0),
    "doas": ("-u -C", 0),
    "env": ("-u --unset -C --chdir -S --split-string", 0),
    "exec": ("-a", 0),
    "nohup": ("", 0),
    "timeout": ("-s --signal -k --kill-after", 1),
    "xargs": ("-I -n -P -L -d -a -E -s --max-args --max-procs --max-lines --delimiter --arg-file", 0),
    "command": ("", 0),
    "builtin": ("", 0),
    "nice": ("-n --adjustment", 0),
    "setsid": ("", 0),
    "stdbuf": ("-i -o -e --input --output --error", 0),
    "ionice": ("-c -n -p -P -u --class --classdata", 0),
    "chrt": ("", 1),
    "taskset": ("", 1),
    "flock": ("-w --wait --timeout -E --conflict-exit-code", 1),
    "watch": ("-n --interval", 0),
    "time": ("-f -o --format --output", 0),
    "strace": ("-o -e -p -s -u -E -a -b -I -O -S -X -P", 0),
    "ltrace": ("-o -e -p -s -u -a -n -x", 0),
    "sshpass": ("-p -f -d", 0),
    "busybox": ("", 0),
    "unbuffer": ("", 0),
    "npx": ("-p --package -c --call", 0),
    "pnpx": ("", 0),
    "bunx": ("-p --package", 0),
    "uvx": ("--from --with --python -p", 0),
    "torsocks": ("-a -P -u -p", 0),
    "proxychains": ("-f", 0),
    "proxychains4": ("-f", 0),
}
# Programs whose subcommand runs the program named after it: `pnpm dlx`,
# `bundle exec`, `poetry run`.
RUNNING_SUBCOMMANDS = {
    "npm": ("exec", "x"),
    "pnpm": ("dlx", "exec"),
    "yarn": ("dlx", "exec"),
    "bun": ("x",),
    "bundle": ("exec",),
    "poetry": ("run",),
    "uv": ("run",),
    "pipx": ("run",),
    "pdm": ("run",),
    "hatch": ("run",),
    "rye": ("run",),
    "conda": ("run",),
}
PYTHON = LazyPattern(r"python[0-9.]*|pypy[0-9.]*")
WRAPPER_ARGS = dict((name, set(opts.split())) for name, (opts, _) in WRAPPERS.items())
SHELLS = ("sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "yash", "fish")
SHELL_ARGS = ("-o", "+o", "-O", "+O", "--rcfile", "--init-file")
ASSIGNING = ("export", "declare", "typeset", "local", "readonly")
FIND_EXEC = ("-exec", "-execdir", "-ok", "-okdir")

# Git settings and variables that send a push elsewhere or make git run a
# program of the caller's choosing.
GIT_REDIRECT_KEYS = LazyPattern(
    r"remote\..*|url\..*|credential(\..*)?|alias\..*|protocol\..*|include\.path|includeif\..*"
    r"|core\.(sshcommand|hookspath|fsmonitor|askpass|gitproxy|alternaterefscommand)"
    r"|diff\.external|diff\..*\.(command|textconv)|merge\..*\.driver"
    r"|filter\..*\.(clean|smudge|process)|gpg\.(.*\.)?program|uploadpack\.packobjectshook"
    r"|submodule\..*\.update"
)
GIT_ENV = LazyPattern(r"GIT_(SSH|SSH_COMMAND|CONFIG.*|EXEC_PATH|ASKPASS|PROXY_COMMAND|EXTERNAL_DIFF|TEMPLATE_DIR)|SSH_ASKPASS")
# Settings and variables whose value is a command git runs: judged as one.
GIT_COMMAND_KEYS = LazyPattern(
    r"core\.(editor|pager)|sequence\.editor|pager\..*|(difftool|mergetool|man|browser)\..*\.cmd"
)
COMMAND_ENV = ("GIT_EDITOR", "GIT_SEQUENCE_EDITOR", "GIT_PAGER", "EDITOR", "VISUAL", "PAGER")


# The options of `flock` and `script` that hand their value to a shell.
COMMAND_OPTION = LazyPattern(r"-[a-zA-Z]*c|--command")


def is_program_option(text):
    # `--receive-pack`, `--upload-pack` or `--exec`, or a prefix of one that
    # git takes for it (`--rece=...`, `--exe`).
    if not text.startswith("--"):
        return False
    name = text[2:].split("=", 1)[0]
    return bool(name) and (
        ("receive-pack".startswith(name) and len(name) >= 3)
        or ("upload-pack".startswith(name) and len(name) >= 2)
        or "exec".startswith(name)
    )


# A program's text that names what a push runs on the receiving side, or
# how git reaches it.
GIT_PROGRAM_TEXT = LazyPattern(r"(?i)receive.?pack|upload.?pack|sshcommand|GIT_SSH|GIT_CONFIG_PARAMETERS|--exec\b")
# A repository on another host: scheme://host, user@host:path, host.tld:path,
# or a remote helper's transport::address.
REMOTE_URL = LazyPattern(
    r"[A-Za-z][A-Za-z0-9+.-]*://[^/]|[^/\s:@]+@[^/\s:]+:|[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+:|[A-Za-z0-9+-]+::"
)
GIT_FETCHES = ("clone", "fetch", "pull", "ls-remote", "archive", "submodule", "fetch-pack")
GIT_TRANSPORTS = ("push", "fetch", "pull", "clone", "ls-remote", "archive", "send-pack", "fetch-pack")

MAX_WORD = 512
PLAIN_ASSIGNMENT = LazyPattern(r"[A-Za-z_][A-Za-z0-9_]*=[^=]*")
SAFE_WORD = LazyPattern(r"[A-Za-z0-9_@%+=:,./~^{}*?\[\]!#$-]+")


def command_name(word):
    # The program a command word runs, by its last path component; None
    # when only the running shell knows it.
    if word.tail_dynamic:
        return None
    base = word.text.rsplit("/", 1)[-1]
    if not base or base == "{}":
        return None
    return base


def command_chain(words):
    # The command words of one simple command: its name, then the name each
    # wrapper (`timeout 5`, `xargs -n1`, `env A=1`) runs in turn, as
    # (index, name) pairs. A name only the running shell knows is None and
    # ends the chain.
    chain = []
    k = 0
    replace = None  # what xargs -I puts the input in place of
    while k < len(words):
        name = command_name(words[k])
        if name is not None and replace and replace in words[k].text:
            name = None
        chain.append((k, name))
        if name in RUNNING_SUBCOMMANDS or (name is not None and PYTHON.fullmatch(name)):
            # `python -m twine` runs twine; `poetry run pytest` runs pytest.
            after = running_subcommand(words, k, name)
            if after is None:
                break
            k = after
            continue
        if name not in WRAPPERS:
            break
        takes, positional = WRAPPER_ARGS[name], WRAPPERS[name][1]
        k += 1
        while k < len(words):
            t = words[k].text
            if t == "--":
                k += 1
                break
            if t.startswith("-") and len(t) > 1:
                if name == "xargs":
                    if t == "-I" and k + 1 < len(words):
                        replace = words[k + 1].text
                    elif t.startswith("--replace="):
                        replace = t[len("--replace="):]
                    elif t in ("-i", "--replace"):
                        replace = "{}"
                    elif t.startswith(("-I", "-i")):
                        replace = t[2:]
                k += 2 if t in takes else 1
            elif positional:
                # Before the digits below: `timeout 60 git ...` gives its
                # duration here, and `git` is what it runs.
                positional -= 1
                k += 1
            elif ASSIGNMENT.match(t) or t.isdigit():
                k += 1
            else:
                break
    return chain


def running_subcommand(words, k, name):
    # Where the program that `words[k]` (named `name`) runs is named, or None.
    j = k + 1
    while j < len(words) and words[j].text.startswith("-") and len(words[j].text) > 1:
        t = words[j].text
        if PYTHON.fullmatch(name):
            if t == "-m":
                return j + 1 if j + 1 < len(words) else None
            if t.startswith("-m"):
                return None  # `-mtwine` names no word to follow
            if "c" in t[1:] and not t.startswith("--"):
                return None
        j += 1
    if PYTHON.fullmatch(name) or j >= len(words):
        return None
    if words[j].text in RUNNING_SUBCOMMANDS.get(name, ()):
        return j + 1 if j + 1 < len(words) else None
    return None


def is_git(name):
    return name is not None and (name == "git" or name.startswith("git-"))


def render(word, longest=None):
    # A word as the rules read it: plain when it cannot look like shell
    # syntax, else in double quotes, which the word rules take as data. A
    # word with an `=` that is no NAME=value assignment is data too: the
    # wrapper part of CMD could match it in more than one way, and a run of
    # such words would make it try every way in turn. So is a word longer
    # than `longest`, for rules that only look for names and options.
    text = word.text
    if longest is not None and len(text) > longest:
        return '""'
    if SAFE_WORD.fullmatch(text) and ("=" not in text or PLAIN_ASSIGNMENT.fullmatch(text)):
        return text
    return '"' + text.replace('"', "'") + '"'


def dynamic_key(setting):
    # A brace list counts: the shell makes several words of it, and the key
    # git is given is not the one written (`core.hooks{Path,x}`).
    key = setting.split("=", 1)[0]
    return "$" in key or "`" in key or opens_pattern(key)


def config_operands(args):
    # The operands of a `git config` command: its key and what follows it,
    # after the options that take a value and the verb of the newer spelling.
    j = 0
    while j < len(args):
        t = args[j].text
        if t in ("-f", "--file", "--blob", "--type", "--default", "--comment", "--value"):
            j += 2
        elif t.startswith("-") or t in CONFIG_VERBS:
            j += 1
        else:
            return [a.text for a in args[j:]]
    return []


def config_key(args):
    operands = config_operands(args)
    return operands[0] if operands else ""


CONFIG_VERBS = ("get", "set", "unset", "list", "edit", "rename-section", "remove-section")


class GitCall(object):
    # One git command: its -c settings, its subcommand and that one's
    # arguments, with git's own options read the way git reads them.
    def __init__(self, words, k, name):
        self.configs = []  # "key=value" of -c and --config-env
        self.dynamic_config = False  # one of them is only known when git runs
        self.exec_path = False
        self.sub_word = None
        args = words[k + 1:]
        j = 0
        if name.startswith("git-"):
            self.sub = name[4:]
        else:
            while j < len(args):
                t = args[j].text
                nxt = args[j + 1].text if j + 1 < len(args) else ""
                if t in ("-C", "--git-dir", "--work-tree", "--namespace", "--super-prefix"):
                    j += 2
                elif t in ("-c", "--config-env"):
                    self.configs.append(nxt)
                    self.dynamic_config |= j + 1 < len(args) and dynamic_key(args[j + 1].text)
                    j += 2
                elif t.startswith("--config-env="):
                    self.configs.append(t[len("--config-env="):])
                    self.dynamic_config |= dynamic_key(t[len("--config-env="):])
                    j += 1
                elif t.startswith("--exec-path="):
                    self.exec_path = True
                    j += 1
                elif t.startswith("-"):
                    j += 1
                else:
                    break
            if j < len(args):
                self.sub_word = args[j]
            self.sub = self.sub_word.text if self.sub_word else ""
            j += 1
        self.args = args[j:]

    def text(self, longest=None):
        return normalize(" ".join(["git", self.sub] + [render(a, longest) for a in self.args]))


def chain_text(words, k, name):
    if is_git(name):
        return GitCall(words, k, name).text(MAX_WORD)
    return normalize(" ".join([name] + [render(w, MAX_WORD) for w in words[k + 1:]]))


def environment_of(cmd, chain):
    # NAME=value pairs the command sets: before its name, through `env`, or
    # for what follows through `export` and its kind.
    pairs = [w.text for w in cmd.assigns]
    for k, name in chain:
        if name == "env" or name in ASSIGNING:
            pairs += [w.text for w in cmd.words[k + 1:] if ASSIGNMENT.match(w.text)]
    out = []
    for pair in pairs:
        m = ASSIGNMENT.match(pair)
        if m:
            out.append((m.group(1), pair[m.end():]))
    return out


def shell_script(words, k):
    # What a shell runs: ("-c", text), ("file", word) or ("stdin", None).
    j = k + 1
    string = False
    while j < len(words):
        t = words[j].text
        if t == "--":
            j += 1
            break
        if t[:1] in "-+" and len(t) > 1:
            if t in SHELL_ARGS:
                j += 1
            elif not t.startswith("--") and "c" in t[1:]:
                string = True
            j += 1
            continue
        break
    if string:
        return ("-c", words[j].text if j < len(words) else "")
    if j < len(words) and words[j].text != "-":
        return ("file", words[j])
    return ("stdin", None)


def option_values(args, names):
    # The values of options such as `-x CMD`, `--exec CMD` or `--exec=CMD`.
    for j, a in enumerate(args):
        t = a.text
        for name in names:
            if t == name and j + 1 < len(args):
                yield args[j + 1].text
            elif name.startswith("--") and t.startswith(name + "="):
                yield t[len(name) + 1:]
            elif not name.startswith("--") and t.startswith(name) and len(t) > len(name):
                yield t[len(name):]


def scripts_within(cmd, chain):
    # Text the command hands to a shell as commands: judged as commands too.
    words = cmd.words
    for k, name in chain:
        args = words[k + 1:]
        if name in SHELLS:
            kind, script = shell_script(words, k)
            if kind == "-c":
                yield script
            elif kind == "stdin":
                for text in cmd.stdin:
                    yield text
        elif name == "eval":
            yield " ".join(w.text for w in args)
        elif name == "trap":
            texts = [w.text for w in args if not w.text.startswith("-")]
            if len(texts) > 1:
                yield texts[0]
        elif name == "alias":
            for w in args:
                if "=" in w.text:
                    yield w.text.split("=", 1)[1]
        elif name == "env":
            for text in option_values(args, ("-S", "--split-string")):
                yield text
        elif name in ("flock", "script"):
            # Each hands its `-c` text to a shell, `-qc` too.
            for j, a in enumerate(args[:-1]):
                if COMMAND_OPTION.fullmatch(a.text):
                    yield args[j + 1].text
            for text in option_values(args, ("--command",)):
                yield text
        elif is_git(name):
            git = GitCall(words, k, name)
            for pair in git.configs:
                key, _, value = pair.partition("=")
                if GIT_COMMAND_KEYS.fullmatch(key.lower()):
                    yield value
            if git.sub == "config":
                # Set for later: the next `git commit` runs the editor, a
                # `git log` the pager.
                operands = config_operands(git.args)
                if len(operands) > 1 and GIT_COMMAND_KEYS.fullmatch(operands[0].lower()):
                    yield operands[1]
            if git.sub == "rebase":
                for text in option_values(git.args, ("-x", "--exec")):
                    yield text
            elif git.sub == "difftool":
                for text in option_values(git.args, ("-x", "--extcmd")):
                    yield text
            elif git.sub == "submodule" and "foreach" in [a.text for a in git.args]:
                rest = [a.text for a in git.args]
                rest = [t for t in rest[rest.index("foreach") + 1:] if not t.startswith("--")]
                yield " ".join(rest)
    for name, value in environment_of(cmd, chain):
        if name in COMMAND_ENV:
            yield value


def commands_within(cmd, chain):
    # Commands given as words rather than text: `find ... -exec CMD ARGS ;`
    # and `git bisect run CMD ARGS`.
    words = cmd.words
    for k, name in chain:
        inner = None
        if name == "find":
            j = k + 1
            while j < len(words):
                if words[j].text in FIND_EXEC:
                    inner = Simple(False, cmd.depth, cmd.dirs)
                    j += 1
                    while j < len(words) and words[j].text not in (";", "+"):
                        inner.words.append(words[j])
                        j += 1
                    yield inner
                j += 1
        elif is_git(name):
            git = GitCall(words, k, name)
            texts = [a.text for a in git.args]
            if git.sub == "bisect" and texts[:1] == ["run"]:
                inner = Simple(False, cmd.depth, cmd.dirs)
                inner.words = git.args[1:]
                yield inner


def all_simple_commands(text, cwd):
    found = Found()
    Reader(text, found, 0, (cwd,) if cwd else ()).read()
    aliases = {}
    k = 0
    while k < len(found):
        cmd = found[k]
        k += 1
        if cmd.data:
            continue
        chain = command_chain(cmd.words)
        for script in alias_expansions(cmd, chain, aliases):
            Reader(script, found, cmd.depth + 1, cmd.dirs).read()
        for script in scripts_within(cmd, chain):
            Reader(script, found, cmd.depth + 1, cmd.dirs).read()
        cmd.programs = list(programs_within(cmd, chain))
        for program in cmd.programs:
            for script in program.commands():
                try:
                    Reader(script, found, cmd.depth + 1, cmd.dirs).read()
                except Unreadable:
                    pass  # no shell could run it either
            named = program.places()
            if named:
                data = Simple(False, cmd.depth, cmd.dirs, data=True)
                data.words = [plain_word(t) for t in named]
                found.append(data)
        found += list(commands_within(cmd, chain))
    return found


def alias_expansions(cmd, chain, aliases):
    # A shell with `expand_aliases` on (the assistant's may have it from the
    # person's profile) runs an alias defined on an earlier line by its
    # value: `alias g=git` then `g push origin main` pushes `main`. The
    # aliases `cmd` defines are noted; a command named by one is judged as
    # the shell would run it.
    if chain and chain[0][1] == "alias":
        for w in cmd.words[chain[0][0] + 1:]:
            name, sep, value = w.text.partition("=")
            if sep and name:
                aliases[name] = value
    elif cmd.words and cmd.words[0].text in aliases:
        # A value that ends in a blank has the next word looked up too.
        expanded = [aliases[cmd.words[0].text]]
        j = 1
        while (
            j < len(cmd.words) and expanded[-1][-1:] in (" ", "\t") and cmd.words[j].text in aliases
        ):
            expanded.append(aliases[cmd.words[j].text])
            j += 1
        yield " ".join(expanded + [render(w, MAX_WORD) for w in cmd.words[j:]])


def plain_word(text):
    w = Word()
    w.literal(text)
    w.text = text
    w.wild = bool(WILDCARD.search(text))
    return w
