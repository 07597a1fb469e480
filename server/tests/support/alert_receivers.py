#!/usr/bin/python3
"""Loopback receivers for the alert tests: a webhook receiver and an SMTP server.

  alert_receivers.py webhook PORT_FILE JOURNAL [STATUS]
  alert_receivers.py smtp PORT_FILE JOURNAL CERT KEY USER PASSWORD

Each listens on 127.0.0.1 (a free port, written to PORT_FILE once listening) and appends
one JSON line per message to JOURNAL: the webhook's headers and body (answered STATUS,
default 204), the mail's envelope, whether it came over STARTTLS and logged in, and its
text. The SMTP server offers STARTTLS with CERT and KEY, requires it before anything,
and takes the one login.
"""
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def append(journal, entry):
    with open(journal, "a", encoding="utf-8") as out:
        out.write(json.dumps(entry) + "\n")


def write_port(port_file, port):
    temporary = port_file + ".part"
    with open(temporary, "w") as out:
        out.write(str(port))
    os.replace(temporary, port_file)


def webhook(port_file, journal, status=204):
    class Handler(BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            append(journal, {"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()},
                             "body": body.decode("utf-8")})
            self.send_response(status)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    write_port(port_file, server.server_address[1])
    server.serve_forever()


def smtp(port_file, journal, cert, key, user, password):
    import asyncio
    import ssl
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import AuthResult

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            append(journal, {"from": envelope.mail_from, "to": envelope.rcpt_tos,
                             "tls": session.ssl is not None, "login": session.authenticated,
                             "text": envelope.content.decode("utf-8", "replace")})
            return "250 OK"

    def authenticate(server, session, envelope, mechanism, data):
        ok = data.login.decode() == user and data.password.decode() == password
        return AuthResult(success=ok)

    controller = Controller(Handler(), hostname="127.0.0.1", port=0, tls_context=context, require_starttls=True,
                            authenticator=authenticate, auth_require_tls=True)
    # Port 0: the controller's own readiness probe needs the real port, so bind first.
    import socket
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    controller.port = probe.getsockname()[1]
    probe.close()
    controller.start()
    write_port(port_file, controller.port)
    threading.Event().wait()


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "webhook":
        webhook(sys.argv[2], sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else 204)
    elif mode == "smtp":
        smtp(*sys.argv[2:8])
    else:
        sys.exit("mode: webhook or smtp")
