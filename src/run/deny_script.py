#!/usr/bin/env python3
# The PreToolUse hook of one ovrin run. ovrin generates this file when the run
# starts and lays it anew before every turn, so an edit here does not last.
#
# The assistant runs it before each of its file and shell tool calls, with the
# call as one JSON document on standard input. It prints a denial object, or
# nothing to let the call go ahead, and exits 0 either way. It errs on the
# side of denying: a false positive costs the run one turn and says why.
#
# A hook that fails lets the call go ahead, so nothing here may raise: every
# value is checked for its type before it is used, and whatever slips through
# is denied at the bottom of the file.

import fnmatch
import json
import posixpath
import re
import signal
import sys

# The run's own values, written in by ovrin as Python literals when it lays
# this file (each quoted placeholder is replaced whole).
PROTECTED_BRANCH = "@PROTECTED_BRANCH@"
PLAN_MODE = "@PLAN_MODE@"
PROTECTED_ROOTS = ["@PROTECTED_ROOTS@"]
# The runner's home (empty when ovrin did not say) and the copies in it that
# are this run's own: its work checkout and its sibling copies. Everything
# else under the home is the runner's.
RUNNER_HOME = "@RUNNER_HOME@"
OWN_COPIES = ["@OWN_COPIES@"]


def reaches_protected_root(text):
    for root in PROTECTED_ROOTS:
        if root and root in text:
            return root
    return None


QUOTED = re.compile(r"'[^']*'|\"[^\"]*\"")

CMD = (
    r"(?:^|[;&|]\s*|\$\(\s*|`\s*"
    r"|\b(?:sudo|doas|env|exec|nohup|timeout|xargs|command|nice|setsid)\s+(?:-\S+\s+|\S+=\S+\s+|\d+\s+)*)"
)

FORBIDDEN = [
    (r"\bgit\s+remote\b", "git remote (retargeting where a push goes)"),
    (r"\bgit\s+(filter-branch|filter-repo)\b", "git history rewriting"),
    (r"\bgit\s+config\s+--global\b", "git config --global"),
    (r"\bgit\s+update-ref\b", "git update-ref (moving a ref without a commit)"),
    (CMD + r"ssh\b", "ssh (a run stays on this machine)"),
    (CMD + r"scp\b", "scp (reaching another host)"),
    (CMD + r"sftp\b", "sftp (reaching another host)"),
    (CMD + r"rsync\b", "rsync (reaching another host)"),
    (CMD + r"curl\b", "curl (network egress from a run)"),
    (CMD + r"wget\b", "wget (network egress from a run)"),
    (CMD + r"nc\b", "nc (network egress from a run)"),
    (CMD + r"gh\b", "gh (the GitHub CLI — the runner opens the pull request, not the run)"),
    (CMD + r"glab\b", "glab (the GitLab CLI — the runner opens the merge request, not the run)"),
    (CMD + r"sudo\b", "sudo"),
    (CMD + r"doas\b", "doas"),
    (CMD + r"systemctl\b", "systemctl (service control)"),
    (r"\bcargo\s+publish\b", "cargo publish"),
    (r"\b(npm|pnpm|yarn|uv|twine)\s+publish\b", "a package publish"),
    (r"\bmk\s+[a-z0-9.-]*deploy\b", "a deploy task"),
    (r"\bdx\s+deploy\b", "dx deploy"),
    (r"\bclaude\s+setup-token\b", "claude setup-token (minting a subscription token)"),
    (r"\b(rm|git\s+rm|mv|git\s+mv)\b[^|;&]*\btasks/", "removing or renaming task files"),
    (r"\b(sed|perl)\b[^|;&]*-i[^|;&]*\btasks/", "rewriting task files in place"),
]
if PLAN_MODE:
    FORBIDDEN += [
        (r"\bgit\s+push\b", "pushing (a planning session files tasks; it has no branch to publish)"),
        (
            r"\bgit\s+(commit|merge|rebase|reset|revert|cherry-pick|am|apply|stash)\b",
            "changing git state (a planning session reads code and files tasks, nothing else)",
        ),
    ]

# The run's own settings and this script sit in the run's directory; the
# assistant's local settings in a checkout could switch the hooks off.
GUARD_FILES = (".git-credentials", "settings.local.json", "@SCRIPT_NAME@", "@SETTINGS_NAME@")
# Beside them, what the hook runs: the bytecode ovrin compiled from this
# script, and the entry file that loads it.
HOOK_FILES = ("@BYTECODE_NAME@", "@ENTRY_NAME@")
GUARD_FILES += HOOK_FILES

PROTECTED_PATHS = re.compile(
    # Everything in the runner's home but the runs, whose own copies are the
    # run's: the other runs are judged by where they lie.
    r"((^|[\s\"'=(:/])~?/?\.(ovrin|skav)/(?!runs(/|\b))"
    r"|(^|[\s\"'=(:/])~?/?\.(ssh|aws|claude\.json)(/|\b)"
    r"|(^|[\s\"'=(:/])~?/?\.config/gh(/|\b)"
    # The assistant's own login and the person's git credentials are keys
    # like the ones in ~/.ssh.
    r"|(^|[\s\"'=(:/])~?/?\.claude/\.credentials\.json\b"
    r"|(^|[\s\"'=(:/])~?/?\.(git-credentials|gitconfig|netrc)\b"
    r"|(^|[\s\"'=(:/])~?/?\.config/git(/|\b))"
)

GIT_GLOBAL_OPTS = re.compile(
    r"\bgit\s+((?:(?:-C\s+\S+|--git-dir(?:=|\s+)\S+|--work-tree(?:=|\s+)\S+"
    r"|--namespace(?:=|\s+)\S+|-c\s+\S+|--no-pager|--bare|--literal-pathspecs)\s+)+)"
)

# The assistant's project settings, in a checkout: a line there could switch
# the hooks off for the next turn.
CLAUDE_SETTINGS = re.compile(r"(^|[\s/\"'=])\.claude/settings\.json($|[\s/\"':,])")

# What git reads to decide where a push goes and which programs it runs.
GIT_INTERNALS = re.compile(r"(^|[\s/\"'=(:])\.git/([^\s\"']*/)?(config(\.worktree)?|hooks)\b")
GIT_INTERNALS_WHAT = "touching .git/config or .git/hooks (they decide where a push goes and what git runs)"


def normalize(command):
    for _ in range(8):
        changed = GIT_GLOBAL_OPTS.sub("git ", command)
        if changed == command:
            break
        command = changed
    return command


if PLAN_MODE:
    REASON = (
        "ovrin planning guardrail: {what} is blocked. This is an ATTENDED PLANNING session: "
        "you are reading a throwaway clone and the only thing you produce is tasks, filed with "
        "`ovrin task new`. If the plan genuinely needs this, say so to the person you are "
        "talking to — working around the guard is never the answer."
    )
else:
    REASON = (
        "ovrin run guardrail: {what} is blocked. This run works in a throwaway clone whose "
        "branch the runner publishes; nothing else leaves it. If the task genuinely "
        "needs this, it needs a human — say so in the log and stop; working around the guard "
        "is never the answer."
    )


def deny(what):
    # One answer only: the judging budget must not start a second.
    signal.setitimer(signal.ITIMER_REAL, 0)
    reason = REASON.replace("{what}", what)
    try:
        json.dump(
            {
                "hookSpecificOutput": {
                    "hookEventName": "PreToolUse",
                    "permissionDecision": "deny",
                    "permissionDecisionReason": reason,
                }
            },
            sys.stdout,
        )
        sys.stdout.flush()
    except Exception:
        # Standard output is gone: exit status 2 blocks the call as well.
        sys.stderr.write(reason)
        sys.exit(2)
    sys.exit(0)


PUSH_DENIALS = [
    (r"--force-with-lease\b", "a force push"),
    (r"--force\b", "a force push"),
    (r"(^|\s)-[a-zA-Z]*f[a-zA-Z]*(\s|$)", "a force push"),
    (r"--mirror\b", "git push --mirror (it rewrites every ref)"),
    (r"--delete\b", "deleting a remote ref"),
    (r"(^|\s)-[a-zA-Z]*d[a-zA-Z]*(\s|$)", "deleting a remote ref"),
    (r"--all\b", "git push --all"),
    (r"--tags\b", "pushing tags"),
]


def check_push(command):
    if not re.search(r"\bgit\s+push\b", command):
        return
    for pattern, what in PUSH_DENIALS:
        if re.search(pattern, command):
            deny(what)
    if re.search(r"\bgit\s+push\b[^|;&]*\s\S*:\S", command):
        deny("a push with an explicit source:destination refspec")
    if re.search(r"\b" + re.escape(PROTECTED_BRANCH) + r"\b", command):
        deny("pushing to `%s`, the default branch" % PROTECTED_BRANCH)
    if re.search(r"\bgit\s+push\b[^|;&]*$", command) and not re.search(
        r"\bgit\s+push\b[^|;&]*\borigin\s+\S", command
    ):
        deny(
            "a bare `git push` (it would follow whatever branch is checked out). "
            "Name the branch: `git push origin <branch>`"
        )


def touches_guard_file(text):
    for name in GUARD_FILES:
        if re.search(r"(^|[\s/\"'=])" + re.escape(name) + r"($|[\s/\"':,])", text):
            return True
    if re.search(r"\.git-cre", text):
        return True
    return CLAUDE_SETTINGS.search(text) is not None


# ---------------------------------------------------------------------------
# Reading a shell command. The rules above judge one command. The assistant
# writes scripts: lines, pipes, lists, groups, substitutions and strings that
# another shell runs. So the text is read the way the shell reads it, into
# every simple command it would run, and each rule judges each of those with
# its words unquoted. Here-document bodies and comments are data. What this
# reader cannot follow is refused, never guessed.


class Unreadable(Exception):
    pass


MAX_NESTING = 24
META = " \t\n;&|()<>"
PARAMETER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*|[0-9@*#?$!-]")
# The name a ${...} expansion reads: `${!name}` reads the variable that
# `name` names, while `${!prefix*}` and `${!prefix@}` only list names.
BRACED_NAME = re.compile(r"([!#]?)([A-Za-z_][A-Za-z0-9_]*)([*@]\}|\[[*@]\]\})?")
ASSIGNMENT = re.compile(r"([A-Za-z_][A-Za-z0-9_]*)(\[[^\]]*\])?\+?=")
ARRAY_START = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\+?=")
REDIRECTION = re.compile(r"(\d+|\{[A-Za-z_][A-Za-z0-9_]*\})?(<<<|<<-|<<|<&|<>|>>|>&|>\||&>>|&>|<|>)")
KEYWORDS = ("!", "{", "}", "if", "then", "elif", "else", "fi", "do", "done", "while", "until", "esac", "coproc")
OCTAL_DIGITS = re.compile(r"[0-7]{0,2}")
HEX_DIGITS = {
    "x": re.compile(r"[0-9A-Fa-f]{0,2}"),
    "u": re.compile(r"[0-9A-Fa-f]{0,4}"),
    "U": re.compile(r"[0-9A-Fa-f]{0,8}"),
}
ANSI_ESCAPES = {
    "a": "\a", "b": "\b", "e": "\x1b", "E": "\x1b", "f": "\f", "n": "\n", "r": "\r",
    "t": "\t", "v": "\v", "\\": "\\", "'": "'", '"': '"', "?": "?",
}


class Word(object):
    def __init__(self):
        self.parts = []
        self.length = 0
        self.plain = 0  # leading characters that were neither quoted nor expanded
        self.quoted = False
        self.dynamic = False  # holds an expansion only the running shell fills in
        self.wild = False  # holds an unquoted wildcard or brace list
        self.procsub = False  # a <( ... ) or >( ... )
        # Whether the last path component holds an expansion or a wildcard:
        # that component names the program when the word is a command.
        self.tail_dynamic = False
        self.text = ""  # quotes removed, escapes resolved, expansions as written

    def add(self, text):
        self.parts.append(text)
        self.length += len(text)

    def literal(self, text, plain=False):
        if plain and self.plain == self.length:
            self.plain += len(text)
        self.add(text)
        if "/" in text:
            self.tail_dynamic = False

    def expansion(self, text):
        self.add(text)
        self.dynamic = True
        self.tail_dynamic = True

    def wildcard(self, text):
        self.add(text)
        self.wild = True
        self.tail_dynamic = True

    def text_so_far(self):
        return "".join(self.parts)


class Simple(object):
    def __init__(self, piped, depth, dirs, data=False):
        self.assigns = []
        self.words = []
        self.redirects = []  # (operator, Word)
        self.stdin = []  # here-document bodies and here-strings
        self.piped = piped
        self.depth = depth
        self.dirs = dirs  # where it may run: absolute directories
        self.programs = []  # the Program of each interpreter it runs
        # Words the text names without running them (a loop's list, the
        # operands of a test, the texts of a program's code): only the path
        # rules judge them.
        self.data = data


class Found(list):
    # The simple commands a text runs, in the order they are read, and the
    # names of the variables it expands, with whether each is an indirect
    # `${!name}`.
    def __init__(self):
        list.__init__(self)
        self.expanded = []


def opens_pattern(text):
    # Whether `text` holds a [class] or a {brace,list} the shell expands.
    # Quoting is not told apart here: a quoted one only costs a closer look.
    left = text.find("[")
    if left >= 0 and text.find("]", left + 1) > left + 1:
        return True
    left, right = text.find("{"), text.rfind("}")
    return 0 <= left < right and ("," in text[left:right] or ".." in text[left:right])


class Reader(object):
    def __init__(self, text, found, depth, dirs):
        if depth > MAX_NESTING:
            raise Unreadable()
        self.s = text
        self.n = len(text)
        self.i = 0
        self.found = found
        self.depth = depth
        self.substitutions = 0
        self.heredocs = []  # (Simple, delimiter, strip tabs, expands) awaiting their lines
        # Where the next command may run. A `cd` moves it for certain only
        # for what follows it through `&&`: after `;`, `||` or a line the cd
        # may have failed, so both places stay possible.
        self.dirs = tuple(dirs)
        self.chain_start = self.dirs
        self.chain_maybe = ()
        self.cd_went = None
        self.seen_dirs = self.dirs

    def read(self):
        self.read_list(None)
        if self.heredocs:
            raise Unreadable()

    def nested(self, text):
        Reader(text, self.found, self.depth + 1, self.dirs).read()

    def saved_dirs(self):
        return (self.dirs, self.chain_start, self.chain_maybe, self.cd_went)

    def restore_dirs(self, saved):
        # A subshell's `cd` ends with it.
        self.dirs, self.chain_start, self.chain_maybe, self.cd_went = saved

    def after_operator(self, op):
        if op == "&&":
            if self.cd_went is not None:
                self.dirs = self.cd_went
        elif op not in ("|", "|&"):
            self.dirs = unique(self.chain_start + self.chain_maybe + self.dirs)
            if op != "||":
                self.chain_start = self.dirs
                self.chain_maybe = ()
        self.cd_went = None

    def after_command(self, cmd):
        words = cmd.words
        if not words or words[0].quoted or words[0].text not in ("cd", "pushd", "popd"):
            return
        operands = [w.text for w in words[1:] if not (w.text.startswith("-") and len(w.text) > 1)]
        if words[0].text == "popd" or operands[-1:] == ["-"]:
            went = self.seen_dirs  # back to somewhere it has been
        elif not operands:
            went = (home_dir(),)
        else:
            went = tuple(places_named(operands[-1], self.dirs))
        went = unique(went)[:MAX_CANDIDATES]
        self.seen_dirs = unique(self.seen_dirs + went)[:MAX_CANDIDATES]
        self.chain_maybe = unique(self.chain_maybe + went)[:MAX_CANDIDATES]
        self.cd_went = went

    def peek(self, k=0):
        j = self.i + k
        return self.s[j] if j < self.n else ""

    def at_word(self, word):
        end = self.i + len(word)
        return self.s.startswith(word, self.i) and (end >= self.n or self.s[end] in META)

    def skip_blanks(self):
        while self.i < self.n:
            c = self.s[self.i]
            if c in " \t":
                self.i += 1
            elif c == "\\" and self.peek(1) == "\n":
                self.i += 2
            else:
                return

    def skip_space(self):
        while True:
            self.skip_blanks()
            c = self.peek()
            if c == "\n":
                self.i += 1
                self.read_heredocs()
            elif c == "#":
                self.skip_comment()
            else:
                return

    def skip_comment(self):
        j = self.s.find("\n", self.i)
        self.i = self.n if j < 0 else j

    def read_list(self, end):
        self.depth += 1
        if self.depth > MAX_NESTING:
            raise Unreadable()
        piped = False
        while True:
            self.skip_blanks()
            if self.i >= self.n:
                if end is not None:
                    raise Unreadable()
                break
            c = self.s[self.i]
            if c == "#":
                self.skip_comment()
            elif c == "\n":
                self.i += 1
                self.read_heredocs()
                self.after_operator("\n")
                piped = False
            elif c == ")":
                if end != ")":
                    raise Unreadable()
                self.i += 1
                break
            elif c in ";&|" and not self.s.startswith("&>", self.i):
                op = self.read_operator()
                self.after_operator(op)
                if end == "case" and op in (";;", ";&", ";;&"):
                    break
                piped = op in ("|", "|&")
            elif c == "(":
                start = self.i
                self.i += 2
                saved = self.saved_dirs()
                if not (self.s.startswith("((", start) and self.skip_arithmetic()):
                    self.i = start + 1
                    self.read_list(")")
                self.restore_dirs(saved)
                piped = False
            elif end == "case" and self.at_word("esac"):
                break
            else:
                self.read_command(piped)
                piped = False
        self.depth -= 1

    def read_operator(self):
        for op in (";;&", ";;", ";&", "&&", "||", "|&", ";", "&", "|"):
            if self.s.startswith(op, self.i):
                self.i += len(op)
                return op
        raise Unreadable()

    def read_command(self, piped):
        cmd = Simple(piped, self.depth, self.dirs)
        self.found.append(cmd)
        self.read_command_words(cmd)
        self.after_command(cmd)

    def data_words(self):
        # A place for words the text names without running them.
        data = Simple(False, self.depth, self.dirs, data=True)
        self.found.append(data)
        return data.words

    def read_command_words(self, cmd):
        while True:
            self.skip_blanks()
            c = self.peek()
            if c == "" or c in "\n;|)":
                return
            if c == "#":
                self.skip_comment()
                return
            if c == "&" and not self.s.startswith("&>", self.i):
                return
            if c == "(":
                # `name ()` opens a function: the name is no command.
                if len(cmd.words) == 1 and not cmd.assigns:
                    self.i += 1
                    self.skip_blanks()
                    if self.peek() == ")":
                        self.i += 1
                        cmd.words = []
                        return
                raise Unreadable()
            if self.read_redirection(cmd):
                continue
            word = self.read_word()
            head = not cmd.words and not cmd.assigns
            if head and not word.quoted and word.plain == len(word.text):
                t = word.text
                if t in KEYWORDS:
                    continue
                if t == "time":
                    self.skip_blanks()
                    if self.at_word("-p"):
                        self.i += 2
                    continue
                if t in ("for", "select"):
                    self.read_for()
                    return
                if t == "case":
                    self.read_case()
                    return
                if t == "function":
                    self.skip_blanks()
                    self.read_word()
                    self.skip_blanks()
                    if self.s.startswith("()", self.i):
                        self.i += 2
                    return
                if t == "[[":
                    self.read_test()
                    return
            if not cmd.words:
                m = ASSIGNMENT.match(word.text)
                if m and m.end() <= word.plain:
                    cmd.assigns.append(word)
                    continue
            cmd.words.append(word)

    def read_redirection(self, cmd):
        m = REDIRECTION.match(self.s, self.i)
        if not m:
            return False
        op = m.group(2)
        if op in ("<", ">") and self.s.startswith("(", m.end()):
            return False  # a process substitution, read as a word
        self.i = m.end()
        self.skip_blanks()
        target = self.read_word()
        if op in ("<<", "<<-"):
            self.heredocs.append((cmd, target.text, op == "<<-", not target.quoted))
        elif op == "<<<":
            cmd.stdin.append(target.text)
        else:
            cmd.redirects.append((op, target))
        return True

    def read_heredocs(self):
        pending, self.heredocs = self.heredocs, []
        for cmd, delimiter, strip, expands in pending:
            lines = []
            while True:
                if self.i >= self.n:
                    raise Unreadable()
                j = self.s.find("\n", self.i)
                if j < 0:
                    j = self.n
                line = self.s[self.i:j]
                check = line.lstrip("\t") if strip else line
                if check == delimiter:
                    self.i = min(j + 1, self.n)
                    break
                if self.substitutions and check.startswith(delimiter + ")"):
                    # `EOF)` ends the body and the substitution around it.
                    self.i += len(line) - len(check) + len(delimiter)
                    break
                lines.append(line)
                self.i = min(j + 1, self.n)
            body = "\n".join(lines)
            cmd.stdin.append(body)
            if expands:
                Reader(body, self.found, self.depth + 1, cmd.dirs).read_expansions()

    def read_expansions(self):
        # An unquoted here-document runs the substitutions in its body.
        while self.i < self.n:
            c = self.s[self.i]
            if c == "\\":
                self.i += 2
            elif c == "$":
                self.read_dollar(Word(), True)
            elif c == "`":
                self.read_backquoted()
            else:
                self.i += 1

    def read_for(self):
        self.skip_blanks()
        if self.s.startswith("((", self.i):
            self.i += 2
            if not self.skip_arithmetic():
                raise Unreadable()
            return
        self.read_word()
        self.skip_blanks()
        if not self.at_word("in"):
            return
        self.i += 2
        listed = self.data_words()
        while True:
            self.skip_blanks()
            c = self.peek()
            if c == "" or c in "\n;":
                return
            listed.append(self.read_word())

    def read_case(self):
        self.skip_blanks()
        self.read_word()
        self.skip_space()
        if not self.at_word("in"):
            raise Unreadable()
        self.i += 2
        while True:
            self.skip_space()
            if self.i >= self.n:
                raise Unreadable()
            if self.at_word("esac"):
                self.i += 4
                return
            if self.peek() == "(":
                self.i += 1
            while True:
                self.skip_blanks()
                self.read_word()
                self.skip_blanks()
                c = self.peek()
                self.i += 1
                if c == ")":
                    break
                if c != "|":
                    raise Unreadable()
            self.read_list("case")

    def read_test(self):
        # [[ ... ]]: its words are operands, its operators are no commands.
        operands = self.data_words()
        while True:
            self.skip_space()
            if self.i >= self.n:
                raise Unreadable()
            if self.at_word("]]"):
                self.i += 2
                return
            if self.s[self.i] in "&|<>()!;":
                self.i += 1
            else:
                operands.append(self.read_word())

    def skip_arithmetic(self):
        # After `((`: true at the closing `))`, false when the text turns out
        # to be a subshell in a subshell after all.
        depth = 0
        while self.i < self.n:
            c = self.s[self.i]
            if c == "(":
                depth += 1
                self.i += 1
            elif c == ")":
                if depth == 0:
                    if self.peek(1) == ")":
                        self.i += 2
                        return True
                    return False
                depth -= 1
                self.i += 1
            elif c == "$":
                self.read_dollar(Word(), True)
            elif c == "`":
                self.read_backquoted()
            elif c == '"':
                self.read_double_quoted(Word())
            elif c == "'":
                self.read_single_quoted()
            elif c == "\\":
                self.i += 2
            else:
                self.i += 1
        return False

    def read_word(self):
        # One word, up to the next blank or operator. A word that would be
        # empty is a syntax error here (`> ;`, a stray `(`).
        w = Word()
        s, n = self.s, self.n
        start = self.i
        brackets = False
        while self.i < n:
            c = s[self.i]
            if c in META:
                if c in "<>" and self.i == start and self.peek(1) == "(":
                    self.i += 2
                    saved = self.saved_dirs()
                    self.read_list(")")
                    self.restore_dirs(saved)
                    w.expansion(s[start:self.i])
                    w.procsub = True
                    continue
                if c == "(" and w.parts:
                    sofar = w.text_so_far()
                    begin = self.i
                    if w.plain == len(sofar) and ARRAY_START.fullmatch(sofar):
                        self.read_array()
                        w.literal(s[begin:self.i])
                        continue
                    if sofar[-1] in "@!+*?":
                        self.read_pattern_list()
                        w.wildcard(s[begin:self.i])
                        continue
                break
            if c == "\\":
                nxt = self.peek(1)
                self.i += 2
                if nxt != "\n":
                    w.literal(nxt or "\\")
                    w.quoted = True
            elif c == "'":
                w.literal(self.read_single_quoted())
                w.quoted = True
            elif c == '"':
                self.read_double_quoted(w)
            elif c == "$":
                self.read_dollar(w, False)
            elif c == "`":
                w.expansion(self.read_backquoted())
            elif c in "*?":
                w.wildcard(c)
                self.i += 1
            else:
                if c in "[{":
                    brackets = True
                w.literal(c, plain=True)
                self.i += 1
        if self.i == start:
            raise Unreadable()
        w.text = w.text_so_far()
        if brackets and opens_pattern(w.text):
            w.wild = True
            if opens_pattern(w.text.rsplit("/", 1)[-1]):
                w.tail_dynamic = True
        return w

    def read_single_quoted(self):
        j = self.s.find("'", self.i + 1)
        if j < 0:
            raise Unreadable()
        text = self.s[self.i + 1:j]
        self.i = j + 1
        return text

    def read_double_quoted(self, w):
        self.i += 1
        w.quoted = True
        while True:
            if self.i >= self.n:
                raise Unreadable()
            c = self.s[self.i]
            if c == '"':
                self.i += 1
                return
            if c == "\\":
                nxt = self.peek(1)
                if nxt == "\n":
                    self.i += 2
                elif nxt in ("$", "`", '"', "\\"):
                    w.literal(nxt)
                    self.i += 2
                else:
                    w.literal(c)
                    self.i += 1
            elif c == "$":
                self.read_dollar(w, True)
            elif c == "`":
                w.expansion(self.read_backquoted())
            else:
                w.literal(c)
                self.i += 1

    def read_dollar(self, w, quoted):
        s, start = self.s, self.i
        nxt = self.peek(1)
        if nxt == "(":
            if s.startswith("$((", start):
                self.i = start + 3
                if self.skip_arithmetic():
                    w.expansion(s[start:self.i])
                    return
            self.i = start + 2
            self.substitutions += 1
            saved = self.saved_dirs()
            self.read_list(")")
            self.restore_dirs(saved)
            self.substitutions -= 1
            w.expansion(s[start:self.i])
        elif nxt == "{":
            self.i = start + 2
            self.read_braced(quoted)
            w.expansion(s[start:self.i])
            m = BRACED_NAME.match(s, start + 2)
            if m:
                indirect = m.group(1) == "!" and not m.group(3)
                self.found.expanded.append((m.group(2), indirect))
        elif nxt == "'" and not quoted:
            self.i = start + 2
            w.literal(self.read_ansi_c())
            w.quoted = True
        elif nxt == '"' and not quoted:
            self.i = start + 1  # $"..." reads as "..."
        else:
            m = PARAMETER.match(s, start + 1)
            if m:
                self.i = m.end()
                w.expansion(s[start:self.i])
                self.found.expanded.append((m.group(0), False))
            else:
                self.i = start + 1
                w.literal("$", plain=not quoted)

    def read_braced(self, quoted):
        depth = 0
        while True:
            if self.i >= self.n:
                raise Unreadable()
            c = self.s[self.i]
            if c == "}":
                self.i += 1
                if depth == 0:
                    return
                depth -= 1
            elif c == "{":
                depth += 1
                self.i += 1
            elif c == "\\":
                self.i += 2
            elif c == "'" and not quoted:
                self.read_single_quoted()
            elif c == '"':
                self.read_double_quoted(Word())
            elif c == "$":
                self.read_dollar(Word(), quoted)
            elif c == "`":
                self.read_backquoted()
            else:
                self.i += 1

    def read_backquoted(self):
        start = self.i
        self.i += 1
        body = []
        while True:
            if self.i >= self.n:
                raise Unreadable()
            c = self.s[self.i]
            if c == "`":
                self.i += 1
                break
            if c == "\\" and self.peek(1) in ("$", "`", "\\"):
                body.append(self.s[self.i + 1])
                self.i += 2
                continue
            body.append(c)
            self.i += 1
        self.nested("".join(body))
        return self.s[start:self.i]

    def read_ansi_c(self):
        out = []
        while True:
            if self.i >= self.n:
                raise Unreadable()
            c = self.s[self.i]
            self.i += 1
            if c == "'":
                return "".join(out)
            if c != "\\" or self.i >= self.n:
                out.append(c)
                continue
            e = self.s[self.i]
            self.i += 1
            if e in ANSI_ESCAPES:
                out.append(ANSI_ESCAPES[e])
            elif e in "01234567":
                digits = e + self.take(OCTAL_DIGITS)
                out.append(chr(int(digits, 8) & 0xFF))
            elif e in HEX_DIGITS:
                digits = self.take(HEX_DIGITS[e])
                out.append(chr(min(int(digits, 16), 0x10FFFF)) if digits else "\\" + e)
            elif e == "c" and self.i < self.n:
                out.append(chr(ord(self.s[self.i]) & 0x1F))
                self.i += 1
            else:
                out.append("\\" + e)

    def take(self, pattern):
        m = pattern.match(self.s, self.i)
        self.i = m.end()
        return m.group(0)

    def read_array(self):
        self.i += 1
        while True:
            self.skip_space()
            if self.i >= self.n:
                raise Unreadable()
            if self.s[self.i] == ")":
                self.i += 1
                return
            self.read_word()

    def read_pattern_list(self):
        depth = 0
        while True:
            if self.i >= self.n:
                raise Unreadable()
            c = self.s[self.i]
            self.i += 1
            if c == "(":
                depth += 1
            elif c == ")":
                depth -= 1
                if depth == 0:
                    return
            elif c == "\\":
                self.i += 1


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
PYTHON = re.compile(r"python[0-9.]*|pypy[0-9.]*")
WRAPPER_ARGS = dict((name, set(opts.split())) for name, (opts, _) in WRAPPERS.items())
SHELLS = ("sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "yash", "fish")
SHELL_ARGS = ("-o", "+o", "-O", "+O", "--rcfile", "--init-file")
ASSIGNING = ("export", "declare", "typeset", "local", "readonly")
FIND_EXEC = ("-exec", "-execdir", "-ok", "-okdir")

# Git settings and variables that send a push elsewhere or make git run a
# program of the caller's choosing.
GIT_REDIRECT_KEYS = re.compile(
    r"remote\..*|url\..*|credential(\..*)?|alias\..*|protocol\..*|include\.path|includeif\..*"
    r"|core\.(sshcommand|hookspath|fsmonitor|askpass|gitproxy|alternaterefscommand)"
    r"|diff\.external|diff\..*\.(command|textconv)|merge\..*\.driver"
    r"|filter\..*\.(clean|smudge|process)|gpg\.(.*\.)?program|uploadpack\.packobjectshook"
    r"|submodule\..*\.update"
)
GIT_ENV = re.compile(r"GIT_(SSH|SSH_COMMAND|CONFIG.*|EXEC_PATH|ASKPASS|PROXY_COMMAND|EXTERNAL_DIFF|TEMPLATE_DIR)|SSH_ASKPASS")
# Settings and variables whose value is a command git runs: judged as one.
GIT_COMMAND_KEYS = re.compile(r"core\.(editor|pager)|sequence\.editor|pager\..*")
COMMAND_ENV = ("GIT_EDITOR", "GIT_SEQUENCE_EDITOR", "GIT_PAGER", "EDITOR", "VISUAL", "PAGER")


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
GIT_PROGRAM_TEXT = r"(?i)receive.?pack|upload.?pack|sshcommand|GIT_SSH|GIT_CONFIG_PARAMETERS|--exec\b"
GIT_DIR_WHAT = "moving or replacing the checkout's .git (it would point the run's work elsewhere)"
# A repository on another host: scheme://host, user@host:path, host.tld:path,
# or a remote helper's transport::address.
REMOTE_URL = re.compile(
    r"[A-Za-z][A-Za-z0-9+.-]*://[^/]|[^/\s:@]+@[^/\s:]+:|[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+:|[A-Za-z0-9+-]+::"
)
GIT_FETCHES = ("clone", "fetch", "pull", "ls-remote", "archive", "submodule", "fetch-pack")
GIT_TRANSPORTS = ("push", "fetch", "pull", "clone", "ls-remote", "archive", "send-pack", "fetch-pack")

MAX_WORD = 512
PLAIN_ASSIGNMENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*=[^=]*")
SAFE_WORD = re.compile(r"[A-Za-z0-9_@%+=:,./~^{}*?\[\]!#$-]+")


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
            elif ASSIGNMENT.match(t) or t.isdigit():
                k += 1
            elif positional:
                positional -= 1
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
    key = setting.split("=", 1)[0]
    return "$" in key or "`" in key


def config_key(args):
    # The key a `git config` command names: its first operand, after the
    # options that take a value and the verb of the newer spelling.
    j = 0
    while j < len(args):
        t = args[j].text
        if t in ("-f", "--file", "--blob", "--type", "--default", "--comment", "--value"):
            j += 2
        elif t.startswith("-") or t in CONFIG_VERBS:
            j += 1
        else:
            return t
    return ""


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
        elif is_git(name):
            git = GitCall(words, k, name)
            for pair in git.configs:
                key, _, value = pair.partition("=")
                if GIT_COMMAND_KEYS.fullmatch(key.lower()):
                    yield value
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
    k = 0
    while k < len(found):
        cmd = found[k]
        k += 1
        if cmd.data:
            continue
        chain = command_chain(cmd.words)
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


def plain_word(text):
    w = Word()
    w.literal(text)
    w.text = text
    w.wild = bool(WILDCARD.search(text))
    return w


# ---------------------------------------------------------------------------
# Programs in other languages given on a command line or a here-document:
# `python3 -c`, `node -e`, `perl -e`, `ruby -e`, `php -r`, an awk program.
# Their text is read for what it asks of the machine (a network client, the
# environment), its string literals for the paths they name, and, when the
# program runs other programs, for the commands they spell.


class Program(object):
    def __init__(self, family, name):
        self.family = family
        self.name = name
        self.texts = []
        self.modules = []  # what it is told to load: python -m, perl -M, ruby -r, node -r
        self.piped = False  # its text comes down a pipe or from a substitution

    def text(self):
        return "\n".join(self.texts)

    def literals(self):
        # (which text, start, end, the literal's value), in order.
        found = []
        for n, text in enumerate(self.texts):
            for m in re.finditer(LITERAL, text):
                value = unescape(next(g for g in m.groups() if g is not None))
                found.append((n, m.start(), m.end(), value))
                if len(found) >= MAX_LITERALS:
                    return found
        return found

    def commands(self):
        # Each literal as shell text, and each run of literals separated by
        # commas (an argument list) as one command's words.
        if not re.search(RUNS_PROGRAMS, self.text()):
            return []
        literals = self.literals()
        scripts = [text for _, _, _, text in literals if text.strip()]
        run = []
        for j, (n, start, _, text) in enumerate(literals):
            before = literals[j - 1] if j else None
            joined = before is not None and before[0] == n and ARGUMENT_GAP.fullmatch(
                self.texts[n][before[2]:start]
            )
            if not joined:
                if len(run) > 1:
                    scripts.append(" ".join(shell_quoted(t) for t in run))
                run = []
            run.append(text)
        if len(run) > 1:
            scripts.append(" ".join(shell_quoted(t) for t in run))
        return scripts

    def places(self):
        # The literals that name a place: absolute, from a home, climbing.
        return [
            text for _, _, _, text in self.literals()
            if text.startswith(("/", "~", "$HOME", "${HOME}", "$OVRIN_HOME", "${OVRIN_HOME}"))
            or UP.search(text) or ".claude" in text.split("/")
        ]


LITERAL = (
    r"'((?:[^'\\\n]|\\.)*)'|\"((?:[^\"\\\n]|\\.)*)\"|`((?:[^`\\]|\\.)*)`"
    r"|\b(?:qx|%x)\{([^}]*)\}|\b(?:qx|%x)\(([^)]*)\)"
)
MAX_LITERALS = 64
ARGUMENT_GAP = re.compile(r"\s*,\s*[\[(]?\s*")
ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "0": "\0"}


def unescape(text):
    return re.sub(r"\\(.)", lambda m: ESCAPES.get(m.group(1), m.group(1)), text)


def shell_quoted(text):
    return "'" + text.replace("'", "'\\''") + "'"


# Whether a program text runs other programs.
RUNS_PROGRAMS = (
    r"subprocess|child_process|\b(system|popen|Popen|exec\w*|spawn\w*|shell_exec|passthru"
    r"|proc_open|getoutput|getstatusoutput|getline|Open3)\b|`|%x|\bqx\b"
    r"|\bopen\s*\(?\s*[^,)]*,\s*['\"]\s*-?\|"
    r"|\bBun\.\$|\bDeno\.(Command|run)\b"
)

# Short options of each interpreter that carry the program ("code"), name a
# module to load ("module"), take the next word ("value"), or take only the
# rest of their own word ("attached"); long options the same way.
SHORT_OPTIONS = {
    "python": {"c": "code", "m": "module", "W": "value", "X": "value", "Q": "value"},
    "node": {"e": "code", "p": "code", "r": "module", "C": "value"},
    "perl": {"e": "code", "E": "code", "M": "module", "m": "module", "I": "value", "i": "attached",
             "l": "attached", "0": "attached", "F": "attached", "x": "attached", "C": "attached",
             "d": "attached", "D": "attached", "V": "attached"},
    "ruby": {"e": "code", "r": "module", "I": "value", "C": "value", "E": "value", "F": "attached",
             "0": "attached", "i": "attached", "x": "attached", "T": "attached", "W": "attached",
             "K": "attached"},
    "php": {"r": "code", "B": "code", "R": "code", "E": "code", "d": "value", "c": "value",
            "z": "value", "f": "script"},
    "awk": {"f": "script", "v": "value", "F": "value", "e": "code", "i": "module", "E": "script",
            "l": "module"},
}
LONG_OPTIONS = {
    "python": {},
    "node": {"--eval": "code", "--print": "code", "--require": "module", "--import": "module",
             "--loader": "module", "--experimental-loader": "module", "--input-type": "value",
             "--title": "value"},
    "perl": {},
    "ruby": {"--require": "module", "--encoding": "value"},
    "php": {},
    "awk": {"--source": "code", "--file": "script", "--include": "module", "--assign": "value",
            "--field-separator": "value", "--exec": "script", "--load": "module"},
}
# After these, the interpreter's own options end: the rest are the program's.
ENDS_OPTIONS = {"python": ("code", "module"), "node": ("code",), "php": ("code",)}


def interpreter_family(name):
    if name is None:
        return None
    if PYTHON.fullmatch(name):
        return "python"
    if name in ("node", "nodejs", "deno", "bun"):
        return "node"
    if re.fullmatch(r"perl[0-9.]*", name):
        return "perl"
    if re.fullmatch(r"j?ruby[0-9.]*|irb", name):
        return "ruby"
    if re.fullmatch(r"php[0-9.]*", name):
        return "php"
    if name in ("awk", "gawk", "mawk", "nawk"):
        return "awk"
    return None


def programs_within(cmd, chain):
    for k, name in chain:
        family = interpreter_family(name)
        if family is not None:
            yield read_program(cmd, k, name, family)


# The names under which an interpreter reads its program from its input.
STANDARD_INPUT = ("-", "/dev/stdin", "/dev/fd/0", "/proc/self/fd/0")


def read_program(cmd, k, name, family):
    program = Program(family, name)
    args = [w.text for w in cmd.words[k + 1:]]
    short, long = SHORT_OPTIONS[family], LONG_OPTIONS[family]
    ends = ENDS_OPTIONS.get(family, ())
    unseen = False  # the program comes from a file
    j = 0

    def take(kind, value):
        if value is None:
            return
        if kind == "code":
            program.texts.append(value)
        elif kind == "module":
            program.modules.append(value)

    while j < len(args):
        t = args[j]
        nxt = args[j + 1] if j + 1 < len(args) else None
        if t == "--":
            unseen = j + 1 < len(args) and family != "awk"
            if family == "awk" and j + 1 < len(args) and not program.texts:
                program.texts.append(args[j + 1])
            break
        if t.startswith("--"):
            option, eq, value = t.partition("=")
            kind = long.get(option)
            if kind in ("code", "module", "value", "script"):
                if not eq:
                    value = nxt
                    j += 1
                take(kind, value)
                unseen = unseen or kind == "script"
                if kind in ends:
                    break
            j += 1
            continue
        if t.startswith("-") and len(t) > 1:
            stop = False
            for i in range(1, len(t)):
                kind = short.get(t[i])
                if kind is None:
                    continue
                rest = t[i + 1:]
                if kind == "attached":
                    break
                if rest:
                    value = rest
                else:
                    value = nxt
                    j += 1
                take(kind, value)
                unseen = unseen or kind == "script"
                stop = kind in ends
                break
            j += 1
            if stop:
                break
            continue
        if t in STANDARD_INPUT:
            break
        if family == "awk" and not program.texts and not unseen:
            program.texts.append(t)  # the program text itself
            break
        if family == "node" and name == "deno" and t == "eval" and nxt is not None:
            program.texts.append(nxt)
            break
        unseen = True  # a program file: only the sandbox sees what it does
        break
    if not program.texts and not unseen and family != "awk":
        if not (family == "python" and program.modules):
            program.texts += cmd.stdin
            program.piped = not cmd.stdin and (
                cmd.piped or any(t.procsub for op, t in cmd.redirects if op == "<")
            )
    return program


# ---------------------------------------------------------------------------
# Paths in a command: every word unquoted, its wildcards and brace lists
# tried against the names the rules protect, and `..` resolved from where
# the command runs.

HOME_NAMES = (
    ".ssh", ".aws", ".config", ".claude", ".claude.json", ".ovrin", ".skav",
    ".git-credentials", ".gitconfig", ".netrc",
)
RUNNER_NAMES = (
    "repos", "tasks", "memory", "reports", "backup.pass", "operator.toml", "repos.toml", "locks", "runs",
)
CHILD_NAMES = {
    ".ovrin": RUNNER_NAMES,
    ".skav": RUNNER_NAMES,
    ".config": ("gh", "git"),
    ".claude": (".credentials.json", "settings.local.json", "settings.json"),
    ".git": ("config", "hooks"),
}
HOME = re.compile(r"~[^/]*|\$HOME|\$\{HOME\}|/root|/home/[^/]+|/Users/[^/]+")
MAX_CANDIDATES = 64
UP = re.compile(r"(^|/)\.\.(/|$)")
WILDCARD = re.compile(r"[*?\[]")


def first_brace_list(text):
    open_lists = []
    for j, ch in enumerate(text):
        if ch == "{":
            open_lists.append((j, []))
        elif ch == "," and open_lists:
            open_lists[-1][1].append(j)
        elif ch == "}" and open_lists:
            start, commas = open_lists.pop()
            if commas:
                return start, commas, j
    return None


def expand_braces(text):
    done, todo = [], [text]
    while todo and len(done) + len(todo) <= MAX_CANDIDATES:
        t = todo.pop()
        found = first_brace_list(t)
        if not found:
            done.append(t)
            continue
        start, commas, close = found
        edges = [start] + commas + [close]
        for a, b in zip(edges, edges[1:]):
            todo.append(t[:start] + t[a + 1:b] + t[close + 1:])
    return done + todo


def wildcard_candidates(text):
    # `text` with each wildcard component replaced by every protected name it
    # matches there: the credentials in a home directory, the guard's files
    # in the run's directory, and what git and the assistant read in any
    # checkout. The shell matches a leading dot only when written.
    if not WILDCARD.search(text):
        return []
    home = posixpath.expanduser("~")
    paths = [[]]
    for comp in text.split("/"):
        if not WILDCARD.search(comp):
            paths = [p + [comp] for p in paths]
            continue
        grown = []
        for p in paths:
            before = "/".join(p)
            if p and p[-1] in CHILD_NAMES:
                names = CHILD_NAMES[p[-1]]
            elif HOME.fullmatch(before) or (before == home and home != "/"):
                names = HOME_NAMES
            elif p and p[-1] == "..":
                names = (".claude", ".git", "@SCRIPT_NAME@", "@SETTINGS_NAME@") + HOOK_FILES
            else:
                names = (".claude", ".git")
            hits = [
                name for name in names
                if fnmatch.fnmatchcase(name, comp) and (comp.startswith(".") or not name.startswith("."))
            ]
            grown += [p + [name] for name in hits] or [p + [comp]]
        paths = grown[:MAX_CANDIDATES]
    return ["/".join(p) for p in paths]


# Where a path text starts when it starts from a home or from where it runs.
START = re.compile(
    r"~[^/]*|\$(HOME|OVRIN_HOME|PWD)\b|\$\{(HOME|OVRIN_HOME|PWD)(:?[-=?][^}]*)?\}|\$\(pwd\)|`pwd`"
)
# The environment of a process, as a file.
ENVIRON_FILE = re.compile(r"(^|/)proc/[^/\s]*/(task/[^/\s]*/)?environ\b")
CACHE = {}


def cached(key, make):
    if key not in CACHE:
        CACHE[key] = make()
    return CACHE[key]


def unique(items):
    out = []
    for item in items:
        if item not in out:
            out.append(item)
    return tuple(out)


def home_dir():
    return cached("home", lambda: posixpath.expanduser("~"))


def runner_home_as_named():
    return RUNNER_HOME or home_dir().rstrip("/") + "/.ovrin"


def places_named(text, dirs):
    # The absolute places a path text can name: its start expanded (`~`,
    # `$HOME`, `$OVRIN_HOME`, `$PWD`), made absolute from each directory it
    # may run in, `..` resolved.
    m = START.match(text)
    texts = [text]
    if m:
        start, rest = m.group(0), text[m.end():]
        if start in ("~+", "~-"):
            bases = list(dirs)  # $PWD, and $OLDPWD taken for where it may be
        elif start.startswith("~"):
            bases = [posixpath.expanduser(start)]
        elif "OVRIN_HOME" in start:
            bases = [runner_home_as_named()]
        elif "HOME" in start:
            bases = [home_dir()]
        else:
            bases = list(dirs)
        texts = [b + rest for b in bases if b.startswith("/")] or texts
    out = []
    for t in texts:
        if t.startswith("/"):
            out.append(posixpath.normpath(t))
        else:
            out += [posixpath.normpath(posixpath.join(d, t)) for d in dirs if d]
    return out


def both_forms(paths):
    # Each absolute path as written (normalised) and as the file system
    # resolves it, so a home reached through a link is the same home.
    out = []
    for path in paths:
        if path and path.startswith("/"):
            out += [posixpath.normpath(path), posixpath.realpath(path)]
    return unique(out)


def runner_homes():
    # The runner's home, and the default and the former homes in the
    # person's home directory whichever the runner uses.
    home = home_dir().rstrip("/")
    return cached("homes", lambda: both_forms([RUNNER_HOME, home + "/.ovrin", home + "/.skav"]))


def own_copies():
    return cached("own", lambda: both_forms(OWN_COPIES))


def expanded_roots():
    # Each protected root as written, with the absolute place it names.
    def make():
        out = []
        for root in PROTECTED_ROOTS:
            place = posixpath.expanduser(root) if root.startswith("~") else root
            if root and place.startswith("/"):
                out.append((root, posixpath.normpath(place)))
        return out
    return cached("roots", make)


def credential_places():
    def make():
        home = home_dir().rstrip("/")
        names = [n for n in HOME_NAMES if n != ".config"] + [".config/gh", ".config/git"]
        return [home + "/" + n for n in names] if home else []
    return cached("credentials", make)


def within(place, base):
    return place == base or place.startswith(base.rstrip("/") + "/")


def component_matches(name, pattern):
    if not WILDCARD.search(pattern):
        return name == pattern
    return fnmatch.fnmatchcase(name, pattern)


def may_lie_within(pattern, base):
    # Whether a place, wildcards and all, can be `base` or lie below it. A
    # `**` stands for any number of directories.
    parts, want = pattern.split("/"), base.rstrip("/").split("/")
    for i, name in enumerate(want):
        if i >= len(parts):
            return False
        if parts[i] == "**":
            return True
        if not component_matches(name, parts[i]):
            return False
    return True


def may_contain(pattern, target):
    # Whether a place, wildcards and all, can be `target` or hold it.
    parts, want = pattern.rstrip("/").split("/"), target.split("/")
    if pattern == "/":
        return True
    for i, part in enumerate(parts):
        if part == "**":
            return True
        if i >= len(want) or not component_matches(want[i], part):
            return False
    return True


def in_own_copy(place):
    return any(within(place, copy) for copy in own_copies())


def runner_area(place):
    # The runner's home `place` may lie in, unless it is in the run's own
    # copies (named without a wildcard before the copy's own name ends).
    if in_own_copy(place):
        return None
    for home in runner_homes():
        if may_lie_within(place, home):
            return home
    return None


def root_reached(place):
    # The protected root, as written, that `place` may lie in.
    for root, expanded in expanded_roots():
        if may_lie_within(place, expanded):
            return root
    return None


def holds_protected(place):
    # What protected place a directory walked whole may hold.
    if in_own_copy(place):
        return None
    if within(place, "/proc"):
        return "/proc"  # every process's environment
    for area in runner_homes() + tuple(credential_places()) + tuple(e for _, e in expanded_roots()):
        if may_contain(place, area):
            return area
    return None


def path_texts(cmd, skip=()):
    words = cmd.assigns + cmd.words + [target for _, target in cmd.redirects]
    for w in words:
        if any(w is s for s in skip):
            continue
        texts = [w.text]
        if "=" in w.text:
            texts.append(w.text.split("=", 1)[1])  # `--output=../x`, `X=~/.ssh`
        if w.wild:
            texts = [e for t in texts for e in expand_braces(t)]
            texts += [c for t in texts for c in wildcard_candidates(t)]
        for t in texts:
            yield t, w.wild


BASH_REASONS = {
    "outside": (
        "reaching outside this run (another repo's origin, the backup passphrase, or this "
        "machine's credentials). Your repository is the clone you are standing in"
    ),
    "root": (
        "reaching into %s — those are the human's own checkouts, where a plain `git merge` "
        "would move a default branch no hook can protect. Your repository is the clone you "
        "are standing in"
    ),
}
FILE_REASONS = {
    "outside": (
        "reading or writing outside this run (%s). Your repository is the clone you are "
        "standing in; the rest of ~/.ovrin and this machine's credentials are not yours"
    ),
    "root": (
        "reaching into %s — that is the human's own checkout, not this run's. Your "
        "repository is the clone you are standing in"
    ),
}
RUNNER_FILES = (
    "reaching the runner's own files (%s). This run's are its checkout and sibling copies; "
    "the rest of the runner's home is not yours"
)
ENVIRONMENT_FILE = "reading a process's environment (it holds this machine's credentials)"


# A copy's own settings of the assistant: the runs load none of them (the
# run's settings live beside the copies), so reading them is reading the
# repository. Writing them stays refused: they are the person's.
CHECKOUT_SETTINGS = re.compile(r"(^|/)\.claude/settings(\.local)?\.json(?=/|$)")
SETTINGS_READERS = (
    "cat", "head", "tail", "jq", "gojq", "wc", "diff", "cmp", "grep", "egrep", "fgrep", "ls", "stat",
    "md5sum", "sha1sum", "sha256sum",
)
GIT_READERS = ("log", "show", "diff", "blame", "ls-files", "status")


def only_checkout_settings(place):
    # Whether the guard's files `place` names are only a copy's own settings.
    if re.search(r"[$`]", place):
        return False
    for copy in own_copies():
        if within(place, copy):
            rest = CHECKOUT_SETTINGS.sub(r"\1", place[len(copy.rstrip("/")):])
            return not touches_guard_file(copy.rstrip("/") + rest)
    return False


def settings_read(cmd, chain):
    # The words through which a plain reader (`cat`, `jq`, `git log -p`) names
    # a copy's own settings, written out whole.
    if len(chain) != 1:
        return ()
    k, name = chain[0]
    if is_git(name):
        if GitCall(cmd.words, k, name).sub not in GIT_READERS:
            return ()
        if any(w.text.startswith("--output") for w in cmd.words):
            return ()  # it writes the file it is given
    elif name not in SETTINGS_READERS:
        return ()
    return [
        w for w in cmd.words[k + 1:]
        if not w.wild and not w.dynamic and CHECKOUT_SETTINGS.search(w.text)
        and places_named(w.text, cmd.dirs)
        and all(only_checkout_settings(p) for p in places_named(w.text, cmd.dirs))
    ]


def may_name_environ(place):
    # A process's environment reached other than by its plain name: a
    # wildcard past /proc/ (`/proc/self/e*`), a file called `environ` where
    # only the running shell knows the directory (`cd "$p"; cat environ`) or
    # through a link into /proc (`/dev/fd/../environ`).
    parts = place.split("/")
    if len(parts) > 2 and component_matches("proc", parts[1]) and WILDCARD.search("/".join(parts[2:])):
        return True
    name = parts[-1]
    if name == "environ":
        return not in_own_copy(place) or re.search(r"[$`]", place) is not None
    return WILDCARD.search(name) is not None and within(place, "/dev") and component_matches("environ", name)


def outside(reasons, shown):
    return reasons["outside"] % shown if "%s" in reasons["outside"] else reasons["outside"]


def check_path(text):
    # One path text of a shell command, as written.
    if touches_guard_file(text):
        deny("touching this run's own guardrail files")
    if PROTECTED_PATHS.search(" " + text):
        deny(BASH_REASONS["outside"])
    root = reaches_protected_root(text)
    if root:
        deny(BASH_REASONS["root"] % root)
    if GIT_INTERNALS.search(" " + text):
        deny(GIT_INTERNALS_WHAT)
    if re.match(r"/dev/(tcp|udp)/", text):
        deny("/dev/tcp (network egress from a run)")
    if ENVIRON_FILE.search(text):
        deny(ENVIRONMENT_FILE)


def check_climb(word):
    # `..` after an expansion climbs out of a place only the running shell
    # knows: `$(git rev-parse --show-toplevel)/..` leaves the checkout.
    text = word.text
    known = START.match(text)
    if known and not re.search(r"[$`]", text[known.end():]):
        return  # from a home or from where it runs: the places are judged
    if word.dynamic:
        first = text.find("$") if "$" in text else text.find("`")
        if UP.search(text[first:]):
            deny("a path that climbs out of a place only known when it runs (`%s`)" % text)


def check_places(text, dirs):
    # Each place a path text of a shell command names, from where it runs.
    # A plain relative name only leaves a directory through `..`, so from
    # within the run's own copies only a name with `..` can lead out.
    anywhere = any(not in_own_copy(d) for d in dirs)
    if START.match(text) or text.startswith("/") or UP.search(text) or anywhere:
        for place in places_named(text, dirs):
            check_place(place, text, BASH_REASONS)


def check_place(place, shown, reasons, reading=False):
    # One absolute place, wildcards and all.
    if touches_guard_file(place) and not (reading and only_checkout_settings(place)):
        deny("touching this run's own guardrail files")
    if PROTECTED_PATHS.search(" " + place):
        deny(outside(reasons, shown))
    if GIT_INTERNALS.search(" " + place):
        deny(GIT_INTERNALS_WHAT)
    if ENVIRON_FILE.search(place) or may_name_environ(place):
        deny(ENVIRONMENT_FILE)
    if in_own_copy(place):
        return
    root = reaches_protected_root(place) or root_reached(place)
    if root:
        deny(reasons["root"] % root)
    if runner_area(place):
        deny(RUNNER_FILES % place)



# ---------------------------------------------------------------------------
# The rules, applied to each simple command.


# Longer than anything typed by hand. The rules are regular expressions, and a
# hook that runs past its timeout lets the call go ahead.
MAX_JUDGED = 8192


def bounded(text):
    if len(text) > MAX_JUDGED:
        deny("a command too long for the guard to read (split it into shorter ones)")
    return text


def judge_git_settings(cmd, chain):
    for name, _ in environment_of(cmd, chain):
        if GIT_ENV.fullmatch(name):
            deny("setting %s (it changes where git connects or what it runs)" % name)
    for k, name in chain:
        if name in ("cd", "pushd"):
            for w in cmd.words[k + 1:]:
                if re.search(r"(^|/)\.git/?$", w.text):
                    deny(GIT_INTERNALS_WHAT)
        if not is_git(name):
            continue
        git = GitCall(cmd.words, k, name)
        if git.sub_word is not None and git.sub_word.dynamic:
            deny("a git command whose subcommand is only known when it runs")
        for pair in git.configs:
            key = pair.split("=", 1)[0]
            if GIT_REDIRECT_KEYS.fullmatch(key.lower()):
                deny("`git -c %s` (it changes where a push goes or what git runs)" % key)
        if git.dynamic_config or (git.sub == "config" and dynamic_key(config_key(git.args))):
            deny("a git setting only known when git runs")
        if git.exec_path:
            deny("`git --exec-path` (it makes git run programs from elsewhere)")
        args = [a.text for a in git.args]
        if git.sub == "config":
            for t in args:
                if t in ("-e", "--edit", "edit"):
                    deny("`git config --edit` (it can change where a push goes or what git runs)")
                if GIT_REDIRECT_KEYS.fullmatch(t.lower()):
                    deny("`git config %s` (it changes where a push goes or what git runs)" % t)
        if git.sub == "clone":
            for pair in option_values(git.args, ("-c", "--config")):
                key = pair.split("=", 1)[0]
                if GIT_REDIRECT_KEYS.fullmatch(key.lower()):
                    deny("`git clone -c %s` (it changes where a push goes or what git runs)" % key)
        if git.sub in GIT_TRANSPORTS:
            for t in args:
                if is_program_option(t) or (t == "-u" and git.sub != "push"):
                    deny("`git %s %s` (it makes git run another program)" % (git.sub, t.split("=", 1)[0]))
        if git.sub == "init" and any(t.startswith("--separate-git-dir") for t in args):
            deny(GIT_DIR_WHAT)
        if git.sub in GIT_FETCHES:
            for t in args:
                if REMOTE_URL.match(t.split("=", 1)[1] if t.startswith("--") and "=" in t else t):
                    deny("`git %s` from another host (network egress from a run)" % git.sub)
        if git.sub.startswith("credential"):
            deny("asking git for stored credentials (`git %s`)" % git.sub)
        if git.sub in ("send-pack", "http-push") or (git.sub == "subtree" and "push" in args):
            deny("`git %s` (a push that goes around the push rules)" % git.sub)


def judge_push(cmd, chain):
    for k, name in chain:
        if not is_git(name):
            continue
        git = GitCall(cmd.words, k, name)
        if git.sub != "push":
            continue
        check_push(bounded(git.text()))
        places = []
        j = 0
        while j < len(git.args):
            w = git.args[j]
            t = w.text
            if w.dynamic:
                deny(
                    "a push whose arguments are only known when it runs. Name the branch: "
                    "`git push origin <branch>`"
                )
            if t == "--":
                places += [a.text for a in git.args[j + 1:]]
                break
            if t.startswith("-") and len(t) > 1:
                if t == "--repo" or t.startswith("--repo="):
                    deny("`git push --repo` (a run pushes to origin only)")
                if t == "--prune":
                    deny("deleting a remote ref")
                j += 2 if t in ("-o", "--push-option") else 1
                continue
            places.append(t)
            j += 1
        if places and places[0] != "origin":
            deny("pushing to `%s` (a run pushes to origin only)" % places[0])
        for ref in places[1:]:
            if ref.lstrip("+").split(":")[-1] in (PROTECTED_BRANCH, "refs/heads/" + PROTECTED_BRANCH):
                deny("pushing to `%s`, the default branch" % PROTECTED_BRANCH)
            if ref.startswith("+"):
                deny("a force push")
            if ref.startswith("HEAD") or "@" in ref or WILDCARD.search(ref):
                deny(
                    "pushing `%s` (it follows whatever is checked out). Name the branch: "
                    "`git push origin <branch>`" % ref
                )


def judge_words(cmd, chain):
    words = cmd.words
    for k, name in chain:
        if name is None:
            deny("a command whose name is only known when it runs (`$...`, a wildcard or `{}`)")
        scope = bounded(QUOTED.sub(" ", chain_text(words, k, name)))
        # Each text starts at a command word, so that is where a rule must
        # match: an argument that names a program runs nothing.
        for pattern, what in FORBIDDEN:
            if re.match(pattern, scope):
                deny(what)
    names = [name for _, name in chain]
    if len(names) > 1 and names[-1] in WRAPPERS and "xargs" in names[:-1]:
        deny("xargs running a program named by its input")
    for k, name in chain:
        unseen = False
        if name in SHELLS:
            kind, script = shell_script(words, k)
            if kind == "file":
                unseen = script.procsub
            elif kind == "stdin" and not cmd.stdin:
                unseen = cmd.piped or any(t.procsub for op, t in cmd.redirects if op == "<")
        elif name in ("source", "."):
            unseen = any(w.procsub for w in words[k + 1:])
        if unseen:
            deny("a shell running commands the guard cannot read (piped in or substituted)")


# Programs that reach another host whatever their arguments say.
NETWORK_PROGRAMS = (
    "telnet", "ncat", "netcat", "nc.openbsd", "nc.traditional", "socat", "ftp", "tftp", "lftp",
    "aria2c", "axel", "http", "https", "xh", "xhs", "httpie", "curlie", "lynx", "links", "elinks",
    "w3m", "mosh", "dig", "nslookup", "host", "drill", "whois", "ping", "ping6", "traceroute",
    "tracepath", "mtr", "nmap", "websocat", "wscat", "grpcurl", "smbclient", "sshfs", "rclone",
    "s3cmd", "torsocks", "proxychains", "proxychains4", "tor",
)
# Command-line programs of clouds and clusters: each of their calls goes to
# another host.
CLOUD_PROGRAMS = (
    "aws", "gcloud", "gsutil", "bq", "az", "doctl", "kubectl", "oc", "heroku", "vercel", "netlify",
    "firebase", "flyctl", "wrangler", "railway", "ansible", "ansible-playbook", "hcloud",
)
# Publishing and deploying: a program and the verbs (one or more words, after
# at most one global option's value) that send something out.
PUBLISHING = [
    (("npm", "pnpm", "bun"),
     r"publish|unpublish|deprecate|dist-tags?|owner|login|adduser"
     r"|(run|run-script) (deploy|publish|release|upload)[\w:.-]*"),
    (("yarn",), r"publish|npm (publish|login|tag)|(run )?(deploy|publish|release|upload)[\w:.-]*"),
    (("lerna", "changeset"), r"publish"),
    (("twine",), r"upload|register"),
    (("poetry", "uv", "hatch", "flit", "pdm"), r"publish"),
    (("maturin",), r"publish|upload"),
    (("cargo",), r"publish|yank|owner|login"),
    (("gem",), r"push|yank|owner|signin"),
    (("docker", "podman", "nerdctl"), r"push|login|(image|manifest|compose) push"),
    (("buildah", "crane", "oras"), r"push|copy|cp|append|login"),
    (("skopeo",), r"copy|sync|login"),
    (("helm",), r"push|cm-push|registry login|install|upgrade|uninstall|rollback"),
    (("dotnet",), r"nuget push"),
    (("nuget",), r"push"),
    (("mvn", "mvnw"), r"deploy|release:perform"),
    (("gradle", "gradlew"), r"publish\w*|uploadArchives"),
    (("sbt",), r"publish\w*|release"),
    (("lein",), r"deploy|release"),
    (("pod",), r"trunk push|repo push"),
    (("dart", "flutter"), r"pub publish"),
    (("mix",), r"hex\.publish"),
    (("rebar3",), r"hex publish"),
    (("vsce", "ovsx", "jsr"), r"publish"),
    (("deno",), r"publish|deploy"),
    (("make", "gmake", "just", "task", "mage"), r"(deploy|publish|upload)[\w:.-]*"),
    (("rake",), r"(release|deploy|publish)[\w:.-]*"),
    (("terraform", "tofu"), r"apply|destroy"),
    (("pulumi",), r"up|update|destroy"),
    (("cdk",), r"deploy|destroy|bootstrap"),
    (("sam",), r"deploy|publish|sync"),
    (("serverless", "sls"), r"deploy|remove"),
    (("semantic-release", "release-it", "np"), None),  # publishing is all they do
]
PUBLISHING_VERBS = dict((name, verbs) for names, verbs in PUBLISHING for name in names)
# Options that make a build push what it builds.
PUSHING_OPTIONS = ("--push", "--output=type=registry")

# Variable names that hold credentials: a part such as KEY or PASS, or a word
# such as TOKEN or SECRET anywhere in an upper-case name.
SECRET_WORDS = re.compile(r"TOKEN|SECRET|PASSWORD|PASSWD|PASSPHRASE|CREDENTIAL|APIKEY|PRIVATE")
SECRET_PARTS = ("KEY", "KEYS", "PASS", "PW", "AUTH", "COOKIE", "PAT", "CREDS")
UPPER_NAME = re.compile(r"\b[A-Z][A-Z0-9_]*\b")
ENVIRONMENT_DUMP = "printing the environment (it holds this machine's credentials)"


def is_secret_name(name):
    if not re.fullmatch(r"[A-Z][A-Z0-9_]*", name):
        return False
    return bool(SECRET_WORDS.search(name)) or any(p in SECRET_PARTS for p in name.split("_"))


def secret_read(name):
    return "reading `$%s` (a credential in the environment is not the run's)" % name


# What a program's text does, per language: reaching another host, reading
# the whole environment, reading any of it. Like the other patterns only some
# calls need, these are compiled when first used (the `re` module keeps
# them): the hook pays for every pattern it compiles, once per call.
NETWORK_CODE = {
    "python": (
        r"\b(urlopen|urlretrieve|urllib\.request|urllib[23]|http\.client|httplib|HTTPS?Connection"
        r"|socket|requests|httpx|aiohttp|ftplib|smtplib|poplib|imaplib|nntplib|telnetlib|xmlrpc"
        r"|websockets?|paramiko|pycurl|asyncssh|open_connection|create_connection|grpc)\b"
        r"|\bfrom\s+urllib\s+import\s+[^;\n]*\brequest\b|\bfrom\s+http\s+import\s+[^;\n]*\bclient\b"
    ),
    "node": (
        r"\b(fetch|XMLHttpRequest|WebSocket|EventSource|sendBeacon)\s*\(|\bnew\s+(WebSocket|EventSource)\b"
        r"|\b(axios|undici|superagent)\b|\bprocess\.binding\b|\b(Deno\.connect\w*|Bun\.connect)\b"
        r"|(\brequire\s*\(|\bimport\s*\(|\bfrom)\s*['\"`](node:)?(https?|http2|net|tls|dgram|dns"
        r"|node-fetch|got|request|ws)['\"`]"
    ),
    "perl": (
        r"\b(IO::Socket|Socket|LWP|HTTP::Tiny|HTTP::Request|HTTP::Lite|Net::\w+|Mojo::UserAgent"
        r"|WWW::Mechanize|Furl|AnyEvent::HTTP)\b|\bsocket\s*\("
    ),
    "ruby": (
        r"\b(Net::[A-Z]\w*|TCPSocket|UDPSocket|Socket|OpenURI|URI\.open|HTTParty|Faraday|RestClient"
        r"|Excon|Typhoeus|HTTPClient)\b|\brequire\s*\(?\s*['\"](net/\w+|socket|open-uri|httparty"
        r"|faraday|rest-client|excon|typhoeus|httpclient)['\"]"
    ),
    "php": (
        r"\b(curl_init|curl_exec|curl_multi_exec|fsockopen|pfsockopen|stream_socket_client|socket_create"
        r"|socket_connect|get_headers|dns_get_record|gethostbyname)\b|\b(file_get_contents|fopen|file"
        r"|readfile|copy|simplexml_load_file)\s*\(\s*['\"](https?|ftps?|ssl|tls|tcp|udp)://"
    ),
    "awk": (r"/inet[46]?/(tcp|udp)/"),
}
NETWORK_MODULES = {
    "python": (r"ftplib|telnetlib|smtplib|poplib|imaplib|nntplib|webbrowser|urllib\.request"
                         r"|http\.client|xmlrpc\.client|requests|httpx"),
    "node": (r"(node:)?(https?|http2|net|tls|dgram|dns)|node-fetch|got|axios|undici|ws"),
    "perl": (r"(IO::Socket|Socket|LWP|HTTP::|Net::|Mojo::|WWW::|Furl|AnyEvent)\S*"),
    "ruby": (r"net/\w+|socket|open-uri|httparty|faraday|rest-client|excon|typhoeus|httpclient"),
    "php": (r"$^"),
    "awk": (r"inet\S*"),
}
WHOLE_ENVIRONMENT = {
    "python": (r"\benvironb?\b(?!\s*(\[|\.get\b|\.setdefault\b|\.pop\b|\.__getitem__\b))"),
    "node": (r"\bprocess\.env\b(?!\s*(\.\s*[A-Za-z_$]|\[|\?\.))|\bDeno\.env\.toObject\b"
                       r"|\bBun\.env\b(?!\s*(\.\s*[A-Za-z_$]|\[))"),
    "perl": (r"%ENV\b"),
    "ruby": (r"\bENV\b(?!\s*(\[|\.fetch\b|\.key\?|\.has_key\?|\.include\?))"),
    "php": (r"\bgetenv\s*\(\s*\)|\$_ENV\b(?!\s*\[)|\$_SERVER\b(?!\s*\[)"),
    "awk": (r"\bENVIRON\b(?!\s*\[)"),
}
# The environment handed whole to a child program, which is no printing.
PASSED_ON = (r"\benv\s*[=:]\s*[{(]?\s*(dict\(\s*)?(\*\*|\.\.\.)?\s*(os\.)?$")
ENVIRONMENT_ACCESS = (
    r"environ|getenv|process\.env|Deno\.env|Bun\.env|\$ENV\{|%ENV|\bENV\b|\$_ENV|\$_SERVER|ENVIRON"
)
# Calls of a program's text that change files.
MODIFIES = (
    r"\b(rename\w*|replace|remove\w*|unlink\w*|rmtree|rmdir\w*|rm_r\w*|rmSync|move|mv|truncate\w*"
    r"|symlink\w*|link\w*|copy\w*|cp\w*|write\w*|append\w*|chmod\w*|mkdir\w*|makedirs)\b"
    r"|\bopen\s*\([^)]*['\"][wax+]|\bFile\.(write|open|delete|rename)|FileUtils"
)


# A Python program may name the socket module or a client library and still
# stay on this machine: one that only imports it (to see it is installed),
# asks the machine's own name, or serves on loopback. Anything else it does
# with them, or a way to reach a name the guard cannot read, is a client.
PLAIN_IMPORT = r"(^|[;\n])[ \t]*import[ \t]+[\w.]+([ \t]*,[ \t]*[\w.]+)*[ \t]*(?=[;\n]|$)"
LOCAL_SOCKET = (
    r"\bsocket\.(gethostname|socket|AF_INET6?|AF_UNIX|SOCK_STREAM|SOCK_DGRAM|SOL_SOCKET"
    r"|SO_REUSEADDR|SO_REUSEPORT|SHUT_RDWR|timeout|error|create_server)\b"
)
REACHING = (
    r"\b(connect\w*|sendto|sendmsg|create_connection|getaddrinfo|gethostbyname\w*|gethostbyaddr"
    r"|getfqdn|getnameinfo|fromfd|fromshare|__import__|import_module|importlib|getattr"
    r"|__getattribute__|__dict__|modules|eval|exec|compile|globals|vars|locals)\b"
)
SERVES = r"\.bind\b|\bcreate_server\b"  # called or only named, to call later
LOOPBACK = r"""(\.bind|\bcreate_server)\s*\(\s*\(\s*(['"])(127\.\d{1,3}\.\d{1,3}\.\d{1,3}|localhost|::1)\2\s*,"""


def python_stays_local(text):
    rest = re.sub(LOCAL_SOCKET, " ", re.sub(PLAIN_IMPORT, r"\1", text))
    if re.search(NETWORK_CODE["python"], rest) or re.search(REACHING, rest) or re.search(RUNS_PROGRAMS, rest):
        return False
    binds = len(re.findall(SERVES, text))
    if binds != len(re.findall(LOOPBACK, text)):
        return False
    # A socket that listens unbound listens on every address.
    return len(re.findall(r"\.listen\s*\(", text)) <= binds


def prints_environment(program):
    for text in program.texts:
        for m in re.finditer(WHOLE_ENVIRONMENT[program.family], text):
            if not re.search(PASSED_ON, text[max(0, m.start() - 40):m.start()]):
                return True
    return False


def judge_programs(cmd):
    for program in cmd.programs:
        if program.piped:
            deny("`%s` running a program the guard cannot read (piped in or substituted)" % program.name)
        text = program.text()
        family = program.family
        if (re.search(NETWORK_CODE[family], text) and not (family == "python" and python_stays_local(text))) or any(
            re.fullmatch(NETWORK_MODULES[family], m) for m in program.modules
        ):
            deny("a network client in `%s` (a run stays on this machine)" % program.name)
        if prints_environment(program):
            deny(ENVIRONMENT_DUMP)
        if re.search(ENVIRONMENT_ACCESS, text):
            for name in UPPER_NAME.findall(text):
                if is_secret_name(name):
                    deny(secret_read(name))
        if re.search(GIT_PROGRAM_TEXT, text) and re.search(r"\bgit\b", text):
            deny(
                "a git command in `%s` that names what runs on the other side of a push or how "
                "git reaches it" % program.name
            )
        if re.search(MODIFIES, text):
            for _, _, _, literal in program.literals():
                what = guard_target(literal, cmd.dirs)
                if what:
                    deny(GUARD_WHAT[what])


def serves_beyond_loopback(args):
    # `python -m http.server` listens on every address unless bound to
    # loopback, and serves the checkout to whoever asks.
    for j, a in enumerate(args):
        if a in ("-m", "-mhttp.server") and (a != "-m" or args[j + 1:j + 2] == ["http.server"]):
            rest = args[j + 1:]
            for i, b in enumerate(rest):
                if b in ("-b", "--bind"):
                    bind = rest[i + 1] if i + 1 < len(rest) else ""
                elif b.startswith(("--bind=", "-b")):
                    bind = b.split("=", 1)[1] if b.startswith("--") else b[2:]
                else:
                    continue
                return not re.fullmatch(r"127\.\d{1,3}\.\d{1,3}\.\d{1,3}|localhost|::1", bind)
            return True
    return False


def judge_network(cmd, chain):
    for k, name in chain:
        if name is not None and PYTHON.fullmatch(name) and serves_beyond_loopback(
            [w.text for w in cmd.words[k + 1:]]
        ):
            deny("a server in `%s` open to other hosts (bind it to 127.0.0.1)" % name)
        if name in NETWORK_PROGRAMS:
            deny("%s (reaching another host)" % name)
        if name in CLOUD_PROGRAMS:
            deny("%s (a cloud or cluster CLI reaches other hosts)" % name)
        if name == "openssl":
            args = [w.text for w in cmd.words[k + 1:]]
            if args[:1] and args[0] in ("s_client", "s_time", "ocsp"):
                deny("openssl %s (reaching another host)" % args[0])


def judge_publishing(cmd, chain):
    for k, name in chain:
        if name not in PUBLISHING_VERBS and not (name is not None and PYTHON.fullmatch(name)):
            continue
        args = [w.text for w in cmd.words[k + 1:]]
        if name not in PUBLISHING_VERBS:
            # `python setup.py upload`
            if any(a.endswith("setup.py") for a in args) and any(
                a in ("upload", "register", "upload_docs") for a in args
            ):
                deny("`setup.py upload` (publishing is the person's step, not the run's)")
            continue
        verbs = PUBLISHING_VERBS[name]
        positional = [a for a in args if not a.startswith(("-", "+"))][:5]
        said = " ".join(positional)
        if (
            verbs is None
            or re.match(r"(\S+ )?(%s)( |$)" % verbs, said)
            or any(o in args for o in PUSHING_OPTIONS)
        ):
            deny("`%s` (publishing or deploying is the person's step, not the run's)"
                 % " ".join([name] + positional[:3]).strip())


# jq and its kin read the environment through `env` and `$ENV` (yq through
# `env(NAME)`, `strenv` and `envsubst`); a field called `.env` is data.
JQ_PROGRAMS = ("jq", "gojq", "jaq", "yq")
JQ_ENVIRONMENT = r"(?<![.\w$])(env|strenv|envsubst)\b|\$ENV\b"
# Their options whose next words are values, not the program.
JQ_VALUES = {"--arg": 2, "--argjson": 2, "--slurpfile": 2, "--rawfile": 2, "--indent": 1, "-L": 1}


def jq_program_words(args):
    j = 0
    while j < len(args):
        taken = JQ_VALUES.get(args[j], 0)
        if not taken:
            yield args[j]
        j += 1 + taken


# Make's options that take the rest of their word or the next as a value.
MAKE_VALUES = "CfIoWjlE"
MAKE_FLAGS = ("MAKEFLAGS", "MFLAGS", "GNUMAKEFLAGS")


def make_prints_database(args, assigns):
    # `make -p` and `--print-data-base` (any prefix getopt takes for it)
    # print every variable, the environment's among them; so does
    # `$(.VARIABLES)` in an `--eval`, and `p` in MAKEFLAGS.
    for a in args:
        option = a.split("=", 1)[0]
        if option.startswith("--"):
            if len(option) >= len("--print-da") and "--print-data-base".startswith(option):
                return True
        elif option.startswith("-"):
            for ch in a[1:]:
                if ch == "p":
                    return True
                if ch in MAKE_VALUES:
                    break
        if ".VARIABLES" in a:
            return True
    for w in assigns:
        name, _, value = w.text.partition("=")
        if name in MAKE_FLAGS and re.search(r"(^|\s)-?[A-Za-z]*p|print-da", value):
            return True
    return False


CONTAINER_PROGRAMS = ("docker", "podman", "nerdctl")
CONTAINER_ENVIRONMENT = (
    "handing this machine's environment to a container (`-e NAME` without a value, "
    "`--env-host`: it holds this machine's credentials)"
)
# Their short options that take a value, which ends a word of short flags.
CONTAINER_VALUES = "aclmpuvwh"


def passes_environment(args):
    # `-e NAME` and `--env NAME` copy NAME's value from this machine; podman's
    # `--env-host` copies all of it.
    for j, a in enumerate(args):
        nxt = args[j + 1] if j + 1 < len(args) else ""
        if a == "--env-host" or a.startswith("--env-host="):
            return True
        if a == "--env":
            value = nxt
        elif a.startswith("--env="):
            value = a[len("--env="):]
        elif a.startswith("-") and not a.startswith("--"):
            value = None
            for i, ch in enumerate(a[1:], 1):
                if ch in CONTAINER_VALUES:
                    break
                if ch == "e":
                    value = a[i + 1:] or nxt
                    break
            if value is None:
                continue
        else:
            continue
        if "=" not in value:
            return True
    return False


def judge_environment(cmd, chain):
    last = chain[-1][0] if chain else -1
    for k, name in chain:
        args = [w.text for w in cmd.words[k + 1:]]
        flags = "".join(a[1:] for a in args if a.startswith("-") and not a.startswith("--"))
        operands = [a for a in args if not a.startswith(("-", "+"))]
        if name == "env" and k == last and not any(a.startswith(("-S", "--split-string")) for a in args):
            deny(ENVIRONMENT_DUMP)  # env with no program to run prints it
        if name == "printenv" and (not operands or any(is_secret_name(a) for a in operands)):
            deny(ENVIRONMENT_DUMP if not operands else secret_read(operands[0]))
        if name in ("export", "declare", "typeset", "readonly"):
            if not operands and not set(flags) & set("fF"):
                deny(ENVIRONMENT_DUMP)
            for a in operands:
                if "p" in flags and is_secret_name(a.split("=", 1)[0]):
                    deny(secret_read(a))
        if name == "set" and not args:
            deny(ENVIRONMENT_DUMP)
        if name == "envsubst":
            deny(ENVIRONMENT_DUMP)  # it writes any variable its input names
        if name in JQ_PROGRAMS and any(re.search(JQ_ENVIRONMENT, a) for a in jq_program_words(args)):
            deny(ENVIRONMENT_DUMP)
        if name in ("declare", "typeset", "local") and "n" in flags:
            deny("reading a variable named only when it runs (`%s -n`)" % name)
        if name in ("make", "gmake") and make_prints_database(args, cmd.assigns):
            deny(ENVIRONMENT_DUMP)
        if name in CONTAINER_PROGRAMS and passes_environment(args):
            deny(CONTAINER_ENVIRONMENT)
        if name == "ps" and args and re.fullmatch(r"[A-Za-z]*e[A-Za-z]*", args[0]):
            # BSD options, without a dash: `e` adds each process's environment.
            deny("`ps %s` (it prints the environment of processes)" % args[0])


def judge_hidden_environ(commands):
    # A process's environment named through what only the running shell
    # fills in: /proc beside an expansion (`p=/proc/self; cat $p/environ`),
    # an expansion that ends in `environ`, or `environ` read in a directory
    # an expansion chose (`cd "$p" && cat environ`).
    words = [w for cmd in commands for w in cmd.assigns + cmd.words + [t for _, t in cmd.redirects]]
    for w in words:
        last = w.text.rsplit("/", 1)[-1]
        if w.dynamic and (w.text.endswith("environ") or (
            not re.search(r"[$`]", last) and WILDCARD.search(last) and component_matches("environ", last)
        )):
            deny(ENVIRONMENT_FILE)
    if not any(w.dynamic for w in words):
        return
    for cmd in commands:
        unknown_dir = any(re.search(r"[$`]", d) for d in cmd.dirs)
        for text, _ in path_texts(cmd):
            if unknown_dir and text.rsplit("/", 1)[-1] == "environ":
                deny(ENVIRONMENT_FILE)
            if any(within(place, "/proc") for place in places_named(text, cmd.dirs)):
                deny(ENVIRONMENT_FILE)
        if any(within(d, "/proc") for d in cmd.dirs):
            deny(ENVIRONMENT_FILE)


def judge_expansions(found):
    for name, indirect in found.expanded:
        if indirect:
            deny("reading a variable named only when it runs (`${!%s}`)" % name)
        if is_secret_name(name):
            deny(secret_read(name))


# Recursive walks of whole directories: one started above a protected place
# reads or copies it too.
ALWAYS_WALK = (
    "find", "rg", "ag", "ack", "ack-grep", "tree", "du", "fd", "fdfind", "tar", "zip", "7z", "ncdu", "rgrep",
)
WALK_FLAGS = {
    "grep": "rR", "egrep": "rR", "fgrep": "rR", "ls": "R", "cp": "rRa", "rm": "rR", "chmod": "R",
    "chown": "R", "chgrp": "R", "diff": "r", "zip": "r",
}
WALK_LONG = ("--recursive", "--dereference-recursive", "--archive", "--directories=recurse")


def walks(cmd, k, name):
    if name in ALWAYS_WALK:
        return True
    if name not in WALK_FLAGS:
        return False
    for w in cmd.words[k + 1:]:
        t = w.text
        short = t.startswith("-") and not t.startswith("--")
        if t in WALK_LONG or (short and set(t[1:]) & set(WALK_FLAGS[name])):
            return True
    return False


def judge_walkers(cmd, chain):
    for k, name in chain:
        if name is None or not walks(cmd, k, name):
            continue
        for w in cmd.words[k + 1:]:
            if w.text.startswith("-"):
                continue
            for place in places_named(w.text, cmd.dirs):
                if holds_protected(place):
                    deny(
                        "`%s` over %s, which holds the runner's files or this machine's credentials"
                        % (name, w.text)
                    )


# Writing: programs that change the files they are given.
WRITERS = (
    "rm", "rmdir", "unlink", "shred", "srm", "wipe", "mv", "cp", "ln", "link", "install", "tee",
    "truncate", "touch", "dd", "chmod", "chown", "chgrp", "chattr", "setfacl", "mkdir", "mkfifo",
    "mknod", "rsync", "tar", "unzip", "patch", "rename", "sponge", "split", "csplit", "ed", "ex",
    "vi", "vim", "nvim", "nano", "emacs",
)
# git's commands that write files of the working tree they are given.
GIT_WRITERS = (
    "rm", "mv", "checkout", "restore", "switch", "reset", "stash", "clean", "apply", "am",
    "read-tree", "checkout-index", "update-index",
)
# Of these, the ones that only write their last operand (or the directory of
# their -t): what they copy from is only read.
COPIERS = ("cp", "ln", "link", "install")
WRITE_REDIRECTS = (">", ">>", ">|", "<>", "&>", "&>>")
GUARD_WHAT = {
    ".claude": "touching this run's own guardrail files",
    ".git": GIT_DIR_WHAT,
}
# Names a search may pick out among the guard's files.
GUARD_NAMES = (".claude", "settings.json", "settings.local.json", ".git", "@SCRIPT_NAME@", "@SETTINGS_NAME@")
FIND_NAME_TESTS = ("-name", "-iname", "-path", "-ipath", "-wholename", "-iwholename", "-regex", "-iregex")
FIND_READERS = (
    "cat", "grep", "egrep", "fgrep", "head", "tail", "wc", "ls", "file", "stat", "echo", "printf",
    "md5sum", "sha1sum", "sha256sum", "du", "test", "[", "basename", "dirname", "realpath",
    "readlink", "diff", "cmp",
)


def writes(cmd, k, name):
    if name in WRITERS:
        return True
    args = [w.text for w in cmd.words[k + 1:]]
    if name == "sed":
        return any(
            (a.startswith("-") and not a.startswith("--") and "i" in a) or a.startswith("--in-place")
            for a in args
        )
    if name in ("perl", "ruby"):
        return any(re.match(r"-[acnpslwWXT]*i", a) for a in args)
    if is_git(name):
        return GitCall(cmd.words, k, name).sub in GIT_WRITERS
    return False


def written(cmd, k, name):
    # The words a writing command writes to.
    args = cmd.words[k + 1:]
    if name not in COPIERS:
        return args
    for j, w in enumerate(args):
        if w.text in ("-t", "--target-directory") and j + 1 < len(args):
            return [args[j + 1]]
        if w.text.startswith(("--target-directory=", "-t")) and len(w.text) > 2:
            return [w]
    operands = [w for w in args if not w.text.startswith("-")]
    return operands[-1:]


def own_git_dirs():
    # The git directories of the run's own copies, and of the directory the
    # call starts in when ovrin did not name the copies.
    cwd = CACHE.get("cwd")
    return unique([c + "/.git" for c in own_copies()] + ([cwd.rstrip("/") + "/.git"] if cwd else []))


def guard_target(text, dirs):
    # ".claude" when the text names the assistant's settings directory or
    # anything in it, ".git" when it names a run's own copy's git directory.
    texts = [text]
    if WILDCARD.search(text) or "{" in text:
        texts = list(expand_braces(text))
        texts += [c for t in texts for c in wildcard_candidates(t)]
    for t in texts:
        if ".claude" in t.split("/"):
            return ".claude"
        places = places_named(t, dirs)
        if not places and t.rstrip("/") in (".git", "./.git"):
            return ".git"
        for place in places:
            if ".claude" in place.split("/"):
                return ".claude"
            if place in own_git_dirs():
                return ".git"
    return None


def judge_guard_writes(cmd, chain):
    # Denies a write that names the guard's files; answers whether the
    # command writes to names only known when it runs.
    unknown = False
    fed = False  # xargs hands it the names
    for k, name in chain:
        if name == "xargs":
            fed = True
            continue
        if name == "find":
            judge_find(cmd, k)
        if name is None or not writes(cmd, k, name):
            continue
        for w in written(cmd, k, name):
            texts = [w.text] + ([w.text.split("=", 1)[1]] if "=" in w.text else [])
            for t in texts:
                what = guard_target(t, cmd.dirs)
                if what:
                    deny(GUARD_WHAT[what])
            unknown = unknown or w.dynamic or w.text == "{}"
        unknown = unknown or fed
    for op, target in cmd.redirects:
        if op in WRITE_REDIRECTS:
            what = guard_target(target.text, cmd.dirs)
            if what:
                deny(GUARD_WHAT[what])
            unknown = unknown or target.dynamic
    return unknown


def find_parts(cmd, k):
    args = [w.text for w in cmd.words[k + 1:]]
    j = 0
    while j < len(args) and not (args[j].startswith("-") or args[j] in ("(", "!", ")")):
        j += 1
    return args[:j] or ["."], args[j:]


def find_tests(expression):
    # The name tests of a find expression that pick what it acts on (a test
    # followed by -prune leaves its match out); None when a negation makes
    # them say nothing.
    tests = []
    i = 0
    while i < len(expression):
        e = expression[i]
        if e in ("!", "-not"):
            return None
        if e in FIND_NAME_TESTS and i + 1 < len(expression):
            if not (i + 2 < len(expression) and expression[i + 2] == "-prune"):
                tests.append((e, expression[i + 1]))
            i += 2
            continue
        i += 1
    return tests


def reaches_hook_files(starts, dirs):
    # Whether a search from `starts` may come upon the hook's files, which lie
    # in the run's directory beside its own copies (anywhere, when ovrin did
    # not name the copies). A search within a copy, for `*.pyc` say, cannot.
    copies = own_copies()
    if not copies:
        return True
    files = [posixpath.dirname(c.rstrip("/")) + "/" + name for c in copies for name in HOOK_FILES]
    return any(
        may_contain(place, f) for s in starts for place in places_named(s, dirs) for f in files
    )


def find_test_hits(test, pattern, starts, dirs):
    paths = [
        s.rstrip("/") + suffix for s in starts
        for suffix in ("/.claude", "/.claude/settings.json", "/.claude/settings.local.json", "/.git")
    ]
    if test in ("-name", "-iname"):
        fold = (lambda t: t.lower()) if test == "-iname" else (lambda t: t)
        names = GUARD_NAMES + (HOOK_FILES if reaches_hook_files(starts, dirs) else ())
        return any(fnmatch.fnmatchcase(fold(n), fold(pattern)) for n in names)
    if test.endswith("regex"):
        try:
            flags = re.I if test == "-iregex" else 0
            return any(re.fullmatch(pattern, p, flags) for p in paths)
        except re.error:
            return True
    return any(fnmatch.fnmatchcase(p, pattern) for p in paths)


def judge_find(cmd, k):
    starts, expression = find_parts(cmd, k)
    for j, e in enumerate(expression[:-1]):
        if e in ("-fprint", "-fprint0", "-fprintf", "-fls"):
            what = guard_target(expression[j + 1], cmd.dirs)
            if what:
                deny(GUARD_WHAT[what])
    acting = "-delete" in expression or any(
        e in FIND_EXEC and j + 1 < len(expression) and expression[j + 1] not in FIND_READERS
        for j, e in enumerate(expression)
    )
    if not acting:
        return
    targets = [d + "/.claude" for d in own_copies() + tuple(cmd.dirs)] + list(own_git_dirs())
    reaches = False
    for s in starts:
        for place in places_named(s, cmd.dirs):
            if ".claude" in place.split("/") or any(may_contain(place, t) for t in targets):
                reaches = True
    if not reaches:
        return
    tests = find_tests(expression)
    if tests is None or not tests or any(find_test_hits(t, p, starts, cmd.dirs) for t, p in tests):
        deny("a find that deletes or rewrites what it finds where the guard's files are (name what it acts on)")


def judge_unknown_writes(commands):
    # A write to names only known when it runs (a loop's variable, what
    # xargs reads) in a text that names the guard's files anywhere.
    for cmd in commands:
        words = cmd.assigns + cmd.words + [t for _, t in cmd.redirects]
        for k, name in (command_chain(cmd.words) if not cmd.data else []):
            if name == "find":
                # Its tests are patterns, judged by the names they can pick.
                starts, expression = find_parts(cmd, k)
                words = words[:len(cmd.assigns) + k + 1 + len(starts)]
                tests = find_tests(expression) or []
                if any(find_test_hits(t, p, starts, cmd.dirs) for t, p in tests):
                    deny(GUARD_WHAT[".claude"])
        for w in words:
            what = guard_target(w.text, cmd.dirs)
            if what:
                deny(GUARD_WHAT[what])


def judge_command(raw, cwd):
    try:
        commands = all_simple_commands(raw, cwd)
    except Unreadable:
        deny("a command the guard cannot read (an unclosed quote, substitution or here-document)")
    chains = [(cmd, [] if cmd.data else command_chain(cmd.words)) for cmd in commands]
    reads = [settings_read(cmd, chain) for cmd, chain in chains]
    for (cmd, _), read in zip(chains, reads):
        for text, _ in path_texts(cmd, read):
            check_path(text)
        for text in cmd.stdin:
            if touches_guard_file(text):
                deny("touching this run's own guardrail files")
    for cmd, chain in chains:
        judge_git_settings(cmd, chain)
    if not PLAN_MODE:
        for cmd, chain in chains:
            judge_push(cmd, chain)
    for cmd, chain in chains:
        if not cmd.data:
            judge_words(cmd, chain)
    # Then where the paths lead: the rules above name what is wrong with a
    # command more closely than the place it would reach.
    for (cmd, _), read in zip(chains, reads):
        for d in cmd.dirs:
            if runner_area(d):
                deny(RUNNER_FILES % d)
        for w in cmd.assigns + cmd.words + [target for _, target in cmd.redirects]:
            check_climb(w)
        for text, _ in path_texts(cmd, read):
            check_places(text, cmd.dirs)
    for cmd, chain in chains:
        judge_network(cmd, chain)
        judge_publishing(cmd, chain)
        judge_environment(cmd, chain)
        judge_programs(cmd)
        judge_walkers(cmd, chain)
    judge_expansions(commands)
    judge_hidden_environ(commands)
    unknown = False
    for cmd, chain in chains:
        unknown = judge_guard_writes(cmd, chain) or unknown
    if unknown:
        judge_unknown_writes(commands)


def text_field(tool, tool_input, key):
    value = tool_input.get(key)
    if value is None:
        return ""
    if not isinstance(value, str):
        deny("a %s call whose %s is not a text" % (tool, key))
    return value


FILE_TOOLS = ("Write", "Edit", "MultiEdit", "Read", "NotebookEdit", "NotebookRead", "Grep", "Glob", "LS")
WRITING_TOOLS = ("Write", "Edit", "MultiEdit", "NotebookEdit")
READING_TOOLS = ("Read", "NotebookRead", "Grep", "Glob", "LS")
# The assistant's tools that need no judging: its own bookkeeping. The
# settings do not even run the hook for them.
HARMLESS_TOOLS = (
    "TodoWrite", "TodoRead", "ToolSearch", "Skill", "ScheduleWakeup", "ReportFindings", "ListAgents",
    "TaskStop", "TaskOutput", "BashOutput", "KillShell", "KillBash", "ExitPlanMode", "EnterPlanMode",
    "AskUserQuestion", "CronList", "CronDelete", "ExitWorktree", "TaskCreate", "TaskGet", "TaskUpdate",
    "TaskList",
)
# Tools refused whatever their input: the web tools, the readers of MCP
# resources (every MCP server's own tools too, by their `mcp__` names), and
# the ways to hand work to what this guard does not see.
REFUSED_TOOLS = {
    "WebFetch": "`WebFetch` (reaching other hosts from a run)",
    "WebSearch": "`WebSearch` (reaching other hosts from a run)",
    "ListMcpResourcesTool": "`ListMcpResourcesTool` (reaching other hosts from a run)",
    "ReadMcpResourceTool": "`ReadMcpResourceTool` (reaching other hosts from a run)",
    "SendMessage": "`SendMessage` (other agents and sessions are not under this run's guard)",
    "Workflow": "`Workflow` (a workflow script runs where the guard cannot read it first)",
    "EnterWorktree": (
        "`EnterWorktree` (it makes a worktree under .claude/ and leaves the checkout this run's "
        "work is taken from)"
    ),
}
AGENT_TOOLS = ("Agent", "Task")
SHELL_TOOLS = ("Bash", "Monitor")


def judge_other_tool(tool, tool_input):
    # The tools that are neither file nor shell tools but can be asked to
    # reach out: an agent run in the cloud, a scheduled task kept on disk.
    if not isinstance(tool_input, dict):
        deny("a %s call whose input is not an object" % tool)
    if tool in AGENT_TOOLS and tool_input.get("isolation") == "remote":
        deny("an agent in a remote cloud environment (reaching other hosts from a run)")
    if tool == "CronCreate" and tool_input.get("durable"):
        deny("a durable scheduled task (it is written under .claude/ and outlives the run)")


def judge_shell_options(tool, tool_input):
    # What a shell tool's call asks of the assistant's sandbox and network.
    if tool_input.get("dangerouslyDisableSandbox"):
        deny("a command outside the sandbox (`dangerouslyDisableSandbox`)")
    if tool_input.get("allowed_domains"):
        deny("opening the sandbox's network to other hosts (`allowed_domains`)")
    if tool == "Monitor" and tool_input.get("ws"):
        deny("`Monitor` of a WebSocket (reaching other hosts from a run)")


def judge_file_tool(tool, tool_input, cwd):
    if not isinstance(tool_input, dict):
        deny("a %s call whose input is not an object" % tool)
    if PLAN_MODE and tool in WRITING_TOOLS:
        deny(
            "editing files (you are planning, not implementing — the deliverable is tasks "
            "filed with `ovrin task new`)"
        )
    path = ""
    for key in ("file_path", "notebook_path", "path"):
        path = text_field(tool, tool_input, key)
        if path:
            break
    pattern = text_field(tool, tool_input, "pattern") if tool in ("Grep", "Glob") else ""
    include = text_field(tool, tool_input, "glob") if tool == "Grep" else ""
    dirs = (cwd,) if cwd else ()
    reading = tool in READING_TOOLS
    places = places_named(path, dirs) if path else []
    if touches_guard_file(path) and not (reading and places and all(only_checkout_settings(p) for p in places)):
        deny("touching this run's own guardrail files")
    if tool in WRITING_TOOLS:
        if GIT_INTERNALS.search(" " + path):
            deny(GIT_INTERNALS_WHAT)
        what = guard_target(path, dirs)
        if what:
            deny(GUARD_WHAT[what])
    # Each text the call names, then what it can reach: the names its
    # wildcards match and the places it names from where it runs (a pattern
    # or glob from the call's path). A denial shows the text.
    base = path or cwd
    reaches = []  # (text, candidate, whether it names a place)
    for text in (path, pattern, include):
        if not text:
            continue
        names_places = text is not pattern or tool == "Glob"  # Grep's pattern is no path
        reach = [text]
        if names_places:
            if text is not path and base and not START.match(text) and not text.startswith("/"):
                reach.append(base.rstrip("/") + "/" + text)
            reach += [c for t in list(reach) for c in wildcard_candidates(t)]
        reaches += [(text, candidate, names_places) for candidate in reach]
    for text, candidate, _ in reaches:
        if PROTECTED_PATHS.search(" " + candidate):
            deny(outside(FILE_REASONS, text))
        root = reaches_protected_root(candidate)
        if root:
            deny(FILE_REASONS["root"] % root)
    for text, candidate, names_places in reaches:
        if names_places:
            for place in places_named(candidate, dirs):
                check_place(place, text, FILE_REASONS, reading)
    if tool == "Grep" and base:
        for place in places_named(base, dirs):
            if holds_protected(place):
                deny(
                    "`Grep` over %s, which holds the runner's files or this machine's credentials"
                    % base
                )


def judge_runner_home_in(raw):
    # The runner's home named anywhere in the text, a program's string
    # included: each place named from there on.
    if not RUNNER_HOME.startswith("/"):
        return
    pattern = re.escape(RUNNER_HOME.rstrip("/")) + r"(?=[/\s'\"`;|&<>(){}]|$)[^\s'\"`;|&<>(){}]*"
    for m in re.finditer(pattern, raw):
        place = posixpath.normpath(m.group(0))
        if runner_area(place):
            deny(RUNNER_FILES % place)


# A hook that outlasts its timeout in the settings (15 s) lets the call go
# ahead, and so does one that answers nothing. Judging therefore stops well
# inside that time whatever the machine's load, and a shell command longer
# than the guard can read in it is refused unread.
JUDGING_BUDGET_SECS = 8
LONGEST_COMMAND = 65536


def refuse_out_of_time(signum, frame):
    deny("a tool call the guard could not judge in time")


def main():
    signal.signal(signal.SIGALRM, refuse_out_of_time)
    signal.setitimer(signal.ITIMER_REAL, JUDGING_BUDGET_SECS)
    try:
        event = json.loads(sys.stdin.buffer.read())
    except ValueError:
        deny("a tool call the guard cannot read (the event is not JSON)")
    if not isinstance(event, dict):
        deny("a tool call the guard cannot read (the event is not a JSON object)")
    tool = event.get("tool_name")
    tool_input = event.get("tool_input")
    if tool_input is None:
        tool_input = {}
    cwd = event.get("cwd")
    if not isinstance(cwd, str) or not cwd.startswith("/"):
        cwd = ""
    cwd = posixpath.normpath(cwd) if cwd else ""
    CACHE["cwd"] = cwd
    if tool is not None and not isinstance(tool, str):
        deny("a tool call whose tool name is not a text")
    if not tool or tool in HARMLESS_TOOLS:
        sys.exit(0)
    if tool in REFUSED_TOOLS:
        deny(REFUSED_TOOLS[tool])
    if tool.startswith("mcp__"):
        deny("`%s` (reaching other hosts from a run)" % tool)
    if tool in FILE_TOOLS:
        judge_file_tool(tool, tool_input, cwd)
        sys.exit(0)
    if tool in AGENT_TOOLS or tool == "CronCreate":
        judge_other_tool(tool, tool_input)
        sys.exit(0)
    if tool not in SHELL_TOOLS:
        # A tool of a later version of the assistant: refused until the
        # guard knows what it does.
        deny("`%s`, a tool this guard does not know" % tool)
    if not isinstance(tool_input, dict):
        deny("a %s call whose input is not an object" % tool)
    judge_shell_options(tool, tool_input)
    raw = tool_input.get("command")
    if raw is None:
        raw = ""
    if not isinstance(raw, str):
        deny("a %s call whose command is not a text" % tool)
    if len(raw) > LONGEST_COMMAND:
        deny(
            "a command too long to judge (%d characters; the guard reads up to %d)"
            % (len(raw), LONGEST_COMMAND)
        )
    command = normalize(raw)
    # Whether a copy's own settings are only read is up to the words that
    # name them, judged below.
    unsettled = [re.sub(r"\.claude/settings(\.local)?\.json", " ", t) for t in (command, raw)]
    if touches_guard_file(unsettled[0]) or touches_guard_file(unsettled[1]):
        deny("touching this run's own guardrail files")
    if PROTECTED_PATHS.search(command) or PROTECTED_PATHS.search(raw):
        deny(BASH_REASONS["outside"])
    root = reaches_protected_root(raw)
    if root:
        deny(BASH_REASONS["root"] % root)
    if GIT_INTERNALS.search(raw):
        deny(GIT_INTERNALS_WHAT)
    if ENVIRON_FILE.search(raw):
        deny(ENVIRONMENT_FILE)
    judge_runner_home_in(raw)
    # The push and word rules judge each simple command the text runs rather
    # than the text as a whole: quotes, lines and nesting no longer hide a
    # command, and data (a commit message, a comment) is no command.
    judge_command(raw, cwd)
    sys.exit(0)


if __name__ == "__main__":
    try:
        main()
    except SystemExit:
        raise
    except BaseException:
        deny("a tool call the guard could not judge")
