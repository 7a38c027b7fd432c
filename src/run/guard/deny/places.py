# ---------------------------------------------------------------------------
# Places: what a path names. First the names the rules protect as they are
# written anywhere in a text, then every word of a command unquoted, its
# wildcards and brace lists tried against those names, and `..` resolved
# from where the command runs.

PROTECTED_PATHS = LazyPattern(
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

# The assistant's project settings, in a checkout: a line there could switch
# the hooks off for the next turn.
CLAUDE_SETTINGS = LazyPattern(r"(^|[\s/\"'=])\.claude/settings\.json($|[\s/\"':,])")

# What git reads to decide where a push goes and which programs it runs.
GIT_INTERNALS = LazyPattern(r"(^|[\s/\"'=(:])\.git/([^\s\"']*/)?(config(\.worktree)?|hooks)\b")


def reaches_protected_root(text):
    for root in PROTECTED_ROOTS:
        if root and root in text:
            return root
    return None


# Each of the guard's files, named as a path or a word of its own.
GUARD_FILE_NAMED = dict(
    (name, LazyPattern(r"(^|[\s/\"'=])" + escape(name) + r"($|[\s/\"':,])")) for name in GUARD_FILES
)
# Text only the running shell fills in.
EXPANDS = LazyPattern(r"[$`]")


def touches_guard_file(text):
    # A name missing from the text is passed over before its pattern is
    # compiled.
    for name in GUARD_FILES:
        if name in text and GUARD_FILE_NAMED[name].search(text):
            return True
    if ".git-cre" in text:
        return True
    return CLAUDE_SETTINGS.search(text) is not None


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
HOME = LazyPattern(r"~[^/]*|\$HOME|\$\{HOME\}|/root|/home/[^/]+|/Users/[^/]+")
MAX_CANDIDATES = 64
UP = LazyPattern(r"(^|/)\.\.(/|$)")
WILDCARD = LazyPattern(r"[*?\[]")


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
    home = expanduser("~")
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
                if fnmatchcase(name, comp) and (comp.startswith(".") or not name.startswith("."))
            ]
            grown += [p + [name] for name in hits] or [p + [comp]]
        paths = grown[:MAX_CANDIDATES]
    return ["/".join(p) for p in paths]


# Where a path text starts when it starts from a home or from where it runs.
START = LazyPattern(
    r"~[^/]*|\$(HOME|OVRIN_HOME|PWD)\b|\$\{(HOME|OVRIN_HOME|PWD)(:?[-=?][^}]*)?\}|\$\(pwd\)|`pwd`"
)
# The environment of a process, as a file.
ENVIRON_FILE = LazyPattern(r"(^|/)proc/[^/\s]*/(task/[^/\s]*/)?environ\b")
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
    return cached("home", lambda: expanduser("~"))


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
            bases = [expanduser(start)]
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
            out.append(normpath(t))
        else:
            out += [normpath(path_join(d, t)) for d in dirs if d]
    return out


def both_forms(paths):
    # Each absolute path as written (normalised) and as the file system
    # resolves it, so a home reached through a link is the same home.
    out = []
    for path in paths:
        if path and path.startswith("/"):
            out += [normpath(path), realpath(path)]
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
            place = expanduser(root) if root.startswith("~") else root
            if root and place.startswith("/"):
                out.append((root, normpath(place)))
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
    return fnmatchcase(name, pattern)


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


# A copy's own settings of the assistant: the runs load none of them (the
# run's settings live beside the copies), so reading them is reading the
# repository. Writing them stays refused: they are the person's.
CHECKOUT_SETTINGS = LazyPattern(r"(^|/)\.claude/settings(\.local)?\.json(?=/|$)")
SETTINGS_READERS = (
    "cat", "head", "tail", "jq", "gojq", "wc", "diff", "cmp", "grep", "egrep", "fgrep", "ls", "stat",
    "md5sum", "sha1sum", "sha256sum",
)
GIT_READERS = ("log", "show", "diff", "blame", "ls-files", "status")


def only_checkout_settings(place):
    # Whether the guard's files `place` names are only a copy's own settings.
    if EXPANDS.search(place):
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
        return not in_own_copy(place) or EXPANDS.search(place) is not None
    return WILDCARD.search(name) is not None and within(place, "/dev") and component_matches("environ", name)


def climbs_from_unknown(word):
    # `..` after an expansion climbs out of a place only the running shell
    # knows: `$(git rev-parse --show-toplevel)/..` leaves the checkout.
    text = word.text
    known = START.match(text)
    if known and not EXPANDS.search(text[known.end():]):
        return False  # from a home or from where it runs: the places are judged
    if word.dynamic:
        first = text.find("$") if "$" in text else text.find("`")
        return UP.search(text[first:]) is not None
    return False


def places_to_judge(text, dirs):
    # The places a path text of a shell command names, from where it runs.
    # A plain relative name only leaves a directory through `..`, so from
    # within the run's own copies only a name with `..` can lead out.
    anywhere = any(not in_own_copy(d) for d in dirs)
    if START.match(text) or text.startswith("/") or UP.search(text) or anywhere:
        return places_named(text, dirs)
    return ()
