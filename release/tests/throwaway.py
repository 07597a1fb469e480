"""What the release tests share: a throw-away code-signing certificate, and the
environment that names it to the release scripts."""
import os
import subprocess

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


def environment(credentials, path_prefix=None):
    """This process's environment with credentials as the only SIGN_* variables."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("SIGN_")}
    env.update(credentials)
    if path_prefix:
        env["PATH"] = path_prefix + os.pathsep + env["PATH"]
    return env
