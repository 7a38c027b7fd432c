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
#
# What it refuses is one table, RULES, near the end: each rule's id, the
# reason the assistant is shown, what it applies to and its test. Before the
# table come the readers that turn a call into what the rules judge: the shell
# text into simple commands, the programs given to interpreters, the places a
# path can name.

# The C module beneath `signal`: the Python one turns the signal numbers
# into enums when it is imported, at a cost every call would pay for the one
# timer the hook sets.
import _signal as signal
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
# The run's own settings and this script sit in the run's directory; the
# assistant's local settings in a checkout could switch the hooks off.
GUARD_FILES = (".git-credentials", "settings.local.json", "@SCRIPT_NAME@", "@SETTINGS_NAME@")
# Beside them, what the hook runs: the bytecode ovrin compiled from this
# script, and the entry file that loads it.
HOOK_FILES = ("@BYTECODE_NAME@", "@ENTRY_NAME@")
GUARD_FILES += HOOK_FILES


# `types.SimpleNamespace`, reached without importing `types`: named values
# and nothing else. The hook starts afresh at every tool call, and making a
# class costs it as much as judging a short command does, so the records
# that only hold a few values are all of this one.
Record = type(sys.implementation)


# The regular expressions the rules use, compiled when ovrin compiles this
# script, by the hook's own interpreter: the regular-expression engine's
# version, then for each pattern, in the order the script makes them, what
# `re.compile` hands that engine. Taken from here, a pattern costs no import
# of `re` (with `enum`, `functools` and its parser, the largest part of what
# a call cost) and no compiling; a pattern missing here, or an engine of
# another version, is compiled by `re` as before. Filled in on this one line,
# which keeps every other line where it is, as one constant. The engine's
# code is a list of 32-bit words, nearly all of them below 255: it is kept
# as one byte a word, and the few larger words (counts without a bound,
# character sets, long jumps) beside it by position, so the hook checks and
# loads a quarter of the bytes.
PRECOMPILED = (None, ())
# The source of every pattern the script may compile, in the order made.
PATTERN_SOURCES = []


class LazyPattern:
    # A regular expression compiled the first time a call uses it. The hook
    # starts afresh for every tool call and most calls need few of the
    # patterns. The ways the rules match are methods of their own: reached
    # through `__getattr__`, each use would first fail a lookup, and raising
    # that failure cost more than the matching.
    __slots__ = ("number", "compiled")

    def __init__(self, source):
        self.number = len(PATTERN_SOURCES)
        self.compiled = None
        PATTERN_SOURCES.append(source)

    def engine(self):
        if self.compiled is None:
            self.compiled = compile_pattern(self.number)
        return self.compiled

    def __getattr__(self, name):
        return getattr(self.engine(), name)

    def search(self, *args):
        return (self.compiled or self.engine()).search(*args)

    def match(self, *args):
        return (self.compiled or self.engine()).match(*args)

    def fullmatch(self, *args):
        return (self.compiled or self.engine()).fullmatch(*args)

    def sub(self, *args):
        return (self.compiled or self.engine()).sub(*args)

    def finditer(self, *args):
        return (self.compiled or self.engine()).finditer(*args)

    def findall(self, *args):
        return (self.compiled or self.engine()).findall(*args)


def compile_pattern(number):
    source = PATTERN_SOURCES[number]
    version, table = PRECOMPILED
    if len(table) == len(PATTERN_SOURCES):
        import _sre

        if version == (_sre.MAGIC, _sre.CODESIZE):
            flags, small, at, large, groups, groupindex, indexgroup = table[number]
            try:
                return _sre.compile(source, flags, engine_code(small, at, large), groups,
                                    dict(groupindex), indexgroup)
            except Exception:
                pass  # compiled by `re` below, as if it had never been filled in
    import re

    return re.compile(source)


def engine_code(small, at, large):
    # The engine's code from its kept form: each word from its byte, then
    # each larger word put back at its position.
    code = list(small)
    for i, word in zip(memoryview(at).cast("H").tolist(), memoryview(large).cast("I").tolist()):
        code[i] = word
    return code


def kept_code(code):
    # The engine's code in its kept form: one byte a word, 255 where the
    # word is larger, and the larger words' positions and values.
    from array import array

    at = [i for i, word in enumerate(code) if word >= 255]
    small = bytes(min(word, 255) for word in code)
    return small, array("H", at).tobytes(), array("I", [code[i] for i in at]).tobytes()


def patterns_of(table):
    # The same table, each text in it a pattern.
    return dict((key, LazyPattern(source)) for key, source in table.items())


# `re.escape`'s own table: a text that matches itself and nothing else.
ESCAPED = dict((c, "\\" + chr(c)) for c in b"()[]{}?*+-|^$\\.&~# \t\n\r\v\f")


def escape(text):
    return text.translate(ESCAPED)


def with_patterns_compiled(text):
    # This script's text (bytes) with PRECOMPILED filled in: each pattern
    # compiled by `re`, and what it hands the engine kept. Run once, by
    # ovrin when it compiles the script, never by the hook.
    import _sre
    import re
    from array import array

    taken = []
    engine_compile = _sre.compile

    def keep(pattern, flags, code, groups, groupindex, indexgroup):
        kept = kept_code(code)
        if len(code) <= 0xFFFF and engine_code(*kept) == list(code):
            taken.append((flags, *kept, groups, tuple(groupindex.items()), tuple(indexgroup)))
        return engine_compile(pattern, flags, code, groups, groupindex, indexgroup)

    if _sre.CODESIZE != array("I").itemsize or array("H").itemsize != 2:
        return text
    _sre.compile = keep
    try:
        for source in PATTERN_SOURCES:
            re.purge()  # compiled anew, even when made twice
            re.compile(source)
    finally:
        _sre.compile = engine_compile
    if len(taken) != len(PATTERN_SOURCES):
        return text
    filled = "PRECOMPILED = %r" % (((_sre.MAGIC, _sre.CODESIZE), tuple(taken)),)
    return text.replace(b"\nPRECOMPILED = (None, ())\n", b"\n" + filled.encode("utf-8") + b"\n", 1)


# JSON read and written by `_json`, the C module beneath `json`: the `json`
# package imports `re` (and `enum` with it) for patterns the C scanner does
# not use. What `_json` cannot take as `json.loads` would is handed to
# `json` itself.
JSON_BLANKS = " \t\n\r"


# What `json.loads` gives its scanner: the standard decoder's settings.
JSON_SETTINGS = Record(
    strict=True,
    object_hook=None,
    object_pairs_hook=None,
    parse_float=float,
    parse_int=int,
    parse_constant={"-Infinity": float("-inf"), "Infinity": float("inf"), "NaN": float("nan")}.__getitem__,
)


def json_loads(data):
    # `json.loads` of bytes. One that `json` would read as UTF-16 or
    # UTF-32, or with a byte order mark, goes to `json` itself.
    try:
        from _json import make_scanner
    except ImportError:
        make_scanner = None
    if make_scanner is None or b"\0" in data[:4] or data[:1] in (b"\xef", b"\xfe", b"\xff"):
        import json

        return json.loads(data)
    text = data.decode("utf-8", "surrogatepass")
    start = len(text) - len(text.lstrip(JSON_BLANKS))
    try:
        value, end = make_scanner(JSON_SETTINGS)(text, start)
    except StopIteration:
        raise ValueError("Expecting value")
    except Exception:
        # The scanner reports a fault through `json.decoder`, which is not
        # loaded: `json` reads it again and raises what it raises.
        import json

        return json.loads(data)
    if text[end:].lstrip(JSON_BLANKS):
        raise ValueError("Extra data")
    return value


def json_string(text):
    # A text as `json.dumps` writes it, ASCII only.
    try:
        from _json import encode_basestring_ascii
    except ImportError:
        import json

        return json.dumps(text)
    return encode_basestring_ascii(text)


def fnmatchcase(name, pattern):
    # fnmatch is imported by the few calls that match wildcards, not by every
    # call at its start.
    import fnmatch

    return fnmatch.fnmatchcase(name, pattern)
