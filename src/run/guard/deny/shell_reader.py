# ---------------------------------------------------------------------------
# Reading a shell command. The assistant writes scripts: lines, pipes, lists,
# groups, substitutions and strings that another shell runs. So the text is
# read the way the shell reads it, into every simple command it would run,
# and the rules judge each of those with its words unquoted. Here-document bodies and comments are data. What this
# reader cannot follow is refused, never guessed.


class Unreadable(Exception):
    pass


MAX_NESTING = 24
META = " \t\n;&|()<>"
PARAMETER = LazyPattern(r"[A-Za-z_][A-Za-z0-9_]*|[0-9@*#?$!-]")
# The name a ${...} expansion reads: `${!name}` reads the variable that
# `name` names, while `${!prefix*}` and `${!prefix@}` only list names.
BRACED_NAME = LazyPattern(r"([!#]?)([A-Za-z_][A-Za-z0-9_]*)([*@]\}|\[[*@]\]\})?")
ASSIGNMENT = LazyPattern(r"([A-Za-z_][A-Za-z0-9_]*)(\[[^\]]*\])?\+?=")
ARRAY_START = LazyPattern(r"[A-Za-z_][A-Za-z0-9_]*\+?=")
REDIRECTION = LazyPattern(r"(\d+|\{[A-Za-z_][A-Za-z0-9_]*\})?(<<<|<<-|<<|<&|<>|>>|>&|>\||&>>|&>|<|>)")
KEYWORDS = ("!", "{", "}", "if", "then", "elif", "else", "fi", "do", "done", "while", "until", "esac", "coproc")
OCTAL_DIGITS = LazyPattern(r"[0-7]{0,2}")
HEX_DIGITS = {
    "x": LazyPattern(r"[0-9A-Fa-f]{0,2}"),
    "u": LazyPattern(r"[0-9A-Fa-f]{0,4}"),
    "U": LazyPattern(r"[0-9A-Fa-f]{0,8}"),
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
