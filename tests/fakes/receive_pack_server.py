#!/usr/bin/env python3
"""A git:// server for push tests whose reports are scripted: it advertises
an empty repository offering only report-status, reads the client's
commands and its whole pack (through `git index-pack --stdin` in --repo,
which stops exactly at the pack's end), then answers with a report.

Each --report gives the report for one connection, in the order they come:
its lines joined with "|", each sent as a pkt-line, then a flush; an empty
--report sends the flush alone.

Prints the port it listens on as its first line of output. Serves one
connection after another until it is killed.
"""

import argparse
import socket
import subprocess
import sys

ZERO_ID = "0" * 40


def pkt(payload: bytes) -> bytes:
    return b"%04x" % (len(payload) + 4) + payload


def read_exact(conn, size):
    data = b""
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            raise EOFError("the client hung up")
        data += chunk
    return data


def read_pkt(conn):
    """One pkt-line's payload, or None for a flush."""
    length = int(read_exact(conn, 4), 16)
    return None if length == 0 else read_exact(conn, length - 4)


def serve(conn, repo, report):
    read_pkt(conn)  # "git-receive-pack /path\0host=...\0"
    conn.sendall(pkt(f"{ZERO_ID} capabilities^{{}}\0report-status\n".encode()) + b"0000")
    commands = []
    while (line := read_pkt(conn)) is not None:
        commands.append(line)
    if not commands:
        return
    # index-pack reads the pack straight from the socket and stops at its end.
    subprocess.run(["git", "index-pack", "--stdin"], cwd=repo, stdin=conn.fileno(),
                   stdout=subprocess.DEVNULL, check=True)
    conn.sendall(b"".join(pkt(line.encode() + b"\n") for line in report) + b"0000")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repo", required=True, help="a bare repository to index packs into")
    parser.add_argument("--report", action="append", default=[],
                        help="one connection's report lines, joined with |")
    args = parser.parse_args()
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen()
    print(server.getsockname()[1], flush=True)
    for report in args.report:
        conn, _ = server.accept()
        with conn:
            try:
                serve(conn, args.repo, report.split("|") if report else [])
            except (EOFError, OSError, subprocess.CalledProcessError) as e:
                print(f"receive_pack_server: {e}", file=sys.stderr)


if __name__ == "__main__":
    sys.exit(main())
