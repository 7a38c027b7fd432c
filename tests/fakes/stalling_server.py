#!/usr/bin/env python3
"""A TCP server for tests of remotes that never answer, on 127.0.0.1 only.

It accepts every connection and then says nothing; with --trickle-ms it
sends one byte per interval on each connection instead (the bytes of
--prefix, then "a" without end), so a client that waits for a whole answer
waits forever either way. What clients send is read and dropped. With
--cert and --key it speaks TLS first: the handshake is completed, and each
byte of the trickle then goes in a TLS record of its own, so the wire
carries some thirty bytes for each byte the client's HTTP or git reads.

Prints the port it listens on as its first line of output, then "accepted"
for each connection it takes. Serves until it is killed.
"""

import argparse
import selectors
import socket
import ssl
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--trickle-ms", type=int, help="send one byte this often")
    parser.add_argument("--prefix", default="", help="the first bytes of the trickle")
    parser.add_argument("--cert", help="server certificate (PEM); speaks TLS when given")
    parser.add_argument("--key", help="the certificate's private key (PEM)")
    args = parser.parse_args()
    prefix = args.prefix.encode()
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)

    selector = selectors.DefaultSelector()
    selector.register(listener, selectors.EVENT_READ)
    sent = {}
    interval = args.trickle_ms / 1000.0 if args.trickle_ms else None
    next_byte = time.monotonic()
    while True:
        for key, _ in selector.select(timeout=0.02):
            if key.fileobj is listener:
                conn, _ = listener.accept()
                if context is not None:
                    try:
                        conn.settimeout(10)
                        conn = context.wrap_socket(conn, server_side=True)
                    except (OSError, ssl.SSLError):
                        conn.close()
                        continue
                conn.setblocking(False)
                selector.register(conn, selectors.EVENT_READ)
                sent[conn] = 0
                print("accepted", flush=True)
                continue
            conn = key.fileobj
            try:
                data = conn.recv(4096)
            except (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
                continue
            except OSError:
                data = b""
            if not data:
                selector.unregister(conn)
                del sent[conn]
                conn.close()
        if interval is None or time.monotonic() < next_byte:
            continue
        next_byte = time.monotonic() + interval
        for conn, count in sent.items():
            byte = prefix[count:count + 1] or b"a"
            try:
                sent[conn] += conn.send(byte)
            except OSError:
                pass


if __name__ == "__main__":
    sys.exit(main())
