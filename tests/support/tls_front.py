#!/usr/bin/python3
"""A TLS front on 127.0.0.1 for the plug-in's HTTPS tests (started by tools/with-tls-front).

Makes a test CA and certificates in --dir, and listens with one port per certificate:

  good       for "localhost", from the test CA (the test trusts it in its Wine prefix)
  wrongname  for "wrong.example" only, from the test CA
  expired    for "localhost", from the test CA, expired a month ago
  untrusted  for "localhost", from a CA that nobody trusts

A request whose target starts with /relay/PORT/ is passed on, decrypted and with that
prefix taken off, to 127.0.0.1:PORT (a test's own loopback server), and the answer comes
back the same way. Every connection ends as one line of DIR/journal.jsonl, a flat JSON
object of strings: listener, first (the first byte's hex: 16 opens a TLS handshake),
tls (ok, failed or none), decrypted (bytes read after the handshake) and target.

With --watch-port-80 it also listens on 127.0.0.1:80 and writes a line for every
connection there (listener "port80"): a report sent in clear text to the default port.

DIR/env names the ports, the CA (DER) and the journal as shell assignments. Runs until
it is terminated.
"""
import argparse
import datetime
import ipaddress
import json
import os
import secrets
import signal
import socket
import ssl
import sys
import threading

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

PATIENCE = 30  # seconds a silent peer may hold a connection
journal_lock = threading.Lock()


def name(text):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])


def make_ca(common_name, now):
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder().subject_name(name(common_name)).issuer_name(name(common_name))
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False, key_encipherment=False,
                                         data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                         crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
            .sign(key, hashes.SHA256()))
    return key, cert


def make_leaf(directory, label, ca_key, ca_cert, dns_name, not_before, not_after):
    key = ec.generate_private_key(ec.SECP256R1())
    names = [x509.DNSName(dns_name)]
    if dns_name == "localhost":
        names.append(x509.IPAddress(ipaddress.ip_address("127.0.0.1")))
    cert = (x509.CertificateBuilder().subject_name(name(dns_name)).issuer_name(ca_cert.subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(not_before).not_valid_after(not_after)
            .add_extension(x509.SubjectAlternativeName(names), critical=False)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    chain = os.path.join(directory, label + ".pem")
    with open(chain, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM) + ca_cert.public_bytes(serialization.Encoding.PEM))
    key_file = os.path.join(directory, label + ".key")
    with open(key_file, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(chain, key_file)
    return context


def write_journal(path, entry):
    # Plain ASCII, which the tests' strict reader takes without escapes above 127.
    clean = {key: value.encode("ascii", "replace").decode("ascii") for key, value in entry.items()}
    with journal_lock:
        with open(path, "a") as f:
            f.write(json.dumps(clean) + "\n")


def content_length(head):
    for line in head.split(b"\r\n")[1:]:
        key, _, value = line.partition(b":")
        if key.strip().lower() == b"content-length":
            return int(value.strip())
    return 0


def relay(tls, received, entry):
    """Passes a request whose target is /relay/PORT/... on to 127.0.0.1:PORT, and the
    answer back. One step after the other on this one thread: an SSL socket must not be
    read and written by two threads at once."""
    head_end = received.find(b"\r\n\r\n") + 4
    head = received[:head_end]
    line_end = head.find(b"\r\n")
    parts = head[:line_end].split(b" ")
    if len(parts) != 3 or not parts[1].startswith(b"/relay/"):
        tls.sendall(b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        return
    port_text, _, rest = parts[1][len(b"/relay/"):].partition(b"/")
    entry["target"] = parts[1].decode("latin-1")
    wanted = head_end + content_length(head)
    while len(received) < wanted:
        data = tls.recv(65536)
        if not data:
            break
        received += data
    entry["decrypted"] = str(len(received))
    backend = socket.create_connection(("127.0.0.1", int(port_text)), timeout=PATIENCE)
    try:
        backend.sendall(b" ".join([parts[0], b"/" + rest, parts[2]]) + received[line_end:])
        backend.shutdown(socket.SHUT_WR)
        while True:
            data = backend.recv(65536)
            if not data:
                break
            tls.sendall(data)
    finally:
        backend.close()


def serve_tls(connection, label, context, journal):
    entry = {"listener": label, "first": "", "tls": "none", "decrypted": "0", "target": ""}
    try:
        connection.settimeout(PATIENCE)
        first = connection.recv(1, socket.MSG_PEEK)
        entry["first"] = first.hex()
        if first != b"\x16":
            return
        tls = context.wrap_socket(connection, server_side=True, do_handshake_on_connect=False)
        try:
            tls.do_handshake()
        except (ssl.SSLError, OSError) as error:
            entry["tls"] = "failed: " + str(error)
            return
        entry["tls"] = "ok"
        received = b""
        while b"\r\n\r\n" not in received:
            data = tls.recv(65536)
            if not data:
                break
            received += data
        entry["decrypted"] = str(len(received))
        if b"\r\n\r\n" in received:
            relay(tls, received, entry)
    except OSError as error:
        entry["tls"] += " (" + str(error) + ")"
    finally:
        write_journal(journal, entry)
        connection.close()


def serve_plain(connection, label, journal):
    entry = {"listener": label, "first": "", "tls": "none", "decrypted": "0", "target": ""}
    try:
        connection.settimeout(5)
        entry["first"] = connection.recv(1).hex()
    except OSError:
        pass
    write_journal(journal, entry)
    connection.close()


def listen(port):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", port))
    listener.listen(64)
    return listener


def accept_loop(listener, handle):
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=handle, args=(connection,), daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--watch-port-80", action="store_true")
    options = parser.parse_args()
    directory = options.dir
    now = datetime.datetime.now(datetime.timezone.utc)
    # Names of this run's own: a root left behind in the prefix by an earlier run must never
    # pass for this one's issuer (Windows picks an issuer by name first).
    run = secrets.token_hex(4)
    ca_key, ca_cert = make_ca("Velmora test root " + run, now)
    stranger_key, stranger_cert = make_ca("Untrusted test root " + run, now)
    valid = (now - datetime.timedelta(days=1), now + datetime.timedelta(days=2))
    contexts = {
        "good": make_leaf(directory, "good", ca_key, ca_cert, "localhost", *valid),
        "wrongname": make_leaf(directory, "wrongname", ca_key, ca_cert, "wrong.example", *valid),
        "expired": make_leaf(directory, "expired", ca_key, ca_cert, "localhost",
                             now - datetime.timedelta(days=60), now - datetime.timedelta(days=30)),
        "untrusted": make_leaf(directory, "untrusted", stranger_key, stranger_cert, "localhost", *valid),
    }
    ca_file = os.path.join(directory, "ca.der")
    with open(ca_file, "wb") as f:
        f.write(ca_cert.public_bytes(serialization.Encoding.DER))
    journal = os.path.join(directory, "journal.jsonl")
    open(journal, "w").close()

    lines = ["TALLY_TLS_CA=" + ca_file, "TALLY_TLS_JOURNAL=" + journal]
    for label, context in contexts.items():
        listener = listen(0)
        lines.append("TALLY_TLS_%s=%d" % (label.upper(), listener.getsockname()[1]))
        handler = (lambda c, label=label, context=context: serve_tls(c, label, context, journal))
        threading.Thread(target=accept_loop, args=(listener, handler), daemon=True).start()
    watching = False
    if options.watch_port_80:
        try:
            watcher = listen(80)
            threading.Thread(target=accept_loop, args=(watcher, lambda c: serve_plain(c, "port80", journal)),
                             daemon=True).start()
            watching = True
        except OSError as error:
            print("tls_front: not watching port 80: %s" % error, file=sys.stderr)
    lines.append("TALLY_TLS_PORT80=%d" % watching)
    with open(os.path.join(directory, "env.new"), "w") as f:
        f.write("\n".join(lines) + "\n")
    os.rename(os.path.join(directory, "env.new"), os.path.join(directory, "env"))
    signal.sigwait({signal.SIGTERM, signal.SIGINT})


if __name__ == "__main__":
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
    main()
