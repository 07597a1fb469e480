"""What the release tests share: a throw-away code-signing certificate, a throw-away
RFC 3161 time-stamp server, and the environment that names them to the release scripts."""
import http.server
import os
import subprocess
import threading

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PASSWORD = "throw-away password"


def path(relative):
    return os.path.join(ROOT, relative)


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, **kwargs)


class Certificate:
    """A self-signed code-signing certificate in folder, its key behind PASSWORD, as a
    PEM pair and as PKCS#12."""

    def __init__(self, folder):
        self.cert = os.path.join(folder, "cert.pem")
        self.key = os.path.join(folder, "key.pem")
        self.pkcs12 = os.path.join(folder, "cert.p12")
        self.password_file = os.path.join(folder, "password")
        with open(self.password_file, "w") as f:
            f.write(PASSWORD + "\n")
        env = dict(os.environ, PASSWORD=PASSWORD)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-days", "2", "-subj",
                        "/CN=Velmora throw-away code signing", "-addext", "extendedKeyUsage=codeSigning",
                        "-keyout", self.key, "-out", self.cert, "-passout", "env:PASSWORD"],
                       env=env, check=True, capture_output=True)
        subprocess.run(["openssl", "pkcs12", "-export", "-in", self.cert, "-inkey", self.key, "-out", self.pkcs12,
                        "-passin", "env:PASSWORD", "-passout", "env:PASSWORD"], env=env, check=True)
        # The ways a studio names its certificate and password.
        self.ways = {
            "PKCS#12 and a password file": {"SIGN_PKCS12": self.pkcs12, "SIGN_PASSWORD_FILE": self.password_file},
            "PEM pair and a password variable": {"SIGN_CERT": self.cert, "SIGN_KEY": self.key,
                                                 "SIGN_PASSWORD": PASSWORD},
        }

    def verify(self, file):
        return run(["osslsigncode", "verify", "-CAfile", self.cert, "-in", file])


class TimeStampServer:
    """An RFC 3161 time-stamp authority on a loopback port (openssl ts behind a small HTTP
    server), with its own throw-away certificate: url, cert. Use it in a with block."""

    def __init__(self, folder):
        self.cert = os.path.join(folder, "tsa.pem")
        key = os.path.join(folder, "tsa.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=Velmora throw-away time stamps", "-addext", "extendedKeyUsage=critical,timeStamping",
                        "-keyout", key, "-out", self.cert], check=True, capture_output=True)
        with open(os.path.join(folder, "tsa.serial"), "w") as f:
            f.write("01\n")
        config = os.path.join(folder, "tsa.cnf")
        with open(config, "w") as f:
            f.write(f"[tsa]\ndefault_tsa = here\n[here]\nserial = {folder}/tsa.serial\nsigner_cert = {self.cert}\n"
                    f"signer_key = {key}\nsigner_digest = sha256\ndefault_policy = 1.2.3.4.1\n"
                    "digests = sha256, sha1\naccuracy = secs:1\ness_cert_id_alg = sha256\n")

        class Stamp(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers["Content-Length"]))
                reply = subprocess.run(["openssl", "ts", "-reply", "-config", config, "-queryfile", "/dev/stdin",
                                        "-out", "/dev/stdout"], input=query, capture_output=True).stdout
                self.send_response(200 if reply else 500)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Stamp)
        self.url = f"http://127.0.0.1:{self.server.server_port}/"

    def __enter__(self):
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


def environment(credentials, path_prefix=None):
    """This process's environment with credentials as the only SIGN_* variables."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("SIGN_")}
    env.update(credentials)
    if path_prefix:
        env["PATH"] = path_prefix + os.pathsep + env["PATH"]
    return env
