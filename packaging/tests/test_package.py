"""The Debian package as packaging/build-deb.sh left it in dist/: its systemd unit, and the
package installed into a throw-away root, the server started there as its unit starts it,
then removed and purged."""
import ctypes
import glob
import gzip
import os
import re
import resource
import shlex
import shutil
import sqlite3
import stat
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from end_to_end import ReportServer, send_report  # noqa: E402


def read(path):
    with open(path) as file:
        return file.read()


VERSION = read(os.path.join(ROOT, "VERSION")).strip()
UNIT = "tallyserver.service"
# A user of DynamicUser's range (61184-65519), as systemd would pick.
DYNAMIC_ID = 61200
# The dashboard's connections beside the report ones (the server's own cap), and what
# else the server holds open at most: the database, its journal, files being served.
DASHBOARD_CONNECTIONS = 64
OTHER_FILES = 64


def package():
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True, check=True).stdout.strip()
    deb = os.path.join(ROOT, "dist", f"tallyserver_{VERSION}_{arch}.deb")
    if not os.path.isfile(deb):
        raise unittest.SkipTest(f"{deb} is missing (run make package)")
    return deb


def unit_path(root):
    for place in ("lib/systemd/system", "usr/lib/systemd/system"):
        if os.path.isfile(os.path.join(root, place, UNIT)):
            return os.path.join(root, place, UNIT)
    raise AssertionError(f"the package has no {UNIT}")


def read_unit(path):
    """The [Service] section: each key with its values, in order."""
    service, section = {}, None
    for line in read(path).splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line
        elif section == "[Service]":
            key, _, value = line.partition("=")
            service.setdefault(key.strip(), []).append(value.strip())
    return service


def read_environment_file(path):
    """KEY=VALUE lines as systemd reads an EnvironmentFile=."""
    values = {}
    for line in read(path).splitlines():
        line = line.strip()
        if line and line[0] not in "#;":
            key, _, value = line.partition("=")
            values[key.strip()] = shlex.split(value)[0] if value.strip() else ""
    return values


def server_defaults(root):
    """Every TALLYSERVER_* setting's default as tallyserver --help states it."""
    help_text = subprocess.run([os.path.join(root, "usr/sbin/tallyserver"), "--help"], capture_output=True,
                               text=True, check=True).stdout
    return {"TALLYSERVER_DRAIN_TIMEOUT": float(re.search(r"--drain-timeout .*\(default (\d+)\)", help_text)[1]),
            "TALLYSERVER_MAX_CONNECTIONS": int(re.search(r"--max-connections .*\(default (\d+)\)", help_text)[1])}


def seconds(text):
    """A systemd time span such as 45, 45s, 1min 30s."""
    units = {"": 1, "s": 1, "sec": 1, "min": 60, "m": 60, "h": 3600, "ms": 0.001}
    return sum(float(n) * units[u] for n, u in re.findall(r"([\d.]+)\s*([a-z]*)", text))


class Unit(unittest.TestCase):
    """The unit as it ships, checked by systemd-analyze against the package's own files."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tallyserver-unit-")
        subprocess.run(["dpkg-deb", "-x", package(), cls.root], check=True)
        # The machine's targets and slices, which the unit's ordering names.
        systemd = os.path.join(cls.root, "usr/lib/systemd/system")
        os.makedirs(systemd, exist_ok=True)
        for unit in glob.glob("/lib/systemd/system/*.target") + glob.glob("/lib/systemd/system/*.slice"):
            shutil.copy(unit, systemd)
        cls.service = read_unit(unit_path(cls.root))
        cls.settings = server_defaults(cls.root)
        cls.settings.update(read_environment_file(os.path.join(cls.root, "etc/tallyserver/tallyserver.conf")))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def analyze(self, *args):
        return subprocess.run(["systemd-analyze", *args, f"--root={self.root}", UNIT], capture_output=True, text=True)

    def test_the_man_pages_synopsis_has_every_form_of_the_command(self):
        help_text = subprocess.run([os.path.join(self.root, "usr/sbin/tallyserver"), "--help"], capture_output=True,
                                   text=True, check=True).stdout
        forms = re.findall(r"^\s*(?:usage|or): tallyserver \[?([^\s\]]+)", help_text, re.M)
        self.assertGreaterEqual(len(forms), 3, help_text)
        with gzip.open(os.path.join(self.root, "usr/share/man/man8/tallyserver.8.gz"), "rt") as page:
            synopsis = page.read().split(".SH SYNOPSIS", 1)[1].split(".SH DESCRIPTION", 1)[0]
        self.assertEqual(synopsis.count(".B tallyserver"), len(forms), synopsis)
        for form in forms:
            self.assertIn(form, synopsis)

    def test_verify_finds_nothing(self):
        verify = self.analyze("verify", "--man=no")
        self.assertEqual((verify.returncode, verify.stdout + verify.stderr), (0, ""))

    def test_exposure_is_2_or_less(self):
        security = self.analyze("security", "--offline=yes")
        score = re.search(r"Overall exposure level for \S+: ([\d.]+)", security.stdout)
        self.assertIsNotNone(score, security.stdout + security.stderr)
        print(f"\nsystemd-analyze security: {UNIT} {score[1]}", file=sys.stderr)
        self.assertLessEqual(float(score[1]), 2.0, security.stdout)

    def test_a_stop_drains_before_it_is_cut_short(self):
        self.assertEqual(self.service.get("KillSignal", ["SIGTERM"])[-1], "SIGTERM")
        stop = seconds(self.service["TimeoutStopSec"][-1])
        drain = float(self.settings["TALLYSERVER_DRAIN_TIMEOUT"])
        self.assertGreater(stop, drain, "TimeoutStopSec must outlast the server's drain")

    def test_the_file_limit_holds_every_connection(self):
        limit = int(self.service["LimitNOFILE"][-1].split(":")[-1])
        needed = int(self.settings["TALLYSERVER_MAX_CONNECTIONS"]) + DASHBOARD_CONNECTIONS + OTHER_FILES
        self.assertGreaterEqual(limit, needed)


CLONE_NEWNS = 0x00020000
LOADER = "/lib64/ld-linux-x86-64.so.2"


class Installed(unittest.TestCase):
    """dpkg --root into a throw-away root: maintainer scripts run with DPKG_ROOT, in a mount
    namespace of this test's own where the machine's systemd is out of reach."""

    @classmethod
    def setUpClass(cls):
        cls.deb = package()
        if os.geteuid() != 0:
            raise unittest.SkipTest("installs into a root and runs the server as another user: needs root")
        if ctypes.CDLL(None, use_errno=True).unshare(CLONE_NEWNS) != 0:
            raise OSError(ctypes.get_errno(), "unshare")
        subprocess.run(["mount", "--make-rprivate", "/"], check=True)
        if os.path.isdir("/run/systemd"):
            subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run/systemd"], check=True)

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tallyserver-package-")
        self.root = os.path.join(self.work, "root")
        self.mounts = []
        for folder in ("var/lib/dpkg/updates", "var/lib/dpkg/info"):
            os.makedirs(os.path.join(self.root, folder))
        open(os.path.join(self.root, "var/lib/dpkg/status"), "w").close()

    def tearDown(self):
        for target in reversed(self.mounts):
            subprocess.run(["umount", target], check=True)
        # Never remove through a mount of the machine's own files.
        self.assertNotIn(self.root, read("/proc/self/mounts"))
        shutil.rmtree(self.work)

    def dpkg(self, *args):
        # The root's libraries are the machine's: dependencies are not installed there.
        done = subprocess.run(["dpkg", f"--root={self.root}", "--force-script-chrootless", "--force-depends",
                               "--log=/dev/null", *args], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def at(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def bind(self, source, target):
        """The machine's source, read-only, at target in the root."""
        os.makedirs(self.at(target), exist_ok=True)
        subprocess.run(["mount", "--bind", source, self.at(target)], check=True)
        self.mounts.append(self.at(target))
        subprocess.run(["mount", "-o", "remount,bind,ro", self.at(target)], check=True)

    def start_as_unit(self, override):
        """The unit's ExecStart, in the root, with its environment, credential, state
        directory, file limit and umask, as a user of DynamicUser's; override: variables
        an administrator would set in the settings file."""
        service = read_unit(unit_path(self.root))
        credentials = "/run/credentials/" + UNIT
        state = [f"/var/lib/{name}" for name in service["StateDirectory"][-1].split()]
        specifiers = {"%d": credentials, "%S": "/var/lib", "%n": UNIT, "%%": "%"}

        def expand(text):
            return re.sub(r"%.", lambda m: specifiers[m[0]], text)

        self.assertEqual(service["DynamicUser"], ["yes"])
        env = {"PATH": "/usr/sbin:/usr/bin", "CREDENTIALS_DIRECTORY": credentials, "STATE_DIRECTORY": state[0]}
        for file in service.get("EnvironmentFile", []):
            env.update(read_environment_file(self.at(file.lstrip("-"))))
        for line in service.get("Environment", []):
            env.update(entry.split("=", 1) for entry in shlex.split(expand(line)))
        env.update(override)
        # What systemd makes for the run: the state directory DynamicUser keeps under
        # /var/lib/private, and the credentials copied out of their files.
        os.makedirs(self.at("/var/lib/private"), mode=0o711)
        for path in state:
            private = self.at("/var/lib/private/" + os.path.basename(path))
            os.makedirs(private, mode=0o700)
            os.chown(private, DYNAMIC_ID, DYNAMIC_ID)
            os.symlink("private/" + os.path.basename(path), self.at(path))
        os.makedirs(self.at(credentials))
        for line in service.get("LoadCredential", []):
            name, source = line.split(":", 1)
            shutil.copy(self.at(source), self.at(f"{credentials}/{name}"))
            os.chmod(self.at(f"{credentials}/{name}"), 0o400)
            os.chown(self.at(f"{credentials}/{name}"), DYNAMIC_ID, DYNAMIC_ID)
        os.chown(self.at(credentials), DYNAMIC_ID, DYNAMIC_ID)
        # The machine's libraries, its dynamic loader (where its link points) and devices.
        self.bind("/usr/lib", "/usr/lib")
        self.bind("/usr/lib64", "/usr/lib64")
        os.symlink("usr/lib64", self.at("/lib64"))
        loader = os.path.dirname(os.readlink(LOADER))
        self.bind(os.path.realpath(loader), loader)
        self.bind("/dev", "/dev")

        limit = int(service["LimitNOFILE"][-1].split(":")[-1])
        umask = int(service.get("UMask", ["0022"])[-1], 8)
        workdir = expand(service.get("WorkingDirectory", ["/"])[-1])
        root = self.root

        def enter():
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
            os.chroot(root)
            os.chdir(workdir)
            os.setgroups([])
            os.setgid(DYNAMIC_ID)
            os.setuid(DYNAMIC_ID)
            os.umask(umask)

        argv = shlex.split(expand(service["ExecStart"][-1]))
        return ReportServer(argv, env, os.path.join(self.work, "server.log"), enter)

    def test_the_server_runs_as_its_unit_starts_it(self):
        self.dpkg("--install", self.deb)
        token = read(self.at("/etc/tallyserver/dashboard-token")).strip()
        server = self.start_as_unit({"TALLYSERVER_LISTEN": "127.0.0.1:0", "TALLYSERVER_DASHBOARD": "127.0.0.1:0"})
        try:
            self.assertEqual(server.get("/healthz")[0], 200, server.log())
            # The token came through the credential; the page from the package's files.
            self.assertEqual(server.get("/", server.dashboard_port)[0], 401)
            status, page = server.get("/", server.dashboard_port, token)
            self.assertEqual(status, 200, server.log())
            self.assertIn("<html", page.lower())
            stored, output = send_report(os.path.join(ROOT, "tools/wine-run"),
                                         os.path.join(ROOT, "dist/win64/scripthost.exe"),
                                         os.path.join(ROOT, "dist/win64/Tallyhook.dll"), server, "installed")
            self.assertTrue(stored, output + server.log())
        finally:
            stopped = server.stop()
        self.assertEqual(stopped, 0, server.log())
        database = self.at("/var/lib/private/tallyserver/reports.sqlite3")
        self.assertEqual(os.stat(database).st_uid, DYNAMIC_ID)
        self.assertEqual(stat.S_IMODE(os.stat(database).st_mode), 0o600)
        with sqlite3.connect(f"file:{database}?immutable=1", uri=True) as db:
            self.assertEqual(db.execute("SELECT message FROM reports").fetchall(), [("installed",)])

    def test_removal_keeps_the_data_and_purging_removes_it(self):
        self.dpkg("--install", self.deb)
        token = self.at("/etc/tallyserver/dashboard-token")
        self.assertEqual(stat.S_IMODE(os.stat(token).st_mode), 0o600)
        self.assertGreaterEqual(len(read(token).strip()), 32)
        self.assertEqual(stat.S_IMODE(os.stat(self.at("/etc/tallyserver/tallyserver.conf")).st_mode), 0o600)
        # What a run leaves: the reports in DynamicUser's private state directory.
        data = self.at("/var/lib/private/tallyserver/reports.sqlite3")
        os.makedirs(os.path.dirname(data))
        with open(data, "w") as file:
            file.write("reports")
        os.symlink("private/tallyserver", self.at("/var/lib/tallyserver"))
        before = read(token)

        self.dpkg("--remove", "tallyserver")
        self.assertFalse(os.path.exists(self.at("/usr/sbin/tallyserver")))
        self.assertEqual(read(data), "reports")
        self.assertEqual(read(token), before)
        self.assertTrue(os.path.exists(self.at("/etc/tallyserver/tallyserver.conf")))

        self.dpkg("--install", self.deb)
        self.assertEqual(read(token), before, "a reinstall keeps the token")

        self.dpkg("--purge", "tallyserver")
        left = [os.path.relpath(os.path.join(folder, name), self.root)
                for folder, dirs, files in os.walk(self.root) for name in dirs + files
                if "tallyserver" in name and not folder.startswith(self.at("/var/lib/dpkg"))]
        self.assertEqual(left, [])


if __name__ == "__main__":
    unittest.main()
