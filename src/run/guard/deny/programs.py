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
            for m in LITERAL.finditer(text):
                value = unescape(next(g for g in m.groups() if g is not None))
                found.append((n, m.start(), m.end(), value))
                if len(found) >= MAX_LITERALS:
                    return found
        return found

    def commands(self):
        # Each literal as shell text, and each run of literals separated by
        # commas (an argument list) as one command's words.
        if not RUNS_PROGRAMS.search(self.text()):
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


LITERAL = LazyPattern(
    r"'((?:[^'\\\n]|\\.)*)'|\"((?:[^\"\\\n]|\\.)*)\"|`((?:[^`\\]|\\.)*)`"
    r"|\b(?:qx|%x)\{([^}]*)\}|\b(?:qx|%x)\(([^)]*)\)"
)
MAX_LITERALS = 64
ARGUMENT_GAP = LazyPattern(r"\s*,\s*[\[(]?\s*")
ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "0": "\0"}
ESCAPE = LazyPattern(r"\\(.)")


def unescape(text):
    return ESCAPE.sub(lambda m: ESCAPES.get(m.group(1), m.group(1)), text)


def shell_quoted(text):
    return "'" + text.replace("'", "'\\''") + "'"


# Whether a program text runs other programs.
RUNS_PROGRAMS = LazyPattern(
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


PERL = LazyPattern(r"perl[0-9.]*")
RUBY = LazyPattern(r"j?ruby[0-9.]*|irb")
PHP = LazyPattern(r"php[0-9.]*")


def interpreter_family(name):
    if name is None:
        return None
    if PYTHON.fullmatch(name):
        return "python"
    if name in ("node", "nodejs", "deno", "bun"):
        return "node"
    if PERL.fullmatch(name):
        return "perl"
    if RUBY.fullmatch(name):
        return "ruby"
    if PHP.fullmatch(name):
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


# What a program's text does, per language: reaching another host, reading
# the whole environment, reading any of it.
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
NETWORK_CODE = patterns_of(NETWORK_CODE)
NETWORK_MODULES = patterns_of(NETWORK_MODULES)
WHOLE_ENVIRONMENT = patterns_of(WHOLE_ENVIRONMENT)
# The environment handed whole to a child program, which is no printing.
PASSED_ON = LazyPattern(r"\benv\s*[=:]\s*[{(]?\s*(dict\(\s*)?(\*\*|\.\.\.)?\s*(os\.)?$")
ENVIRONMENT_ACCESS = LazyPattern(
    r"environ|getenv|process\.env|Deno\.env|Bun\.env|\$ENV\{|%ENV|\bENV\b|\$_ENV|\$_SERVER|ENVIRON"
)
# Calls of a program's text that change files.
MODIFIES = LazyPattern(
    r"\b(rename\w*|replace|remove\w*|unlink\w*|rmtree|rmdir\w*|rm_r\w*|rmSync|move|mv|truncate\w*"
    r"|symlink\w*|link\w*|copy\w*|cp\w*|write\w*|append\w*|chmod\w*|mkdir\w*|makedirs)\b"
    r"|\bopen\s*\([^)]*['\"][wax+]|\bFile\.(write|open|delete|rename)|FileUtils"
)


# A Python program may name the socket module or a client library and still
# stay on this machine: one that only imports it (to see it is installed),
# asks the machine's own name, or serves on loopback. Anything else it does
# with them, or a way to reach a name the guard cannot read, is a client.
PLAIN_IMPORT = LazyPattern(r"(^|[;\n])[ \t]*import[ \t]+[\w.]+([ \t]*,[ \t]*[\w.]+)*[ \t]*(?=[;\n]|$)")
LOCAL_SOCKET = LazyPattern(
    r"\bsocket\.(gethostname|socket|AF_INET6?|AF_UNIX|SOCK_STREAM|SOCK_DGRAM|SOL_SOCKET"
    r"|SO_REUSEADDR|SO_REUSEPORT|SHUT_RDWR|timeout|error|create_server)\b"
)
REACHING = LazyPattern(
    r"\b(connect\w*|sendto|sendmsg|create_connection|getaddrinfo|gethostbyname\w*|gethostbyaddr"
    r"|getfqdn|getnameinfo|fromfd|fromshare|__import__|import_module|importlib|getattr"
    r"|__getattribute__|__dict__|modules|eval|exec|compile|globals|vars|locals)\b"
)
SERVES = LazyPattern(r"\.bind\b|\bcreate_server\b")  # called or only named, to call later
LOOPBACK = LazyPattern(
    r"""(\.bind|\bcreate_server)\s*\(\s*\(\s*(['"])(127\.\d{1,3}\.\d{1,3}\.\d{1,3}|localhost|::1)\2\s*,"""
)
LISTENS = LazyPattern(r"\.listen\s*\(")


def python_stays_local(text):
    rest = LOCAL_SOCKET.sub(" ", PLAIN_IMPORT.sub(r"\1", text))
    if NETWORK_CODE["python"].search(rest) or REACHING.search(rest) or RUNS_PROGRAMS.search(rest):
        return False
    binds = len(SERVES.findall(text))
    if binds != len(LOOPBACK.findall(text)):
        return False
    # A socket that listens unbound listens on every address.
    return len(LISTENS.findall(text)) <= binds


def prints_environment(program):
    for text in program.texts:
        for m in WHOLE_ENVIRONMENT[program.family].finditer(text):
            if not PASSED_ON.search(text[max(0, m.start() - 40):m.start()]):
                return True
    return False


LOOPBACK_ADDRESS = LazyPattern(r"127\.\d{1,3}\.\d{1,3}\.\d{1,3}|localhost|::1")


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
                return not LOOPBACK_ADDRESS.fullmatch(bind)
            return True
    return False
