"""For Python tests: the report server as a process of its own, and the real plug-in,
loaded by scripthost (the stand-in engine) under Wine, posting a report to it."""
import re
import signal
import subprocess
import tempfile
import time
import urllib.error
import urllib.request


class ReportServer:
    """tallyserver started with argv and env (preexec runs in the child before it starts),
    its log in log_path; port and dashboard_port are where it listens."""

    def __init__(self, argv, env, log_path, preexec=None, timeout=30):
        self.log_path = log_path
        with open(log_path, "wb") as log:
            self.process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                            preexec_fn=preexec)
        self.port = self.dashboard_port = None
        end = time.time() + timeout
        while self.port is None:
            if self.process.poll() is not None or time.time() > end:
                self.stop()
                raise RuntimeError("the server did not start:\n" + self.log())
            time.sleep(0.1)
            listening = re.search(r"listening on [^ ]*:(\d+),", self.log())
            dashboard = re.search(r"dashboard on [^ ]*:(\d+),", self.log())
            self.port = int(listening.group(1)) if listening else None
            self.dashboard_port = int(dashboard.group(1)) if dashboard else None

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as log:
            return log.read()

    def get(self, path, port=None, token=None):
        """(status, body) of a GET on loopback."""
        request = urllib.request.Request(f"http://127.0.0.1:{port or self.port}{path}")
        if token:
            request.add_header("Authorization", "Bearer " + token)
        try:
            with urllib.request.urlopen(request, timeout=10) as answer:
                return answer.status, answer.read().decode("utf-8", "replace")
        except urllib.error.HTTPError as error:
            return error.code, error.read().decode("utf-8", "replace")

    def stored(self):
        """Reports stored so far, from /metrics."""
        found = re.search(r"^tallyserver_reports_stored_total (\d+)", self.get("/metrics")[1], re.M)
        return int(found.group(1)) if found else 0

    def stop(self, timeout=60):
        """SIGTERM, as systemd stops it; the exit code."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait()


def send_report(wine_run, scripthost, plugin, server, message, timeout=180):
    """Makes a Statistics object for server's port and sends message through it; the
    engine's process lives until server has stored a report more (or timeout). Returns
    whether it did, and scripthost's output."""
    before = server.stored()
    with tempfile.TemporaryFile() as out:
        # Output through a file: Wine's helper processes may inherit and keep a pipe open.
        host = subprocess.Popen([wine_run, scripthost, plugin], stdin=subprocess.PIPE, stdout=out,
                                stderr=subprocess.STDOUT)
        host.stdin.write(f'new stats "http://127.0.0.1:{server.port}/collect" "1" "en" "1.0"\n'
                         f'call stats Send "{message}"\n'.encode())
        host.stdin.flush()
        end = time.time() + timeout
        while server.stored() <= before and time.time() < end and host.poll() is None:
            time.sleep(0.2)
        arrived = server.stored() > before
        host.stdin.close()
        try:
            host.wait(120)
        except subprocess.TimeoutExpired:
            host.kill()
        out.seek(0)
        return arrived, out.read().decode("utf-8", "replace")

