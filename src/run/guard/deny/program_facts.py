# ---------------------------------------------------------------------------
# What the rules know of programs: which reach other hosts, publish, print
# the environment, walk whole directories or write the files they are given.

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
# The same verbs as the pattern their positional words are matched with, one
# pattern for each row.
PUBLISHING_SAID = dict(
    (name, said)
    for names, said in ((names, LazyPattern(r"(\S+ )?(%s)( |$)" % verbs)) for names, verbs in PUBLISHING if verbs is not None)
    for name in names
)
# Options that make a build push what it builds.
PUSHING_OPTIONS = ("--push", "--output=type=registry")

# Variable names that hold credentials: a part such as KEY or PASS, or a word
# such as TOKEN or SECRET anywhere in an upper-case name.
SECRET_WORDS = LazyPattern(r"TOKEN|SECRET|PASSWORD|PASSWD|PASSPHRASE|CREDENTIAL|APIKEY|PRIVATE")
SECRET_PARTS = ("KEY", "KEYS", "PASS", "PW", "AUTH", "COOKIE", "PAT", "CREDS")
UPPER_NAME = LazyPattern(r"\b[A-Z][A-Z0-9_]*\b")
UPPER_WORD = LazyPattern(r"[A-Z][A-Z0-9_]*")


def is_secret_name(name):
    if not UPPER_WORD.fullmatch(name):
        return False
    return bool(SECRET_WORDS.search(name)) or any(p in SECRET_PARTS for p in name.split("_"))


# jq and its kin read the environment through `env` and `$ENV` (yq through
# `env(NAME)`, `strenv` and `envsubst`); a field called `.env` is data.
JQ_PROGRAMS = ("jq", "gojq", "jaq", "yq")
JQ_ENVIRONMENT = LazyPattern(r"(?<![.\w$])(env|strenv|envsubst)\b|\$ENV\b")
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
MAKE_PRINTS = LazyPattern(r"(^|\s)-?[A-Za-z]*p|print-da")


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
        if name in MAKE_FLAGS and MAKE_PRINTS.search(value):
            return True
    return False


CONTAINER_PROGRAMS = ("docker", "podman", "nerdctl")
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
        return any(IN_PLACE.match(a) for a in args)
    if is_git(name):
        return GitCall(cmd.words, k, name).sub in GIT_WRITERS
    return False


IN_PLACE = LazyPattern(r"-[acnpslwWXT]*i")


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
    files = [dirname(c.rstrip("/")) + "/" + name for c in copies for name in HOOK_FILES]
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
        return any(fnmatchcase(fold(n), fold(pattern)) for n in names)
    if test.endswith("regex"):
        # The pattern is the command's own: compiled by `re`, for this call.
        import re

        try:
            flags = re.I if test == "-iregex" else 0
            return any(re.fullmatch(pattern, p, flags) for p in paths)
        except re.error:
            return True
    return any(fnmatchcase(p, pattern) for p in paths)
