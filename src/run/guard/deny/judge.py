# ---------------------------------------------------------------------------
# Judging: each row of RULES in turn, over each subject of its class that the
# call holds; the first test that refuses answers for the call.

if PLAN_MODE:
    REASON = (
        "ovrin planning guardrail: {what} is blocked. This is an ATTENDED PLANNING session: "
        "you are reading a throwaway clone and the only thing you produce is tasks, filed with "
        "`ovrin task new`. If the plan genuinely needs this, say so to the person you are "
        "talking to — working around the guard is never the answer."
    )
else:
    REASON = (
        "ovrin run guardrail: {what} is blocked. This run works in a throwaway clone whose "
        "branch the runner publishes; nothing else leaves it. If the task genuinely "
        "needs this, it needs a human — say so in the log and stop; working around the guard "
        "is never the answer."
    )


def refuse(rule_id, found=True):
    # One answer only: the judging budget must not start a second. The rule's
    # id closes the reason, so a person reading the log can look it up.
    signal.setitimer(signal.ITIMER_REAL, 0)
    what = REASONS[rule_id]
    if isinstance(found, tuple):
        what = what % found
    reason = REASON.replace("{what}", what) + " [rule %s]" % rule_id
    try:
        # What `json.dump` writes of the denial, to the byte.
        sys.stdout.write(
            '{"hookSpecificOutput": {"hookEventName": "PreToolUse", "permissionDecision": "deny", '
            '"permissionDecisionReason": %s}}' % json_string(reason)
        )
        sys.stdout.flush()
    except BaseException:
        # Standard output is gone: exit status 2 blocks the call as well,
        # whether the reason reaches standard error or not. The interpreter is
        # left at once, since its own flush at exit would fail again and turn
        # the status into 120, and a failure left to rise would end it with 1:
        # either lets the call go ahead.
        try:
            sys.stderr.write(reason)
            sys.stderr.flush()
        finally:
            posix._exit(2)
    finish()


def finish():
    # The call is judged. The interpreter is left at once rather than torn
    # down, which frees every module and object one by one and cost as much
    # as judging the call; the hook's entry, which runs this script compiled,
    # has nothing left to do either. What was written is flushed first;
    # should that fail, what was lost may have been a denial, so the call is
    # denied by exit status 2 (a torn-down interpreter would exit 120, which
    # lets the call go ahead).
    status = 0
    try:
        for stream in (sys.stdout, sys.stderr):
            if stream is not None:
                stream.flush()
    except BaseException:
        status = 2
    posix._exit(status)


def judge(call):
    for rule in RULES:
        names = rule.names
        for subject in call.read(rule.on):
            if names is not None and subject.name not in names:
                continue
            found = rule.test(subject)
            if found:
                refuse(rule.id, found)


# A hook that outlasts its timeout in the settings (15 s) lets the call go
# ahead, and so does one that answers nothing. Judging therefore stops well
# inside that time whatever the machine's load, and a shell command longer
# than the guard can read in it is refused unread.
JUDGING_BUDGET_SECS = 8


def refuse_out_of_time(signum, frame):
    refuse("out-of-time")


def main():
    signal.signal(signal.SIGALRM, refuse_out_of_time)
    signal.setitimer(signal.ITIMER_REAL, JUDGING_BUDGET_SECS)
    judge(Call(sys.stdin.buffer.read()))
    finish()


if __name__ == "__main__":
    try:
        main()
    except BaseException:
        # Whatever rose from judging, an exit of its own included: the rules
        # leave only through `refuse` and `finish`, and a stray exit would
        # end the interpreter with no answer, which lets the call go ahead.
        refuse("guard-failed")
