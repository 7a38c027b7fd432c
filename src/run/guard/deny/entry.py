# The PreToolUse hook of one ovrin run. The run's settings carry this text
# in the hook's command, where nothing a turn writes can change it; ovrin
# also writes it to this file for a person to read. It runs the deny script,
# compiled, as if the script itself were run, and only the exact bytes the
# run laid: bytecode rewritten since (a rule switched off in the middle of a
# turn) does not run. A call it cannot judge is denied, since a hook that
# fails lets the call go ahead.

import sys

BYTECODE = "@BYTECODE@"
DIGEST = "@DIGEST@"


# BLAKE2b, from the C module beneath hashlib: the check runs over the whole
# bytecode at every call, and costs a third of what SHA-256 does there.
def digest_hex(data):
    try:
        from _blake2 import blake2b
    except ImportError:
        from hashlib import blake2b
    return blake2b(data).hexdigest()


def compiled_rules():
    import marshal
    from _frozen_importlib_external import MAGIC_NUMBER

    with open(BYTECODE, "rb") as compiled:
        data = compiled.read()
    if digest_hex(data) != DIGEST:
        raise ValueError("bytecode changed since the run laid it")
    if not data.startswith(MAGIC_NUMBER):
        raise ValueError("bytecode of another Python")
    # Loaded in place, without a copy of the whole file.
    return marshal.loads(memoryview(data)[len(MAGIC_NUMBER):])


# The deny script's own way of denying, written again here: it is the script
# that could not be loaded. Even a json module that fails to import still
# denies, by exit status 2.
def refuse():
    reason = (
        "ovrin run guardrail: every tool call is blocked. The run's guard could not load its "
        "rules, so no call can be judged. This needs a human — say so in the log and stop; "
        "working around the guard is never the answer."
    )
    try:
        import json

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
        sys.stderr.write(reason)
        sys.exit(2)
    sys.exit(0)


try:
    exec(compiled_rules(), {"__name__": "__main__", "__builtins__": __builtins__})
except SystemExit:
    raise
except BaseException:
    refuse()
