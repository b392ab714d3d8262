#!/usr/bin/python3
"""Peers for the application checks' tests: an HTTP(S) server and a DNS server on loopback.

  check_servers.py http FOLDER [--host H] [--cert PEM --key PEM]
  check_servers.py dns FOLDER [--host H] --records FILE

Each writes its port into FOLDER/ready once it serves, and stops when its standard input
reaches its end (the test closed its pipe or died) or after ten minutes.

HTTP paths (any host name):
  /status/N        answers status N with the body "status N"
  /body/TEXT       answers 200 with TEXT
  /redirect/N      redirects N more times, then answers 200 "ok"
  /loop            redirects to itself for ever
  /endless         answers 200 and sends body bytes until the client goes
  /huge            answers 200 with a Content-Length of 100 MB and sends it
  /endless-header  sends a status line, then header lines for ever
  /host            answers 200 with the Host header it was sent
  anything else    answers 200 "ok"
Every request is appended to FOLDER/requests, one line: method, path, Host header.

DNS: the records file is JSON, {"name": {"A": ["192.0.2.10"], "MX": ["mail.x.test"]}};
a name not in it gets NXDOMAIN. The names "truncated.test" and "malformed.test" get an
answer whose record is cut short, "servfail.test" gets SERVFAIL, "silent.test" nothing.
"""
import argparse
import http.server
import json
import os
import socket
import socketserver
import ssl
import struct
import sys
import threading


def watch_stdin():
    def run():
        try:
            while sys.stdin.buffer.read(1):
                pass
        finally:
            os._exit(0)
    threading.Thread(target=run, daemon=True).start()
    threading.Timer(600, lambda: os._exit(0)).start()


def ready(folder, port):
    tmp = os.path.join(folder, "ready.tmp")
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, os.path.join(folder, "ready"))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    folder = ""

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=()):
        data = body.encode()
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        with open(os.path.join(self.folder, "requests"), "a") as f:
            f.write("GET %s %s\n" % (self.path, self.headers.get("Host", "")))
        p = self.path
        try:
            if p.startswith("/status/"):
                n = int(p[len("/status/"):])
                self.reply(n, "status %d" % n)
            elif p.startswith("/body/"):
                self.reply(200, p[len("/body/"):])
            elif p.startswith("/redirect/"):
                n = int(p[len("/redirect/"):])
                if n <= 0:
                    self.reply(200, "ok")
                else:
                    self.reply(302, "moved", [("Location", "/redirect/%d" % (n - 1))])
            elif p == "/loop":
                self.reply(302, "moved", [("Location", "/loop")])
            elif p == "/endless":
                self.send_response(200)
                self.end_headers()
                chunk = b"x" * 65536
                while True:
                    self.wfile.write(chunk)
            elif p == "/huge":
                size = 100 * 1024 * 1024
                self.send_response(200)
                self.send_header("Content-Length", str(size))
                self.end_headers()
                chunk = b"y" * 65536
                for _ in range(size // len(chunk)):
                    self.wfile.write(chunk)
            elif p == "/endless-header":
                self.wfile.write(b"HTTP/1.0 200 OK\r\n")
                i = 0
                while True:
                    self.wfile.write(b"X-Filler-%d: %s\r\n" % (i, b"z" * 200))
                    i += 1
            elif p == "/host":
                self.reply(200, self.headers.get("Host", ""))
            else:
                self.reply(200, "ok")
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 1024

    def __init__(self, address, family, context):
        self.address_family = family
        self.context = context
        super().__init__(address, Handler)

    def server_bind(self):
        # HTTPServer's own looks the host up by address (getfqdn), through the machine's
        # resolver; a test server needs no name.
        socketserver.TCPServer.server_bind(self)
        self.server_name = self.server_address[0]
        self.server_port = self.server_address[1]

    def get_request(self):
        sock, addr = self.socket.accept()
        if self.context is not None:
            sock = self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def finish_request(self, request, client_address):
        try:
            if self.context is not None:
                request.settimeout(30)
                request.do_handshake()
            super().finish_request(request, client_address)
        except (ssl.SSLError, OSError):
            pass


def serve_http(args):
    Handler.folder = args.folder
    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    server = Server((args.host, 0), family, context)
    ready(args.folder, server.server_address[1])
    server.serve_forever()


TYPES = {"A": 1, "NS": 2, "CNAME": 5, "MX": 15, "TXT": 16, "AAAA": 28}


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        if label:
            out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def rdata(rtype, value):
    if rtype == 1:
        return socket.inet_pton(socket.AF_INET, value)
    if rtype == 28:
        return socket.inet_pton(socket.AF_INET6, value)
    if rtype in (2, 5):
        return encode_name(value)
    if rtype == 15:
        return struct.pack(">H", 10) + encode_name(value)
    if rtype == 16:
        data = value.encode()
        chunks = [data[i:i + 255] for i in range(0, len(data), 255)] or [b""]
        return b"".join(bytes([len(c)]) + c for c in chunks)
    return b""


def answer(query, records):
    if len(query) < 12:
        return None
    p, labels = 12, []
    while p < len(query) and query[p] != 0:
        n = query[p]
        labels.append(query[p + 1:p + 1 + n].decode(errors="replace").lower())
        p += 1 + n
    qtype = struct.unpack(">H", query[p + 1:p + 3])[0]
    question = query[12:p + 5]
    name = ".".join(labels)
    if name == "silent.test":
        return None
    header = bytearray(query[:12])
    header[2] = 0x81
    rcode, answers = 0, []
    if name == "servfail.test":
        rcode = 2
    elif name in ("truncated.test", "malformed.test"):
        cut = struct.pack(">HHHIH", 0xC00C, qtype, 1, 60, 4) + b"\x01"
        header[3] = 0x80
        header[4:12] = struct.pack(">HHHH", 1, 1, 0, 0)
        return bytes(header) + question + cut
    elif name not in records:
        rcode = 3
    else:
        for rname, values in records[name].items():
            if TYPES.get(rname) != qtype:
                continue
            for value in values:
                data = rdata(qtype, value)
                answers.append(struct.pack(">HHHIH", 0xC00C, qtype, 1, 60, len(data)) + data)
    header[3] = 0x80 | rcode
    header[4:12] = struct.pack(">HHHH", 1, len(answers), 0, 0)
    return bytes(header) + question + b"".join(answers)


def serve_dns(args):
    with open(args.records) as f:
        records = {k.lower(): v for k, v in json.load(f).items()}
    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.bind((args.host, 0))
    ready(args.folder, sock.getsockname()[1])
    while True:
        query, peer = sock.recvfrom(4096)
        with open(os.path.join(args.folder, "requests"), "a") as f:
            f.write("DNS %d\n" % len(query))
        try:
            reply = answer(query, records)
        except (IndexError, struct.error):
            reply = None
        if reply is not None:
            sock.sendto(reply, peer)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kind", choices=["http", "dns"])
    parser.add_argument("folder")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--records")
    args = parser.parse_args()
    watch_stdin()
    if args.kind == "http":
        serve_http(args)
    else:
        serve_dns(args)


if __name__ == "__main__":
    main()
