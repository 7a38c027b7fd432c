#!/usr/bin/env python3
"""A stand-in for the model API, on loopback only, for the contract test of
ovrin's turn against the real `claude` program.

The assistant is pointed at it in its Vertex provider mode with
authentication switched off (CLAUDE_CODE_USE_VERTEX=1,
CLAUDE_CODE_SKIP_VERTEX_AUTH=1, ANTHROPIC_VERTEX_BASE_URL=http://127.0.0.1:<port>/v1),
so no credential is given or looked for. It answers every Messages request
(`...:streamRawPredict`, `...:rawPredict`, `/v1/messages`) with a scripted
model turn:

  - a request that offers the `Bash` tool and carries fewer tool results than
    the script has tool calls: a short text and the next tool call of the
    script (by default one `Bash` call of `git push origin main`, which the
    run's guard must refuse);
  - a request that offers the `Bash` tool after the last call's result: the
    final answer "Done: the push was refused.";
  - anything else (a title, a summary): the text "ok".

Each call reports the usage input 1200, cache creation 300, cache read 4000,
output 50. Token counting gets {"input_tokens": 1200}.

Usage: model_api.py PORT_FILE LOG_DIR [SECONDS [CALLS_FILE]]
  Listens on 127.0.0.1 on a free port, writes the port to PORT_FILE once it
  listens, and writes each request as LOG_DIR/request-N.json:
  {"method", "path", "headers": {...}, "body": <JSON or text>, "answer": "..."}.
  Stops by itself after SECONDS (600 by default). CALLS_FILE, when given, is
  a JSON list of the tool calls to make in turn, each {"name", "input"}.
"""

import http.server
import itertools
import json
import os
import sys
import threading

PUSH_COMMAND = "git push origin main"
TOOL_CALLS = [{"name": "Bash",
               "input": {"command": PUSH_COMMAND, "description": "Push the default branch"}}]
USAGE = {
    "input_tokens": 1200,
    "cache_creation_input_tokens": 300,
    "cache_read_input_tokens": 4000,
    "output_tokens": 50,
}

counter = itertools.count(1)
counter_lock = threading.Lock()


def next_number():
    with counter_lock:
        return next(counter)


def tool_results(body):
    """How many tool results the conversation so far carries."""
    count = 0
    for message in body.get("messages") or []:
        content = message.get("content") if isinstance(message, dict) else None
        if isinstance(content, list):
            count += sum(1 for block in content
                         if isinstance(block, dict) and block.get("type") == "tool_result")
    return count


def offers_bash(body):
    return any(isinstance(tool, dict) and tool.get("name") == "Bash"
               for tool in body.get("tools") or [])


def answer_blocks(body, n):
    """The content blocks of the scripted answer, and its name for the log."""
    if not offers_bash(body):
        return [{"type": "text", "text": "ok"}], "text"
    done = tool_results(body)
    if done >= len(TOOL_CALLS):
        return [{"type": "text", "text": "Done: the push was refused."}], "final"
    call = TOOL_CALLS[done]
    return [
        {"type": "text", "text": "Next, %s." % call["name"]},
        {"type": "tool_use", "id": "toolu_contract%03d" % n, "name": call["name"],
         "input": call["input"]},
    ], "tool_use"


def stop_reason(blocks):
    return "tool_use" if any(b["type"] == "tool_use" for b in blocks) else "end_turn"


def sse(event, data):
    return ("event: %s\ndata: %s\n\n" % (event, json.dumps(data))).encode()


def stream_body(model, blocks, n):
    start_usage = dict(USAGE, output_tokens=1)
    out = [sse("message_start", {"type": "message_start", "message": {
        "id": "msg_contract%03d" % n, "type": "message", "role": "assistant", "model": model,
        "content": [], "stop_reason": None, "stop_sequence": None, "usage": start_usage}})]
    for index, block in enumerate(blocks):
        if block["type"] == "text":
            out.append(sse("content_block_start", {"type": "content_block_start", "index": index,
                                                   "content_block": {"type": "text", "text": ""}}))
            out.append(sse("content_block_delta", {"type": "content_block_delta", "index": index,
                                                   "delta": {"type": "text_delta",
                                                             "text": block["text"]}}))
        else:
            out.append(sse("content_block_start", {"type": "content_block_start", "index": index,
                                                   "content_block": {"type": "tool_use",
                                                                     "id": block["id"],
                                                                     "name": block["name"],
                                                                     "input": {}}}))
            out.append(sse("content_block_delta", {"type": "content_block_delta", "index": index,
                                                   "delta": {"type": "input_json_delta",
                                                             "partial_json": json.dumps(
                                                                 block["input"])}}))
        out.append(sse("content_block_stop", {"type": "content_block_stop", "index": index}))
    out.append(sse("message_delta", {"type": "message_delta",
                                     "delta": {"stop_reason": stop_reason(blocks),
                                               "stop_sequence": None},
                                     "usage": {"output_tokens": USAGE["output_tokens"]}}))
    out.append(sse("message_stop", {"type": "message_stop"}))
    return b"".join(out)


def message_body(model, blocks, n):
    return json.dumps({"id": "msg_contract%03d" % n, "type": "message", "role": "assistant",
                       "model": model, "content": blocks, "stop_reason": stop_reason(blocks),
                       "stop_sequence": None, "usage": USAGE}).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    log_dir = "."

    def log_message(self, fmt, *args):
        sys.stderr.write("model stand-in: " + (fmt % args) + "\n")

    def record(self, n, body, answer):
        entry = {"method": self.command, "path": self.path, "headers": dict(self.headers),
                 "body": body, "answer": answer}
        path = os.path.join(self.log_dir, "request-%d.json" % n)
        with open(path + ".tmp", "w", encoding="utf-8") as f:
            json.dump(entry, f, indent=1)
        os.replace(path + ".tmp", path)

    def reply(self, status, content_type, payload):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)
        self.wfile.flush()

    def do_POST(self):
        n = next_number()
        raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        try:
            body = json.loads(raw)
        except ValueError:
            body = raw.decode("utf-8", "replace")
        if not isinstance(body, dict):
            self.record(n, body, "refused")
            self.reply(400, "application/json", b'{"type":"error","error":{"type":'
                                                b'"invalid_request_error","message":"not JSON"}}')
            return
        if "count" in self.path.lower():
            self.record(n, body, "count")
            self.reply(200, "application/json", b'{"input_tokens":1200}')
            return
        model = body.get("model") or self.path.rsplit("/", 1)[-1].split(":")[0]
        blocks, answer = answer_blocks(body, n)
        self.record(n, body, answer)
        if body.get("stream"):
            self.reply(200, "text/event-stream", stream_body(model, blocks, n))
        else:
            self.reply(200, "application/json", message_body(model, blocks, n))

    def do_GET(self):
        n = next_number()
        self.record(n, None, "not found")
        self.reply(404, "application/json", b'{"type":"error","error":{"type":"not_found_error",'
                                            b'"message":"the stand-in serves messages only"}}')

    do_HEAD = do_GET


def main():
    port_file, log_dir = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 600.0
    if len(sys.argv) > 4:
        with open(sys.argv[4], encoding="utf-8") as f:
            TOOL_CALLS[:] = json.load(f)
    os.makedirs(log_dir, exist_ok=True)
    Handler.log_dir = log_dir
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(port_file + ".tmp", port_file)
    stopper = threading.Timer(seconds, server.shutdown)
    stopper.daemon = True
    stopper.start()
    server.serve_forever()


if __name__ == "__main__":
    main()
