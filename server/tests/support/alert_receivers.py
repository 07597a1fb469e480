#!/usr/bin/python3
"""Loopback receivers for the alert tests: a webhook receiver and an SMTP server.

  alert_receivers.py webhook PORT_FILE JOURNAL PORT KEY
  alert_receivers.py smtp PORT_FILE JOURNAL CERT_OUT USER PASSWORD

Each listens on 127.0.0.1 (PORT, or a free port when 0; written to PORT_FILE once
listening) and appends one JSON line per message to JOURNAL: the webhook's headers and
body and whether its signature holds under KEY (as the guide tells receivers to check
it), answered 204; the mail's envelope, whether it came over STARTTLS and logged in, and
its text. The SMTP server makes a throw-away certificate for 127.0.0.1 (written to
CERT_OUT, for the server under test to trust), requires STARTTLS before anything, and
takes the one login.
"""
import hashlib
import hmac
import json
import os
import time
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


def signature_holds(key, headers, body):
    """The receiver's check: HMAC-SHA256 of "TIMESTAMP.BODY", and a time stamp of the last
    five minutes (a replay of an old message fails)."""
    timestamp = headers.get("X-Tally-Timestamp", "")
    given = headers.get("X-Tally-Signature", "")
    if not timestamp.isdigit() or abs(time.time() - int(timestamp)) > 300:
        return False
    expected = hmac.new(key.encode(), timestamp.encode() + b"." + body, hashlib.sha256).hexdigest()
    return hmac.compare_digest("v1=" + expected, given)


def webhook(port_file, journal, port, key):
    class Handler(BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            append(journal, {"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()},
                             "body": body.decode("utf-8"),
                             "signed": bool(key) and signature_holds(key, self.headers, body)})
            self.send_response(204)
            self.end_headers()

        def log_message(self, *args):
            pass

    ThreadingHTTPServer.allow_reuse_address = True
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    write_port(port_file, server.server_address[1])
    server.serve_forever()


def make_certificate(cert_out):
    import datetime
    import ipaddress
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .sign(key, hashes.SHA256()))
    key_out = cert_out + ".key"
    with open(key_out, "wb") as out:
        out.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                    serialization.NoEncryption()))
    with open(cert_out, "wb") as out:
        out.write(cert.public_bytes(serialization.Encoding.PEM))
    return cert_out, key_out


def smtp(port_file, journal, cert_out, user, password):
    import socket
    import ssl
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import AuthResult

    cert, key = make_certificate(cert_out)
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

    # A free port first: the controller checks that it answers on the port it was given.
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    controller = Controller(Handler(), hostname="127.0.0.1", port=port, tls_context=context, require_starttls=True,
                            authenticator=authenticate, auth_require_tls=True)
    controller.start()
    write_port(port_file, port)
    threading.Event().wait()


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "webhook":
        webhook(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5])
    elif mode == "smtp":
        smtp(*sys.argv[2:7])
    else:
        sys.exit("mode: webhook or smtp")
