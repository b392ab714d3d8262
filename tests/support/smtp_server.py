"""A recording SMTP server for the tests, made of aiosmtpd's own SMTP protocol class.

serve FOLDER [--host H] [--reject ADDRESS ...] [--max-seconds N] [TLS and AUTH options]
    Listens on a free port of H (127.0.0.1 by default), writes that port into
    FOLDER/ready once it accepts connections, and stores each accepted message as
    FOLDER/mail-NNNN.eml (the DATA as received, dot-stuffing removed) with the envelope
    beside it in FOLDER/mail-NNNN.env ("MAIL FROM:<a>" then one "RCPT TO:<b>" per line,
    then "LOGIN:<user>" when the client logged in and "TLS:<version>" when the message
    came over TLS). A recipient named by --reject is refused with 550; with --stall-quit
    the server never answers QUIT. While the file FOLDER/hold exists, every message is
    held at the end of its DATA, unanswered, until the file goes; a message whose client
    goes away meanwhile is dropped, as one whose DATA was never answered. The server exits
    when its standard input reaches end of file (the test closed the pipe or died) or
    after --max-seconds, whichever comes first.

    --tls starttls|implicit with --cert FILE --key FILE: offer STARTTLS and refuse mail
    before it (530), or speak TLS from the first byte. --login-file FILE (one line
    "user:password"): AUTH is required and only that login is accepted; AUTH is offered
    only over TLS unless --auth-over-plain. --mechanism NAME (repeatable): offer only
    these SASL mechanisms. --drop-handshake: close the connection where the TLS handshake
    would begin (after "220 Ready to start TLS", or at once for implicit TLS).

parse FILE
    Reads a stored message with Python's email package and prints what a mail reader
    sees, one item per line as "key hex(utf-8 value)": subject, body, one "header" item
    per header field (name: decoded value), and "defects" with the number of defects the
    parser found in the message and its headers.
"""

import argparse
import asyncio
import os
import socket
import ssl
import sys
import threading

from aiosmtpd.smtp import SMTP, AuthResult


def write_atomically(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.rename(tmp, path)


class RecordingHandler:
    def __init__(self, folder, reject, stall_quit):
        self.folder = folder
        self.reject = {a.lower() for a in reject}
        self.stall_quit = stall_quit
        self.hold = os.path.join(folder, "hold")
        self.count = 0

    async def handle_QUIT(self, server, session, envelope):
        if self.stall_quit:
            await asyncio.sleep(3600)
        return "221 Bye"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower() in self.reject:
            return "550 5.1.1 <%s>: Recipient address rejected" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        while os.path.exists(self.hold):
            await asyncio.sleep(0.01)
        self.count += 1
        base = os.path.join(self.folder, "mail-%04d" % self.count)
        lines = ["MAIL FROM:<%s>" % envelope.mail_from]
        lines += ["RCPT TO:<%s>" % r for r in envelope.rcpt_tos]
        if session.authenticated:
            lines.append("LOGIN:%s" % session.auth_data)
        tls = server.transport.get_extra_info("ssl_object")
        if tls is not None:
            lines.append("TLS:%s" % tls.version())
        write_atomically(base + ".env", ("\n".join(lines) + "\n").encode())
        write_atomically(base + ".eml", envelope.original_content)
        return "250 2.0.0 Message accepted for delivery"


class Authenticator:
    """Accepts exactly one login, whatever the mechanism."""

    def __init__(self, login_file):
        with open(login_file, "rb") as f:
            user, _, password = f.read().rstrip(b"\r\n").partition(b":")
        self.user, self.password = user, password

    def __call__(self, server, session, envelope, mechanism, auth_data):
        ok = (getattr(auth_data, "login", None) == self.user and
              getattr(auth_data, "password", None) == self.password)
        if not ok:
            return AuthResult(success=False, handled=False)  # aiosmtpd answers 535
        return AuthResult(success=True, auth_data=self.user.decode())


class DroppingSMTP(SMTP):
    """Answers STARTTLS and then closes the connection instead of the handshake."""

    async def smtp_STARTTLS(self, arg):
        await self.push("220 Ready to start TLS")
        self.transport.close()


async def drop_at_once(reader, writer):
    await reader.read(1)
    writer.close()


def watch_stdin():
    sys.stdin.buffer.read()
    os._exit(0)


def serve(args):
    # First of all, so that the server goes away with the test even if it hangs later.
    threading.Thread(target=watch_stdin, daemon=True).start()
    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    # IPPROTO_TCP named explicitly: asyncio only sets TCP_NODELAY on accepted sockets of a
    # listener created so, and without it every reply waits for a delayed ACK (~40 ms).
    sock = socket.socket(family, socket.SOCK_STREAM, socket.IPPROTO_TCP)
    sock.bind((args.host, 0))
    sock.listen(16)
    port = sock.getsockname()[1]

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    handler = RecordingHandler(args.folder, args.reject, args.stall_quit)
    context = None
    if args.tls:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)
    options = {}
    if args.login_file:
        options.update(authenticator=Authenticator(args.login_file), auth_required=True)
    if args.mechanism:
        offered = {"PLAIN", "LOGIN"}
        options["auth_exclude_mechanism"] = sorted(offered - set(args.mechanism))
    # aiosmtpd counts only STARTTLS as TLS; on an implicit TLS listener everything is.
    options["auth_require_tls"] = not (args.auth_over_plain or args.tls == "implicit")
    if args.tls == "starttls":
        options.update(tls_context=context, require_starttls=True)
    smtp_class = DroppingSMTP if args.drop_handshake else SMTP
    # A fixed host name: the default asks the resolver for this host's FQDN.
    if args.drop_handshake and args.tls == "implicit":
        server = asyncio.start_server(drop_at_once, sock=sock)
    else:
        server = loop.create_server(
            lambda: smtp_class(handler, hostname="smtp.test", loop=loop, **options),
            sock=sock, ssl=context if args.tls == "implicit" else None)
    loop.run_until_complete(server)

    loop.call_later(args.max_seconds, loop.stop)
    write_atomically(os.path.join(args.folder, "ready"), str(port).encode())
    loop.run_forever()
    os._exit(0)


def parse(args):
    from email import policy
    from email.parser import BytesParser

    with open(args.file, "rb") as f:
        msg = BytesParser(policy=policy.default).parse(f)

    def emit(key, value):
        print(key, str(value).encode("utf-8", "surrogateescape").hex())

    defects = len(msg.defects)
    for name, value in msg.items():
        defects += len(getattr(value, "defects", ()))
        emit("header", "%s: %s" % (name, value))
    emit("subject", msg["subject"] or "")
    emit("body", msg.get_content())
    emit("defects", defects)


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    s = sub.add_parser("serve")
    s.add_argument("folder")
    s.add_argument("--host", default="127.0.0.1")
    s.add_argument("--reject", action="append", default=[])
    s.add_argument("--stall-quit", action="store_true")
    s.add_argument("--max-seconds", type=float, default=600)
    s.add_argument("--tls", choices=["starttls", "implicit"])
    s.add_argument("--cert")
    s.add_argument("--key")
    s.add_argument("--login-file")
    s.add_argument("--auth-over-plain", action="store_true")
    s.add_argument("--mechanism", action="append", default=[])
    s.add_argument("--drop-handshake", action="store_true")
    p = sub.add_parser("parse")
    p.add_argument("file")
    args = parser.parse_args()
    serve(args) if args.command == "serve" else parse(args)


if __name__ == "__main__":
    main()
