# ---------------------------------------------------------------------------
# The tests of the rules. Each takes one subject of the class its rule
# applies to and answers None (or False) when the rule lets it be, True when
# it refuses it, or the values its reason names.

# Longer than anything typed by hand. The rules are regular expressions, and a
# hook that runs past its timeout lets the call go ahead.
MAX_JUDGED = 8192
LONGEST_COMMAND = 65536

WEB_TOOLS = ("WebFetch", "WebSearch", "ListMcpResourcesTool", "ReadMcpResourceTool")
KNOWN_TOOLS = FILE_TOOLS + AGENT_TOOLS + SHELL_TOOLS + ("CronCreate", "SendMessage", "Workflow", "EnterWorktree")


def always(subject):
    return True


def named(subject):
    return (subject.name,)


def starting(pattern, word):
    # A test of whether a command's text starts with `pattern`: each text
    # starts at a command word, and an argument that names a program runs
    # nothing. `word` is a text the pattern cannot match without, so a command
    # that lacks it is let be before the pattern is compiled.
    compiled = LazyPattern(pattern)

    def test(link):
        text = link.text()
        return word in text and compiled.match(text) is not None

    return test


# The call and its tool.

def tool_reaches_hosts(call):
    if call.name in WEB_TOOLS or call.name.startswith("mcp__"):
        return (call.name,)
    return None


def tool_unknown(call):
    return None if call.name in KNOWN_TOOLS else (call.name,)


def input_not_object(call):
    return None if isinstance(call.input, dict) else (call.name,)


def field_not_text(call):
    key = call.field_not_text()
    return (call.name, key) if key else None


def command_too_long(call):
    length = len(call.text("command"))
    return (length, LONGEST_COMMAND) if length > LONGEST_COMMAND else None


# Places, as written and as reached.

def guard_file_named(place):
    return touches_guard_file(place.place) and not (place.reading and only_checkout_settings(place.place))


def credentials_named(place):
    return PROTECTED_PATHS.search(" " + place.place) is not None


def credentials_shown(place):
    return (place.shown,) if credentials_named(place) else None


def git_internals_named(place):
    return GIT_INTERNALS.search(" " + place.place) is not None


def environ_named(place):
    return ENVIRON_FILE.search(place.place) is not None or may_name_environ(place.place)


def root_named(place):
    if in_own_copy(place.place):
        return None
    root = reaches_protected_root(place.place) or root_reached(place.place)
    return (root,) if root else None


def runner_place(place):
    if in_own_copy(place.place):
        return None
    return (place.place,) if runner_area(place.place) else None


def root_in_text(text):
    root = reaches_protected_root(text)
    return (root,) if root else None


def root_in_reach(place):
    return root_in_text(place.place)


RUNNER_HOME_NAMED = (
    LazyPattern(escape(RUNNER_HOME.rstrip("/")) + r"(?=[/\s'\"`;|&<>(){}]|$)[^\s'\"`;|&<>(){}]*")
    if RUNNER_HOME.startswith("/") else None
)


def runner_home_in(raw):
    # The runner's home named anywhere in the text, a program's string
    # included: each place named from there on.
    if RUNNER_HOME_NAMED is None:
        return None
    for m in RUNNER_HOME_NAMED.finditer(raw):
        place = normpath(m.group(0))
        if runner_area(place):
            return (place,)
    return None


CLAUDE_SETTINGS_FILE = LazyPattern(r"\.claude/settings(\.local)?\.json")


def raw_texts(raw):
    # A shell text with git's own options skipped, then as written: once
    # when they are the same text, as they mostly are.
    normalized = normalize(raw)
    return (normalized,) if normalized == raw else (normalized, raw)


def guard_file_in_raw(raw):
    # Whether a copy's own settings are only read is up to the words that
    # name them, judged once the text is read.
    for text in raw_texts(raw):
        if touches_guard_file(CLAUDE_SETTINGS_FILE.sub(" ", text)):
            return True
    return False


def credentials_in_raw(raw):
    return any(PROTECTED_PATHS.search(text) is not None for text in raw_texts(raw))


def runner_directory(d):
    return (d,) if runner_area(d) else None


def climbs(word):
    return (word.text,) if climbs_from_unknown(word) else None


# A file tool's own call.

def file_touches_guard(f):
    if not touches_guard_file(f.path):
        return False
    return not (f.reading and f.places and all(only_checkout_settings(p) for p in f.places))


def file_git_internals(f):
    return GIT_INTERNALS.search(" " + f.path) is not None


def file_writes(what):
    return lambda f: guard_target(f.path, f.dirs) == what


def file_walks_protected(f):
    if f.base and any(holds_protected(place) for place in places_named(f.base, f.dirs)):
        return ("Grep", f.base)
    return None


# git: its settings, its transports, its pushes.

GIT_DIR_NAMED = LazyPattern(r"(^|/)\.git/?$")


def cd_into_git_dir(link):
    return any(GIT_DIR_NAMED.search(t) for t in link.args)


def git_environment(assignment):
    return (assignment.name,) if GIT_ENV.fullmatch(assignment.name) else None


# Variables a shell reads as commands to run: at start (`BASH_ENV`, `ENV`),
# before each prompt (`PROMPT_COMMAND`), or as exported functions.
SHELL_STARTUP_NAMES = ("BASH_ENV", "ENV", "PROMPT_COMMAND")


def shell_startup_environment(assignment):
    name = assignment.name
    return (name,) if name in SHELL_STARTUP_NAMES or name.startswith("BASH_FUNC_") else None


def git_subcommand_at_run_time(g):
    return g.git.sub_word is not None and g.git.sub_word.dynamic


def git_c_redirects(g):
    for pair in g.git.configs:
        key = pair.split("=", 1)[0]
        if GIT_REDIRECT_KEYS.fullmatch(key.lower()):
            return ("git -c " + key,)
    return None


def git_setting_at_run_time(g):
    return g.git.dynamic_config or (g.name == "config" and dynamic_key(config_key(g.git.args)))


def git_exec_path(g):
    return g.git.exec_path


def git_config_edit(g):
    return any(t in ("-e", "--edit", "edit") for t in g.args)


def git_config_redirects(g):
    for t in g.args:
        if GIT_REDIRECT_KEYS.fullmatch(t.lower()):
            return ("git config " + t,)
    return None


def git_clone_redirects(g):
    for pair in option_values(g.git.args, ("-c", "--config")):
        key = pair.split("=", 1)[0]
        if GIT_REDIRECT_KEYS.fullmatch(key.lower()):
            return ("git clone -c " + key,)
    return None


def git_runs_program(g):
    for t in g.args:
        if is_program_option(t) or (t == "-u" and g.name != "push"):
            return (g.name, t.split("=", 1)[0])
    return None


def git_separate_dir(g):
    return any(t.startswith("--separate-git-dir") for t in g.args)


def git_remote_host(g):
    for t in g.args:
        if REMOTE_URL.match(t.split("=", 1)[1] if t.startswith("--") and "=" in t else t):
            return (g.name,)
    return None


def git_credentials(g):
    return (g.name,) if g.name.startswith("credential") else None


def git_push_around(g):
    if g.name in ("send-pack", "http-push") or (g.name == "subtree" and "push" in g.args):
        return (g.name,)
    return None


def push_too_long(g):
    return len(g.text()) > MAX_JUDGED


def push_text(pattern):
    # A test of a push's text as a whole, its own options skipped.
    compiled = LazyPattern(pattern)
    return lambda g: compiled.search(g.text()) is not None


PROTECTED_BRANCH_NAMED = LazyPattern(r"\b" + escape(PROTECTED_BRANCH) + r"\b")
BARE_PUSH = LazyPattern(r"\bgit\s+push\b[^|;&]*$")
PUSH_TO_ORIGIN = LazyPattern(r"\bgit\s+push\b[^|;&]*\borigin\s+\S")


def pushes_protected_in_text(g):
    if PROTECTED_BRANCH_NAMED.search(g.text()):
        return (PROTECTED_BRANCH,)
    return None


def push_bare(g):
    text = g.text()
    return BARE_PUSH.search(text) is not None and not PUSH_TO_ORIGIN.search(text)


def push_at_run_time(g):
    # A brace list too: the shell makes several refs of `ma{i,}n`, and
    # `main` among them.
    return any(w.dynamic or (w.wild and opens_pattern(w.text)) for w in g.push_words()[0])


def push_repo_option(g):
    return any(w.text == "--repo" or w.text.startswith("--repo=") for w in g.push_words()[0])


def push_prunes(g):
    return any(w.text == "--prune" for w in g.push_words()[0])


def push_elsewhere(g):
    places = g.push_words()[1]
    return (places[0],) if places and places[0] != "origin" else None


def push_refs(g):
    return g.push_words()[1][1:]


def pushes_protected_ref(g):
    for ref in push_refs(g):
        if ref.lstrip("+").split(":")[-1] in (PROTECTED_BRANCH, "refs/heads/" + PROTECTED_BRANCH):
            return (PROTECTED_BRANCH,)
    return None


def push_forced_ref(g):
    return any(ref.startswith("+") for ref in push_refs(g))


def push_checked_out(g):
    for ref in push_refs(g):
        if ref.startswith("HEAD") or "@" in ref or WILDCARD.search(ref):
            return (ref,)
    return None


# Commands by their names and words.

def name_at_run_time(link):
    return link.name is None


def text_too_long(link):
    return len(link.text()) > MAX_JUDGED


def xargs_runs_input(link):
    last_k, last_name = link.chain[-1]
    return last_name in WRAPPERS and link.k < last_k


def shell_unseen(link):
    cmd, words = link.cmd, link.cmd.words
    if link.name in SHELLS:
        kind, script = shell_script(words, link.k)
        if kind == "file":
            return script.procsub
        if kind == "stdin" and not cmd.stdin:
            return cmd.piped or any(t.procsub for op, t in cmd.redirects if op == "<")
        return False
    return any(w.procsub for w in words[link.k + 1:])


def open_server(link):
    if link.name is not None and PYTHON.fullmatch(link.name) and serves_beyond_loopback(link.args):
        return (link.name,)
    return None


def openssl_client(link):
    if link.args[:1] and link.args[0] in ("s_client", "s_time", "ocsp"):
        return ("openssl " + link.args[0],)
    return None


def setup_py_upload(link):
    if link.name is None or not PYTHON.fullmatch(link.name):
        return False
    return any(a.endswith("setup.py") for a in link.args) and any(
        a in ("upload", "register", "upload_docs") for a in link.args
    )


def publishes(link):
    verbs = PUBLISHING_SAID.get(link.name)
    positional = [a for a in link.args if not a.startswith(("-", "+"))][:5]
    said = " ".join(positional)
    if (
        verbs is None
        or verbs.match(said)
        or any(o in link.args for o in PUSHING_OPTIONS)
    ):
        return (" ".join([link.name] + positional[:3]).strip(),)
    return None


def short_flags(link):
    return "".join(a[1:] for a in link.args if a.startswith("-") and not a.startswith("--"))


def operands(link):
    return [a for a in link.args if not a.startswith(("-", "+"))]


def env_prints(link):
    return link.is_last() and not any(a.startswith(("-S", "--split-string")) for a in link.args)


def printenv_all(link):
    return not operands(link)


def printenv_secret(link):
    found = operands(link)
    return (found[0],) if any(is_secret_name(a) for a in found) else None


def export_prints(link):
    return not operands(link) and not set(short_flags(link)) & set("fF")


def export_secret(link):
    if "p" not in short_flags(link):
        return None
    for a in operands(link):
        if is_secret_name(a.split("=", 1)[0]):
            return (a,)
    return None


def set_prints(link):
    return not link.args


def jq_reads_environment(link):
    return any(JQ_ENVIRONMENT.search(a) for a in jq_program_words(link.args))


def declares_reference(link):
    return ("%s -n" % link.name,) if "n" in short_flags(link) else None


def make_prints(link):
    return make_prints_database(link.args, link.cmd.assigns)


def container_environment(link):
    return passes_environment(link.args)


PS_ENVIRONMENT = LazyPattern(r"[A-Za-z]*e[A-Za-z]*")


def ps_environment(link):
    # BSD options, without a dash: `e` adds each process's environment.
    if link.args and PS_ENVIRONMENT.fullmatch(link.args[0]):
        return (link.args[0],)
    return None


def walks_protected(link):
    if not walks(link.cmd, link.k, link.name):
        return None
    for t in link.args:
        if t.startswith("-"):
            continue
        for place in places_named(t, link.cmd.dirs):
            if holds_protected(place):
                return (link.name, t)
    return None


# Programs given to interpreters.

def program_piped(program):
    return (program.name,) if program.piped else None


def program_network(program):
    text, family = program.text(), program.family
    if (NETWORK_CODE[family].search(text) and not (family == "python" and python_stays_local(text))) or any(
        NETWORK_MODULES[family].fullmatch(m) for m in program.modules
    ):
        return (program.name,)
    return None


def program_secret(program):
    text = program.text()
    if ENVIRONMENT_ACCESS.search(text):
        for name in UPPER_NAME.findall(text):
            if is_secret_name(name):
                return (name,)
    return None


GIT_WORD = LazyPattern(r"\bgit\b")


def program_git_transport(program):
    text = program.text()
    if GIT_PROGRAM_TEXT.search(text) and GIT_WORD.search(text):
        return (program.name,)
    return None


def program_writes(what):
    def test(program):
        if not MODIFIES.search(program.text()):
            return False
        for _, _, _, literal in program.literals():
            found = guard_target(literal, program.cmd.dirs)
            if found:
                return found == what
        return False
    return test


# Variables.

def expands_indirectly(expansion):
    return ("${!%s}" % expansion.name,) if expansion.value else None


def expands_secret(expansion):
    return (expansion.name,) if is_secret_name(expansion.name) else None


def hidden_environ(script):
    # A process's environment named through what only the running shell
    # fills in: /proc beside an expansion (`p=/proc/self; cat $p/environ`),
    # an expansion that ends in `environ`, or `environ` read in a directory
    # an expansion chose (`cd "$p" && cat environ`).
    commands = script.commands
    words = [w for cmd in commands for w in command_words(cmd)]
    for w in words:
        last = w.text.rsplit("/", 1)[-1]
        if w.dynamic and (w.text.endswith("environ") or (
            not EXPANDS.search(last) and WILDCARD.search(last) and component_matches("environ", last)
        )):
            return True
    if not any(w.dynamic for w in words):
        return False
    for cmd in commands:
        unknown_dir = any(EXPANDS.search(d) for d in cmd.dirs)
        for text, _ in path_texts(cmd):
            if unknown_dir and text.rsplit("/", 1)[-1] == "environ":
                return True
            if any(within(place, "/proc") for place in places_named(text, cmd.dirs)):
                return True
        if any(within(d, "/proc") for d in cmd.dirs):
            return True
    return False


# Writes to the guard's files.

def first_guard_target(texts, dirs):
    for t in texts:
        found = guard_target(t, dirs)
        if found:
            return found
    return None


def link_writes(what):
    # A test of whether a writing command's first write to the guard's files
    # is to `what`.
    def test(link):
        if link.name is None or not writes(link.cmd, link.k, link.name):
            return False
        for w in written(link.cmd, link.k, link.name):
            texts = [w.text] + ([w.text.split("=", 1)[1]] if "=" in w.text else [])
            found = first_guard_target(texts, link.cmd.dirs)
            if found:
                return found == what
        return False
    return test


def redirect_writes(what):
    return lambda target: guard_target(target.word.text, target.dirs) == what


def find_prints_to(what):
    # `find -fprint FILE` and its kind write FILE.
    def test(link):
        starts, expression = find_parts(link.cmd, link.k)
        for j, e in enumerate(expression[:-1]):
            if e in ("-fprint", "-fprint0", "-fprintf", "-fls"):
                found = guard_target(expression[j + 1], link.cmd.dirs)
                if found:
                    return found == what
        return False
    return test


def find_acts_on_guard(link):
    cmd = link.cmd
    starts, expression = find_parts(cmd, link.k)
    acting = "-delete" in expression or any(
        e in FIND_EXEC and j + 1 < len(expression) and expression[j + 1] not in FIND_READERS
        for j, e in enumerate(expression)
    )
    if not acting:
        return False
    targets = [d + "/.claude" for d in own_copies() + tuple(cmd.dirs)] + list(own_git_dirs())
    reaches = False
    for s in starts:
        for place in places_named(s, cmd.dirs):
            if ".claude" in place.split("/") or any(may_contain(place, t) for t in targets):
                reaches = True
    if not reaches:
        return False
    tests = find_tests(expression)
    return tests is None or not tests or any(find_test_hits(t, p, starts, cmd.dirs) for t, p in tests)


def writes_unknown_names(script):
    # Whether a command writes to names only known when it runs: a loop's
    # variable, what xargs reads, the `{}` of a find.
    for cmd, chain in script.chains:
        fed = False  # xargs hands it the names
        for k, name in chain:
            if name == "xargs":
                fed = True
                continue
            if name is None or not writes(cmd, k, name):
                continue
            if fed or any(w.dynamic or w.text == "{}" for w in written(cmd, k, name)):
                return True
        if any(op in WRITE_REDIRECTS and target.dynamic for op, target in cmd.redirects):
            return True
    return False


def unknown_writes_name(what):
    # A test of whether a text that writes to names only known when it runs
    # names the guard's files anywhere, `what` first.
    def test(script):
        if not writes_unknown_names(script):
            return False
        for cmd, chain in script.chains:
            words = command_words(cmd)
            for k, name in chain:
                if name == "find":
                    # Its tests are patterns, judged by the names they can pick.
                    starts, expression = find_parts(cmd, k)
                    words = words[:len(cmd.assigns) + k + 1 + len(starts)]
                    tests = find_tests(expression) or []
                    if any(find_test_hits(t, p, starts, cmd.dirs) for t, p in tests):
                        return what == ".claude"
            found = first_guard_target([w.text for w in words], cmd.dirs)
            if found:
                return found == what
        return False
    return test
