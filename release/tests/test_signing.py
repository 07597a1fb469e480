"""release/sign.sh with a throw-away certificate: both ways of naming it sign files that
osslsigncode verifies, a time-stamp server stamps them, a file changed after signing
fails, the password never appears in a process's arguments, and the signed deliverables of both builds still work: the
plug-in posts a report, the launcher shows its dialog."""
import os
import shutil
import sys
import tempfile
import unittest

from throwaway import PASSWORD, ROOT, Certificate, TimeStampServer, environment, path, run

sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from end_to_end import ReportServer, send_report  # noqa: E402

DELIVERABLES = ["Startgate.exe", "Tallyhook.dll"]
# Per build: where its files are, and what runs its programs.
BUILDS = {
    "win32": {"dist": "dist/win32", "tree": "build/win32", "wine_run": "tools/wine-run32",
              "scripthost": "build/win32/tools/scripthost/scripthost.exe"},
    "win64": {"dist": "dist/win64", "tree": "build/win64", "wine_run": "tools/wine-run",
              "scripthost": "dist/win64/scripthost.exe"},
}


class Signing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="signing-")
        cls.certificate = Certificate(cls.tmp)
        cls.ways = cls.certificate.ways

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def sign(self, out, files, credentials, path_prefix=None):
        return run([path("release/sign.sh"), out, *files], env=environment(credentials, path_prefix))

    def verify(self, file):
        return self.certificate.verify(file)

    def deliverables(self, build):
        files = [path(os.path.join(BUILDS[build]["dist"], name)) for name in DELIVERABLES]
        for file in files:
            self.assertTrue(os.path.isfile(file), f"{file} is missing (run make build)")
        return files

    def test_each_way_of_naming_the_certificate_signs_what_verifies(self):
        # osslsigncode behind a recorder of its arguments.
        shim = os.path.join(self.tmp, "shim")
        os.makedirs(shim, exist_ok=True)
        arguments = os.path.join(self.tmp, "arguments")
        with open(os.path.join(shim, "osslsigncode"), "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >>"{arguments}"\nexec {shutil.which("osslsigncode")} "$@"\n')
        os.chmod(os.path.join(shim, "osslsigncode"), 0o755)
        for way, credentials in self.ways.items():
            with self.subTest(way):
                out = os.path.join(self.tmp, way.replace(" ", "-"))
                signing = self.sign(out, self.deliverables("win32"), credentials, path_prefix=shim)
                self.assertEqual(signing.returncode, 0, signing.stderr)
                for name in DELIVERABLES:
                    check = self.verify(os.path.join(out, name))
                    self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
                    self.assertIn("Signature verification: ok", check.stdout)
        with open(arguments) as f:
            recorded = f.read()
        self.assertEqual(recorded.count("sign "), 2 * len(self.ways), recorded)
        self.assertNotIn(PASSWORD, recorded)

    def test_a_time_stamp_server_stamps_the_signature(self):
        out = os.path.join(self.tmp, "stamped")
        with TimeStampServer(self.tmp) as stamps:
            credentials = dict(self.ways["PKCS#12 and a password file"], SIGN_TIMESTAMP_URL=stamps.url)
            signing = self.sign(out, self.deliverables("win32"), credentials)
        self.assertEqual(signing.returncode, 0, signing.stderr)
        for name in DELIVERABLES:
            check = run(["osslsigncode", "verify", "-CAfile", self.certificate.cert, "-TSA-CAfile", stamps.cert,
                         "-in", os.path.join(out, name)])
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
            self.assertIn("Timestamp Server Signature verification: ok", check.stdout)

    def test_a_file_changed_after_signing_fails_verification(self):
        out = os.path.join(self.tmp, "changed")
        signing = self.sign(out, self.deliverables("win32"), self.ways["PKCS#12 and a password file"])
        self.assertEqual(signing.returncode, 0, signing.stderr)
        for name in DELIVERABLES:
            with self.subTest(name):
                file = os.path.join(out, name)
                with open(file, "r+b") as f:
                    f.seek(4096)  # in the first section, covered by the signature
                    byte = f.read(1)
                    f.seek(4096)
                    f.write(bytes([byte[0] ^ 0xFF]))
                check = self.verify(file)
                self.assertNotEqual(check.returncode, 0, check.stdout)
                self.assertIn("MISMATCH", check.stdout)

    def test_a_wrong_password_or_no_certificate_signs_nothing(self):
        cases = {
            "wrong password": {"SIGN_PKCS12": self.certificate.pkcs12, "SIGN_PASSWORD": "not it"},
            "no certificate": {"SIGN_PASSWORD": PASSWORD},
        }
        for case, credentials in cases.items():
            with self.subTest(case):
                out = os.path.join(self.tmp, case.replace(" ", "-"))
                signing = self.sign(out, self.deliverables("win32"), credentials)
                self.assertNotEqual(signing.returncode, 0)
                self.assertEqual(os.listdir(out) if os.path.isdir(out) else [], [])

    def test_signed_deliverables_of_both_builds_still_work(self):
        server_log = os.path.join(self.tmp, "server.log")
        server = ReportServer([path("dist/linux/tallyserver"), "--listen", "127.0.0.1:0", "--no-dashboard",
                               "--database", os.path.join(self.tmp, "reports.sqlite3")], os.environ, server_log)
        try:
            for build, where in BUILDS.items():
                with self.subTest(build):
                    out = os.path.join(self.tmp, "signed-" + build)
                    signing = self.sign(out, self.deliverables(build), self.ways["PKCS#12 and a password file"])
                    self.assertEqual(signing.returncode, 0, signing.stderr)
                    stored, output = send_report(path(where["wine_run"]), path(where["scripthost"]),
                                                 os.path.join(out, "Tallyhook.dll"), server, "signed " + build)
                    self.assertTrue(stored, output + server.log())
                    tests = path(os.path.join(where["tree"], "launcher", "tests"))
                    launcher = run([path("tools/with-display"), "/usr/bin/python3",
                                    path("launcher/tests/startgate_e2e.py"), "opens",
                                    "--startgate", os.path.join(out, "Startgate.exe"),
                                    "--standin", os.path.join(tests, "startgate_game_standin.exe"),
                                    "--probe", os.path.join(tests, "startgate_probe.exe"),
                                    "--art", path("launcher/res"), "--wine-run", path(where["wine_run"]),
                                    "--shots", os.path.join(self.tmp, "shots")],
                                   env=dict(os.environ,
                                            TALLY_WINEPREFIX=path(os.path.join(where["tree"], "wineprefix-launcher"))),
                                   timeout=600)
                    self.assertEqual(launcher.returncode, 0, launcher.stdout + launcher.stderr)
        finally:
            stopped = server.stop()
        self.assertEqual(stopped, 0, server.log())


if __name__ == "__main__":
    unittest.main()
