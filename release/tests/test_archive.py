"""release/archive.sh over the i686 tree: what the archive holds, SHA256SUMS that hold for
it, the guide's pages linked to each other, signed files when a certificate is named, and
an unsigned archive that comes out the same bytes when made again."""
import os
import re
import shutil
import tempfile
import unittest
import zipfile

from throwaway import Certificate, environment, path, run

VERSION = open(path("VERSION")).read().strip()
NAME = f"startgate-tallyhook-{VERSION}-win32"
FILES = {"Startgate.exe", "Tallyhook.dll", "integrators-guide.html", "dashboard-api.html", "dashboard.png",
         "SHA256SUMS"}


class Archive(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="archive-")
        cls.certificate = Certificate(cls.tmp)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def archive(self, out, credentials):
        made = run([path("release/archive.sh"), path("build/win32"), out], env=environment(credentials))
        self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
        archives = os.listdir(out)
        self.assertEqual(len(archives), 1, archives)
        return os.path.join(out, archives[0])

    def test_an_unsigned_archive_says_so_and_is_the_same_bytes_again(self):
        first = self.archive(os.path.join(self.tmp, "first"), {})
        second = self.archive(os.path.join(self.tmp, "second"), {})
        self.assertEqual(os.path.basename(first), NAME + "-unsigned.zip")
        with open(first, "rb") as a, open(second, "rb") as b:
            self.assertTrue(a.read() == b.read(), "two archives of the same files differ")

    def test_a_signed_archive_holds_what_ships(self):
        archive = self.archive(os.path.join(self.tmp, "signed"), self.certificate.ways["PKCS#12 and a password file"])
        self.assertEqual(os.path.basename(archive), NAME + ".zip")
        unpacked = os.path.join(self.tmp, "unpacked")
        with zipfile.ZipFile(archive) as z:
            self.assertEqual({os.path.relpath(n, NAME) for n in z.namelist()}, FILES)
            z.extractall(unpacked)
        files = os.path.join(unpacked, NAME)
        sums = run(["sha256sum", "--strict", "-c", "SHA256SUMS"], cwd=files)
        self.assertEqual(sums.returncode, 0, sums.stdout + sums.stderr)
        self.assertEqual(len(sums.stdout.splitlines()), len(FILES) - 1, sums.stdout)
        for name in ("Startgate.exe", "Tallyhook.dll"):
            check = self.certificate.verify(os.path.join(files, name))
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        with open(os.path.join(files, "integrators-guide.html"), encoding="utf-8") as f:
            guide = f.read()
        for section in ("shipping", "running-the-server", "from-the-debian-package"):
            self.assertIn(f'id="{section}"', guide)
        self.assertIn('href="dashboard-api.html"', guide)
        self.assertEqual(re.findall(r'href="[^":#]+\.md[#"]', guide), [])


if __name__ == "__main__":
    unittest.main()
