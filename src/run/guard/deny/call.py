# ---------------------------------------------------------------------------
# One tool call, read into what the rules judge. Each kind of thing read is
# a class of subjects, named by the constants below; a rule names the class
# it applies to, and the subjects of a class are read the first time a rule
# asks for them, so a file tool's call never has a shell text read, and a
# call refused early is read no further.

EVENT = "event"  # the event itself, once
TOOL = "tool"  # the tool call, by the tool's name
FILE = "file"  # a file tool's call, by the tool's name
FILE_REACH = "file-reach"  # each text a file tool's call names, and what its wildcards match
FILE_PLACE = "file-place"  # each absolute place a file tool's call can reach
SHELL_TEXT = "shell-text"  # a shell tool's command, as written
SCRIPT = "script"  # the same command read as the shell reads it
PATH = "path"  # each word of each simple command, as a path written
HEREDOC = "heredoc"  # each here-document body and here-string
ENVIRONMENT = "environment"  # each NAME=value a command sets, by NAME
GIT = "git"  # each git command, by its subcommand
COMMAND = "command"  # each program a simple command runs, by its name
DIRECTORY = "directory"  # each directory a simple command may run in
WORD = "word"  # each word of each simple command
PLACE = "place"  # each absolute place a simple command's path can reach
PROGRAM = "program"  # each program given to an interpreter, by its language
EXPANSION = "expansion"  # each variable the text expands
REDIRECT = "redirect"  # each redirection that writes, to its target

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
AGENT_TOOLS = ("Agent", "Task")
SHELL_TOOLS = ("Bash", "Monitor")
# The file tools' fields that name a path, in the order they are looked at,
# and the other texts some of them read.
PATH_FIELDS = ("file_path", "notebook_path", "path")
TEXT_FIELDS = {"Grep": ("pattern", "glob"), "Glob": ("pattern",)}


class ToolCall(object):
    def __init__(self, name, tool_input, cwd):
        self.name = name
        self.input = tool_input
        self.cwd = cwd

    def field_not_text(self):
        # The first field the tool reads that holds something else than a
        # text, as the tool reads them.
        if self.name in FILE_TOOLS:
            for key in PATH_FIELDS:
                value = self.input.get(key)
                if value is not None and not isinstance(value, str):
                    return key
                if value:
                    break
            keys = TEXT_FIELDS.get(self.name, ())
        else:
            keys = ("command",) if self.name in SHELL_TOOLS else ()
        for key in keys:
            value = self.input.get(key)
            if value is not None and not isinstance(value, str):
                return key
        return None

    def text(self, key):
        return self.input.get(key) or ""


class FileCall(object):
    # A file tool's call: the path it names, and for Grep and Glob the
    # pattern and the glob, each a text.
    def __init__(self, call):
        self.name = call.name
        self.path = ""
        for key in PATH_FIELDS:
            self.path = call.text(key)
            if self.path:
                break
        self.pattern = call.text("pattern") if self.name in ("Grep", "Glob") else ""
        self.include = call.text("glob") if self.name == "Grep" else ""
        self.dirs = (call.cwd,) if call.cwd else ()
        self.reading = self.name in READING_TOOLS
        self.places = places_named(self.path, self.dirs) if self.path else []
        self.base = self.path or call.cwd

    def reaches(self):
        # (text, candidate, whether it names a place) for each text the call
        # names and each name its wildcards match, a pattern or a glob taken
        # from the call's path.
        out = []
        for text in (self.path, self.pattern, self.include):
            if not text:
                continue
            names_places = text is not self.pattern or self.name == "Glob"  # Grep's pattern is no path
            reach = [text]
            if names_places:
                if text is not self.path and self.base and not START.match(text) and not text.startswith("/"):
                    reach.append(self.base.rstrip("/") + "/" + text)
                reach += [c for t in list(reach) for c in wildcard_candidates(t)]
            out += [(text, candidate, names_places) for candidate in reach]
        return out


def Place(place, shown, reading=False):
    # An absolute place a call can reach, wildcards and all, and the text
    # that named it.
    return Record(place=place, shown=shown, reading=reading)


class Link(object):
    # One program of a simple command's chain: the command itself, or what a
    # wrapper or a subcommand of it runs.
    def __init__(self, cmd, chain, k, name):
        self.cmd = cmd
        self.chain = chain
        self.k = k
        self.name = name
        self.args = [w.text for w in cmd.words[k + 1:]]
        self.scope = None

    def is_last(self):
        return self.k == self.chain[-1][0]

    def text(self):
        # Its words as the text rules read them, quoted strings blanked.
        if self.scope is None:
            self.scope = QUOTED.sub(" ", chain_text(self.cmd.words, self.k, self.name))
        return self.scope


class GitLink(object):
    # A git command, named by its subcommand.
    def __init__(self, link):
        self.link = link
        self.cmd = link.cmd
        self.git = GitCall(link.cmd.words, link.k, link.name)
        self.name = self.git.sub
        self.args = [a.text for a in self.git.args]
        self.full = None
        self.pushed = None

    def text(self):
        if self.full is None:
            self.full = self.git.text()
        return self.full

    def push_words(self):
        # A push's words before `--` as git reads them, its options' values
        # skipped, and the remote and refs it names.
        if self.pushed is None:
            seen, places = [], []
            args = self.git.args
            j = 0
            while j < len(args):
                w = args[j]
                t = w.text
                seen.append(w)
                if t == "--":
                    places += [a.text for a in args[j + 1:]]
                    break
                if t.startswith("-") and len(t) > 1:
                    j += 2 if t in ("-o", "--push-option") else 1
                    continue
                places.append(t)
                j += 1
            self.pushed = (seen, places)
        return self.pushed


class Script(object):
    # The simple commands a shell text runs, or None when it cannot be read.
    def __init__(self, raw, cwd):
        self.raw = raw
        try:
            self.commands = all_simple_commands(raw, cwd)
        except Unreadable:
            self.commands = None
        self.chains = []
        if self.commands is not None:
            self.chains = [(cmd, [] if cmd.data else command_chain(cmd.words)) for cmd in self.commands]


class Call(object):
    # One tool call as the hook receives it, and the subjects read from it.
    def __init__(self, data):
        self.subjects = {}
        # What is wrong with the event as a whole, if anything.
        self.event = Record(error=None, tool_bad=False)
        self.tool = None
        self.cwd = ""
        try:
            event = json_loads(data)
        except ValueError:
            self.event.error = "the event is not JSON"
            return
        if not isinstance(event, dict):
            self.event.error = "the event is not a JSON object"
            return
        tool = event.get("tool_name")
        if tool is not None and not isinstance(tool, str):
            self.event.tool_bad = True
            return
        cwd = event.get("cwd")
        if isinstance(cwd, str) and cwd.startswith("/"):
            self.cwd = normpath(cwd)
        CACHE["cwd"] = self.cwd
        tool_input = event.get("tool_input")
        if tool and tool not in HARMLESS_TOOLS:
            self.tool = ToolCall(tool, {} if tool_input is None else tool_input, self.cwd)

    def read(self, on):
        found = self.subjects.get(on)
        if found is None:
            found = self.subjects[on] = list(READERS[on](self)) if self.tool or on == EVENT else []
        return found


def read_event(call):
    yield call.event


def read_tool(call):
    yield call.tool


def read_file(call):
    if call.tool.name in FILE_TOOLS:
        yield FileCall(call.tool)


def read_file_reach(call):
    for file_call in call.read(FILE):
        for text, candidate, names_places in file_call.reaches():
            yield Place(candidate, text)


def read_file_place(call):
    for file_call in call.read(FILE):
        for text, candidate, names_places in file_call.reaches():
            if names_places:
                for place in places_named(candidate, file_call.dirs):
                    yield Place(place, text, file_call.reading)


def read_shell_text(call):
    if call.tool.name in SHELL_TOOLS:
        yield call.tool.text("command")


def read_script(call):
    for raw in call.read(SHELL_TEXT):
        yield Script(raw, call.cwd)


def script_chains(call):
    for script in call.read(SCRIPT):
        return script.chains
    return []


def settings_reads(call):
    # The words of each simple command that only read a copy's own settings.
    reads = call.subjects.get("reads")
    if reads is None:
        reads = call.subjects["reads"] = [settings_read(cmd, chain) for cmd, chain in script_chains(call)]
    return reads


def read_path(call):
    for (cmd, _), read in zip(script_chains(call), settings_reads(call)):
        for text, _ in path_texts(cmd, read):
            yield text


def read_heredoc(call):
    for cmd, _ in script_chains(call):
        for text in cmd.stdin:
            yield text


def read_assignment(call):
    for cmd, chain in script_chains(call):
        for name, value in environment_of(cmd, chain):
            yield Assignment(name, value)


def Assignment(name, value):
    return Record(name=name, value=value)


def read_command(call):
    for cmd, chain in script_chains(call):
        for k, name in chain:
            yield Link(cmd, chain, k, name)


def read_git(call):
    for link in call.read(COMMAND):
        if is_git(link.name):
            yield GitLink(link)


def read_directory(call):
    for cmd, _ in script_chains(call):
        for d in cmd.dirs:
            yield d


def command_words(cmd):
    return cmd.assigns + cmd.words + [target for _, target in cmd.redirects]


def read_word(call):
    for cmd, _ in script_chains(call):
        for w in command_words(cmd):
            yield w


def read_place(call):
    for (cmd, _), read in zip(script_chains(call), settings_reads(call)):
        for text, _ in path_texts(cmd, read):
            for place in places_to_judge(text, cmd.dirs):
                yield Place(place, text)


def read_programs(call):
    for cmd, _ in script_chains(call):
        for program in cmd.programs:
            program.cmd = cmd
            yield program


def read_expansion(call):
    for script in call.read(SCRIPT):
        for name, indirect in script.commands.expanded:
            yield Assignment(name, indirect)


def read_redirect(call):
    for cmd, _ in script_chains(call):
        for op, target in cmd.redirects:
            if op in WRITE_REDIRECTS:
                yield Target(target, cmd.dirs)


def Target(word, dirs):
    # What a redirection writes to, and where its command may run.
    return Record(word=word, dirs=dirs)


READERS = {
    EVENT: read_event,
    TOOL: read_tool,
    FILE: read_file,
    FILE_REACH: read_file_reach,
    FILE_PLACE: read_file_place,
    SHELL_TEXT: read_shell_text,
    SCRIPT: read_script,
    PATH: read_path,
    HEREDOC: read_heredoc,
    ENVIRONMENT: read_assignment,
    GIT: read_git,
    COMMAND: read_command,
    DIRECTORY: read_directory,
    WORD: read_word,
    PLACE: read_place,
    PROGRAM: read_programs,
    EXPANSION: read_expansion,
    REDIRECT: read_redirect,
}
