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
import sys

# The run's own values, written in by ovrin as Python literals when it lays
# this file (each quoted placeholder is replaced whole).
PROTECTED_BRANCH = "@PROTECTED_BRANCH@"
PLAN_MODE = "@PLAN_MODE@"
PROTECTED_ROOTS = ["@PROTECTED_ROOTS@"]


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

PROTECTED_PATHS = re.compile(
    r"((^|[\s\"'=(:/])~?/?\.(ovrin|skav)/(repos|tasks|memory|reports|backup\.pass)(/|\b)"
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
    def __init__(self, piped, depth):
        self.assigns = []
        self.words = []
        self.redirects = []  # (operator, Word)
        self.stdin = []  # here-document bodies and here-strings
        self.piped = piped
        self.depth = depth


def opens_pattern(text):
    # Whether `text` holds a [class] or a {brace,list} the shell expands.
    # Quoting is not told apart here: a quoted one only costs a closer look.
    left = text.find("[")
    if left >= 0 and text.find("]", left + 1) > left + 1:
        return True
    left, right = text.find("{"), text.rfind("}")
    return 0 <= left < right and ("," in text[left:right] or ".." in text[left:right])


class Reader(object):
    def __init__(self, text, found, depth):
        if depth > MAX_NESTING:
            raise Unreadable()
        self.s = text
        self.n = len(text)
        self.i = 0
        self.found = found
        self.depth = depth
        self.substitutions = 0
        self.heredocs = []  # (Simple, delimiter, strip tabs, expands) awaiting their lines

    def read(self):
        self.read_list(None)
        if self.heredocs:
            raise Unreadable()

    def nested(self, text):
        Reader(text, self.found, self.depth + 1).read()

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
                piped = False
            elif c == ")":
                if end != ")":
                    raise Unreadable()
                self.i += 1
                break
            elif c in ";&|" and not self.s.startswith("&>", self.i):
                op = self.read_operator()
                if end == "case" and op in (";;", ";&", ";;&"):
                    break
                piped = op in ("|", "|&")
            elif c == "(":
                start = self.i
                self.i += 2
                if not (self.s.startswith("((", start) and self.skip_arithmetic()):
                    self.i = start + 1
                    self.read_list(")")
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
        cmd = Simple(piped, self.depth)
        self.found.append(cmd)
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
                Reader(body, self.found, self.depth + 1).read_expansions()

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
        while True:
            self.skip_blanks()
            c = self.peek()
            if c == "" or c in "\n;":
                return
            self.read_word()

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
                self.read_word()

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
                    self.read_list(")")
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
            self.read_list(")")
            self.substitutions -= 1
            w.expansion(s[start:self.i])
        elif nxt == "{":
            self.i = start + 2
            self.read_braced(quoted)
            w.expansion(s[start:self.i])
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


def read_simple_commands(text, depth=0):
    found = []
    Reader(text, found, depth).read()
    return found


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
}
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
GIT_PROGRAM_OPTIONS = re.compile(r"--(upload-pack|receive-pack|exec)(=.*)?")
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
                    inner = Simple(False, cmd.depth)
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
                inner = Simple(False, cmd.depth)
                inner.words = git.args[1:]
                yield inner


def all_simple_commands(text):
    found = read_simple_commands(text)
    k = 0
    while k < len(found):
        cmd = found[k]
        k += 1
        chain = command_chain(cmd.words)
        for script in scripts_within(cmd, chain):
            found += read_simple_commands(script, cmd.depth + 1)
        found += list(commands_within(cmd, chain))
    return found


# ---------------------------------------------------------------------------
# Paths in a command: every word unquoted, its wildcards and brace lists
# tried against the names the rules protect, and `..` resolved from where
# the command runs.

HOME_NAMES = (
    ".ssh", ".aws", ".config", ".claude", ".claude.json", ".ovrin", ".skav",
    ".git-credentials", ".gitconfig", ".netrc",
)
CHILD_NAMES = {
    ".ovrin": ("repos", "tasks", "memory", "reports", "backup.pass"),
    ".skav": ("repos", "tasks", "memory", "reports", "backup.pass"),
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
                names = (".claude", ".git", "@SCRIPT_NAME@", "@SETTINGS_NAME@")
            else:
                names = (".claude", ".git")
            hits = [
                name for name in names
                if fnmatch.fnmatchcase(name, comp) and (comp.startswith(".") or not name.startswith("."))
            ]
            grown += [p + [name] for name in hits] or [p + [comp]]
        paths = grown[:MAX_CANDIDATES]
    return ["/".join(p) for p in paths]


def root_matches_wildcards(text):
    parts = text.split("/")
    for root in PROTECTED_ROOTS:
        want = root.rstrip("/").split("/")
        if root and len(parts) >= len(want):
            if all(fnmatch.fnmatchcase(r, w) for r, w in zip(want, parts)):
                return root
    return None


def resolved(text, dirs):
    if not UP.search(text):
        return []
    if text.startswith(("/", "~")):
        return [posixpath.normpath(text)]
    return [posixpath.normpath(posixpath.join(d, text)) for d in dirs if d]


def path_texts(cmd, dirs):
    words = cmd.assigns + cmd.words + [target for _, target in cmd.redirects]
    for w in words:
        texts = [w.text]
        if w.wild:
            texts = expand_braces(w.text)
            texts += [c for t in texts for c in wildcard_candidates(t)]
        for t in texts:
            yield t, w.wild
            for r in resolved(t, dirs):
                yield r, w.wild


def check_path(text, wild):
    if touches_guard_file(text):
        deny("touching this run's own guardrail files")
    if PROTECTED_PATHS.search(" " + text):
        deny(
            "reaching outside this run (another repo's origin, the backup passphrase, or this "
            "machine's credentials). Your repository is the clone you are standing in"
        )
    root = reaches_protected_root(text) or (root_matches_wildcards(text) if wild else None)
    if root:
        deny(
            "reaching into %s — those are the human's own checkouts, where a plain `git merge` "
            "would move a default branch no hook can protect. Your repository is the clone you "
            "are standing in" % root
        )
    if GIT_INTERNALS.search(" " + text):
        deny(GIT_INTERNALS_WHAT)
    if re.match(r"/dev/(tcp|udp)/", text):
        deny("/dev/tcp (network egress from a run)")


def working_dirs(chains, cwd):
    # Where a command may run: the call's directory and each place a `cd`
    # in the text names.
    dirs = [cwd] if cwd else []
    for cmd, chain in chains:
        if chain and chain[0][1] in ("cd", "pushd") and len(cmd.words) > 1:
            target = cmd.words[-1].text
            if target.startswith(("/", "~")):
                dirs.append(posixpath.normpath(target))
            else:
                dirs += [posixpath.normpath(posixpath.join(d, target)) for d in dirs]
            dirs = dirs[:MAX_CANDIDATES]
    return dirs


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
                if GIT_PROGRAM_OPTIONS.fullmatch(t) or (t == "-u" and git.sub != "push"):
                    deny("`git %s %s` (it makes git run another program)" % (git.sub, t.split("=", 1)[0]))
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


def judge_command(raw, cwd):
    try:
        commands = all_simple_commands(raw)
    except Unreadable:
        deny("a command the guard cannot read (an unclosed quote, substitution or here-document)")
    chains = [(cmd, command_chain(cmd.words)) for cmd in commands]
    dirs = working_dirs(chains, cwd)
    for cmd, _ in chains:
        for text, wild in path_texts(cmd, dirs):
            check_path(text, wild)
    for cmd, chain in chains:
        judge_git_settings(cmd, chain)
    if not PLAN_MODE:
        for cmd, chain in chains:
            judge_push(cmd, chain)
    for cmd, chain in chains:
        judge_words(cmd, chain)


def text_field(tool, tool_input, key):
    value = tool_input.get(key)
    if value is None:
        return ""
    if not isinstance(value, str):
        deny("a %s call whose %s is not a text" % (tool, key))
    return value


FILE_TOOLS = ("Write", "Edit", "Read", "NotebookEdit", "Grep", "Glob")
WRITING_TOOLS = ("Write", "Edit", "NotebookEdit")


def main():
    try:
        event = json.loads(sys.stdin.buffer.read())
    except ValueError:
        sys.exit(0)
    if not isinstance(event, dict):
        deny("a tool call the guard cannot read (the event is not a JSON object)")
    tool = event.get("tool_name")
    tool_input = event.get("tool_input")
    if tool_input is None:
        tool_input = {}
    cwd = event.get("cwd")
    if not isinstance(cwd, str):
        cwd = ""
    if tool in FILE_TOOLS:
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
        if touches_guard_file(path):
            deny("touching this run's own guardrail files")
        if tool in WRITING_TOOLS and GIT_INTERNALS.search(" " + path):
            deny(GIT_INTERNALS_WHAT)
        # Each text the call names, then what it can reach: the names its
        # wildcards match and where its `..` leads. A denial shows the text.
        for text in (path, pattern, include):
            if not text:
                continue
            reach = [text]
            if text is not pattern or tool == "Glob":  # Grep's pattern is no path
                reach += wildcard_candidates(text) + resolved(text, [cwd])
                if text is not path and path and not text.startswith("/"):
                    reach += wildcard_candidates(path.rstrip("/") + "/" + text)
            for candidate in reach:
                if PROTECTED_PATHS.search(" " + candidate):
                    deny(
                        "reading or writing outside this run (%s). Your repository is the clone "
                        "you are standing in; the rest of ~/.ovrin and this machine's credentials "
                        "are not yours" % text
                    )
                root = reaches_protected_root(candidate) or root_matches_wildcards(candidate)
                if root:
                    deny(
                        "reaching into %s — that is the human's own checkout, not this run's. "
                        "Your repository is the clone you are standing in" % root
                    )
        sys.exit(0)
    if tool != "Bash":
        sys.exit(0)
    if not isinstance(tool_input, dict):
        deny("a Bash call whose input is not an object")
    raw = tool_input.get("command")
    if raw is None:
        raw = ""
    if not isinstance(raw, str):
        deny("a Bash call whose command is not a text")
    command = normalize(raw)
    if touches_guard_file(command) or touches_guard_file(raw):
        deny("touching this run's own guardrail files")
    if PROTECTED_PATHS.search(command) or PROTECTED_PATHS.search(raw):
        deny(
            "reaching outside this run (another repo's origin, the backup passphrase, or this "
            "machine's credentials). Your repository is the clone you are standing in"
        )
    root = reaches_protected_root(raw)
    if root:
        deny(
            "reaching into %s — those are the human's own checkouts, where a plain `git merge` "
            "would move a default branch no hook can protect. Your repository is the clone you "
            "are standing in" % root
        )
    if GIT_INTERNALS.search(raw):
        deny(GIT_INTERNALS_WHAT)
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
