"""A recording webhook receiver for the tests, made of Python's own http.server.

serve FOLDER [--host H] [--port P] [--answer A ...] [--secret-file F] [--cert C --key K]
             [--max-seconds N]
    Listens on H (127.0.0.1 by default) at port P (a free one by default), speaks HTTP/1.1
    with keep-alive, and writes its port into FOLDER/ready once it accepts connections.
    Every POST is stored before it is answered, as FOLDER/req-NNNNNN.body (the body as
    received) and FOLDER/req-NNNNNN.meta, lines of "key value": path, peer (the client's
    port, which tells connections apart), status (the answer given), sig (ok, bad or none:
    whether X-Signature-256 is the HMAC-SHA256 of the body under the secret in F), and one
    "header Name: value" line per header.

    The answers are given in the order of --answer, then 200 for every later request. An
    answer is a status ("500"), a status with a Retry-After in seconds ("429:2"), "301" (a
    redirect, with a Location), "big" (200 with a 10 MB body) or "endless" (a status line
    and then headers that never end, for at most 60 s).

    With --cert and --key the receiver speaks TLS. It exits when its standard input
    reaches end of file (the test closed the pipe or died) or after --max-seconds.
"""

import argparse
import hashlib
import hmac
import http.server
import os
import socketserver
import ssl
import sys
import threading
import time


def write_atomically(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.rename(tmp, path)


class State:
    def __init__(self, folder, answers, secret):
        self.folder = folder
        self.answers = answers
        self.secret = secret
        self.count = 0
        self.lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The headers and the body of an answer go out as two writes: without this the second
    # waits for the client's delayed ACK of the first, 40 ms on every request.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def do_POST(self):
        state = self.server.state
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        with state.lock:
            n = state.count
            state.count += 1
            answer = state.answers[n] if n < len(state.answers) else "200"
        sig = "none"
        given = self.headers.get("X-Signature-256")
        if given is not None:
            want = "sha256=" + hmac.new(state.secret, body, hashlib.sha256).hexdigest()
            sig = "ok" if hmac.compare_digest(given, want) else "bad"
        meta = ["path " + self.path, "peer %d" % self.client_address[1],
                "status " + answer, "sig " + sig]
        for name, value in self.headers.items():
            meta.append("header %s: %s" % (name, value))
        base = os.path.join(state.folder, "req-%06d" % n)
        write_atomically(base + ".body", body)
        write_atomically(base + ".meta", ("\n".join(meta) + "\n").encode())

        if answer == "big":
            size = 10 * 1024 * 1024
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            chunk = b"x" * 65536
            try:
                for _ in range(size // len(chunk)):
                    self.wfile.write(chunk)
            except OSError:
                pass
            self.close_connection = True
            return
        if answer == "endless":
            try:
                self.wfile.write(b"HTTP/1.1 200 OK\r\n")
                end = time.monotonic() + 60
                i = 0
                while time.monotonic() < end:
                    self.wfile.write(b"X-Filler-%d: %s\r\n" % (i, b"y" * 200))
                    i += 1
            except OSError:
                pass
            self.close_connection = True
            return
        status, _, retry_after = answer.partition(":")
        text = b"answer %s\n" % status.encode()
        self.send_response(int(status))
        if retry_after:
            self.send_header("Retry-After", retry_after)
        if status.startswith("3"):
            self.send_header("Location", "http://127.0.0.1:1/moved")
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        self.wfile.write(text)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("command", choices=["serve"])
    parser.add_argument("folder")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--answer", action="append", default=[])
    parser.add_argument("--secret-file")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--max-seconds", type=int, default=600)
    args = parser.parse_args()

    secret = b""
    if args.secret_file:
        with open(args.secret_file, "rb") as f:
            secret = f.read().rstrip(b"\n")
    server = Server((args.host, args.port), Handler)
    server.state = State(args.folder, args.answer, secret)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    port = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    write_atomically(os.path.join(args.folder, "ready"), b"%d\n" % port)

    def watch_input():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=watch_input, daemon=True).start()
    time.sleep(args.max_seconds)
    os._exit(0)


if __name__ == "__main__":
    main()
