# The PreToolUse hook of one ovrin run. The run's settings carry this text
# in the hook's command, where nothing a turn writes can change it; ovrin
# also writes it to this file for a person to read. It runs the deny script,
# compiled, as if the script itself were run, and only the exact bytes the
# run laid: bytecode rewritten since (a rule switched off in the middle of a
# turn) does not run. A call it cannot judge is denied, since a hook that
# fails lets the call go ahead.
#
# The interpreter reads and compiles this text anew at every call, at a cost
# that grows with each line, function and branch in it: so it is one block,
# and ovrin carries it without the comments that follow this one.

import sys

BYTECODE = "@BYTECODE@"
DIGEST = "@DIGEST@"

try:
    import gc, marshal, posix
    from _frozen_importlib_external import MAGIC_NUMBER

    # BLAKE2b, from the C module beneath hashlib: the check runs over the
    # whole bytecode at every call, and costs a third of what SHA-256 does.
    try:
        from _blake2 import blake2b
    except ImportError:
        from hashlib import blake2b
    # A call lives a few milliseconds: the cycle collector would only walk
    # the freshly loaded rules, again and again.
    gc.disable()
    # Opened without waiting and read only when it is a plain file: a pipe
    # or a device in its place would hold the hook past its time, and a hook
    # that times out lets the call go ahead.
    bytecode = posix.open(BYTECODE, posix.O_RDONLY | posix.O_NONBLOCK)
    if posix.fstat(bytecode).st_mode & 0o170000 != 0o100000:
        raise ValueError("the bytecode is no plain file")
    # Nor may a plain file too large to be the rules: a few hundred
    # kilobytes are, and a sparse file of any size reads in its place.
    with open(bytecode, "rb") as compiled:
        data = compiled.read(1 << 26)
        if compiled.read(1):
            raise ValueError("the bytecode is larger than any rules")
    if blake2b(data).hexdigest() != DIGEST or not data.startswith(MAGIC_NUMBER):
        raise ValueError("bytecode changed since the run laid it, or of another Python")
    # Loaded in place, without a copy of the whole file. The rules judge the
    # call and leave the interpreter themselves, with the status that answers
    # it. Rules that come back here, by an exit of their own or by ending,
    # have answered nothing: the call is denied.
    exec(
        marshal.loads(memoryview(data)[len(MAGIC_NUMBER):]),
        {"__name__": "__main__", "__builtins__": __builtins__},
    )
    raise ValueError("the rules left without answering")
except BaseException:
    # The deny script's own way of denying, written out here: it is the
    # script that could not be loaded. Output that cannot be written still
    # denies, by exit status 2.
    reason = (
        "ovrin run guardrail: every tool call is blocked. The run's guard could not load its "
        "rules, so no call can be judged. This needs a human \\u2014 say so in the log and stop; "
        "working around the guard is never the answer."
    )
    try:
        sys.stdout.write(
            '{"hookSpecificOutput": {"hookEventName": "PreToolUse", "permissionDecision": "deny", '
            '"permissionDecisionReason": "%s"}}' % reason
        )
        sys.stdout.flush()
    except BaseException:
        # Left at once, whether the reason reaches standard error or not: the
        # interpreter's own flush at exit would fail again and turn the status
        # into 120, and a failure left to rise would end it with 1; either
        # lets the call go ahead.
        import posix

        try:
            sys.stderr.write(reason.replace("\\u2014", "\u2014"))
            sys.stderr.flush()
        finally:
            posix._exit(2)
    sys.exit(0)
