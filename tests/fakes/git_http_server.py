#!/usr/bin/env python3
"""A smart-HTTP(S) git server for tests: `git http-backend` behind Basic
authentication, on loopback only.

Prints the port it listens on as its first line of output, so the test needs
no free-port guess. With --token, every request must carry the user
"x-access-token" and that token; without one it gets a 401 challenge. Each
request is appended to --log as "METHOD PATH auth=none|good|bad", so a test
can count how often a client offered credentials. Chunked request bodies are
accepted (libgit2 sends large bodies chunked). With --redirect-to, it serves
nothing itself: every request is logged and answered with a 302 to the same
path under that base URL.
"""

import argparse
import base64
import http.server
import os
import ssl
import subprocess
import sys
import urllib.parse


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True, help="directory holding the repositories")
    parser.add_argument("--token", help="the token every request must carry")
    parser.add_argument("--cert", help="server certificate (PEM); serves HTTPS when given")
    parser.add_argument("--key", help="the certificate's private key (PEM)")
    parser.add_argument("--log", help="file that gets one line per request")
    parser.add_argument("--redirect-to", help="base URL every request is redirected to")
    args = parser.parse_args()

    expected = None
    if args.token is not None:
        pair = ("x-access-token:" + args.token).encode()
        expected = "Basic " + base64.b64encode(pair).decode()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, format, *rest):  # quiet: the test reads --log instead
            pass

        def record(self, auth):
            if args.log:
                with open(args.log, "a") as log:
                    log.write(f"{self.command} {self.path} auth={auth}\n")

        def read_body(self):
            if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                body = b""
                while True:
                    size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                    if size == 0:
                        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                            pass
                        return body
                    body += self.rfile.read(size)
                    self.rfile.readline()
            length = int(self.headers.get("Content-Length", "0") or "0")
            return self.rfile.read(length) if length else b""

        def reply(self, status, headers, body):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def handle_git(self):
            body = self.read_body()
            given = self.headers.get("Authorization")
            if args.redirect_to is not None:
                self.record("none" if given is None else "offered")
                self.reply(302, [("Location", args.redirect_to + self.path)], b"")
                return
            if expected is not None:
                auth = "none" if given is None else ("good" if given == expected else "bad")
                self.record(auth)
                if auth != "good":
                    # libgit2 misreads the response after a 401 whose body
                    # has no Content-Type; real servers always name it.
                    self.reply(401, [("WWW-Authenticate", 'Basic realm="ovrin-test"'),
                                     ("Content-Type", "text/plain")],
                               b"authentication required\n")
                    return
            else:
                self.record("none" if given is None else "bad")
            url = urllib.parse.urlsplit(self.path)
            env = {
                "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                "GIT_PROJECT_ROOT": args.root,
                "GIT_HTTP_EXPORT_ALL": "1",
                "GIT_CONFIG_NOSYSTEM": "1",
                "GIT_CONFIG_GLOBAL": "/dev/null",
                "REQUEST_METHOD": self.command,
                "PATH_INFO": urllib.parse.unquote(url.path),
                "QUERY_STRING": url.query,
                "CONTENT_TYPE": self.headers.get("Content-Type", ""),
                "CONTENT_LENGTH": str(len(body)),
                "REMOTE_ADDR": self.client_address[0],
                "REMOTE_USER": "x-access-token",
            }
            if self.headers.get("Content-Encoding"):
                env["HTTP_CONTENT_ENCODING"] = self.headers["Content-Encoding"]
            if self.headers.get("Git-Protocol"):
                env["GIT_PROTOCOL"] = self.headers["Git-Protocol"]
            done = subprocess.run(["git", "http-backend"], input=body, env=env,
                                  capture_output=True)
            raw = done.stdout
            # CGI headers end at the first blank line, whichever line ending.
            ends = [(raw.find(sep), len(sep)) for sep in (b"\r\n\r\n", b"\n\n")]
            ends = [end for end in ends if end[0] >= 0]
            head, payload = b"", raw
            if ends:
                split, gap = min(ends)
                head, payload = raw[:split], raw[split + gap:]
            status, headers = 200, []
            for line in head.decode("latin-1").splitlines():
                name, _, value = line.partition(":")
                if name.lower() == "status":
                    status = int(value.strip().split()[0])
                elif name:
                    headers.append((name.strip(), value.strip()))
            self.reply(status, headers, payload)

        do_GET = handle_git
        do_POST = handle_git

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
