#!/usr/bin/env python3
"""Reads a command's standard output the way a pipeline's next program does.

Runs the command with its standard output on a pipe. With --take N it reads
N bytes and closes the pipe, as `head -c N` does; otherwise it reads to the
end, into the file --into. Then it reports, as one JSON line, how the command
ended and what it cost: "exit" (its status, or null when a signal ended it),
"signal" (that signal, or null), "peak_kb" (its peak resident memory) and
"read" (how many bytes it read, from /proc, taken before it is reaped).
The command's standard error is passed through.
"""

import argparse
import json
import os
import subprocess
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--take", type=int, help="close the pipe after this many bytes")
    parser.add_argument("--into", help="where to write everything read")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()

    child = subprocess.Popen(args.command, stdout=subprocess.PIPE)
    if args.take is not None:
        taken = b""
        while len(taken) < args.take:
            piece = os.read(child.stdout.fileno(), args.take - len(taken))
            if not piece:
                break
            taken += piece
    else:
        with open(args.into, "wb") as into:
            while True:
                piece = os.read(child.stdout.fileno(), 1 << 16)
                if not piece:
                    break
                into.write(piece)
    child.stdout.close()

    # Waited for without reaping, so its counts can still be read.
    os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOWAIT)
    read = None
    with open(f"/proc/{child.pid}/io") as io:
        for line in io:
            key, value = line.split(":")
            if key == "rchar":
                read = int(value)
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    print(json.dumps({
        "exit": os.WEXITSTATUS(status) if os.WIFEXITED(status) else None,
        "signal": os.WTERMSIG(status) if os.WIFSIGNALED(status) else None,
        "peak_kb": usage.ru_maxrss,
        "read": read,
    }))


if __name__ == "__main__":
    sys.exit(main())
