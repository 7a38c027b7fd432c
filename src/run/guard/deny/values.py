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

import json
import posixpath
import re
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


class LazyPattern:
    # A regular expression compiled the first time a call uses it. The hook
    # starts afresh for every tool call and most calls need few of the
    # patterns, while compiling all of them up front was most of what a call
    # cost.
    __slots__ = ("source", "compiled")

    def __init__(self, source):
        self.source = source
        self.compiled = None

    def __getattr__(self, name):
        if self.compiled is None:
            self.compiled = re.compile(self.source)
        return getattr(self.compiled, name)


def fnmatchcase(name, pattern):
    # fnmatch is imported by the few calls that match wildcards, not by every
    # call at its start.
    import fnmatch

    return fnmatch.fnmatchcase(name, pattern)
