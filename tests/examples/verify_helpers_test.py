#!/usr/bin/env python3
"""The server-side helpers of examples/verify (Python, Node.js, PHP) against the real service.

Usage: verify_helpers_test.py TESSALY_BINARY TESSALY_IMAGEGEN, with TESSALY_TEST_MONGO set.
Starts one service with a site secret and only leopard pictures (so that
selecting all six is the right answer), one without a secret, and a loopback
server that accepts and never answers; runs each helper as a command on a
table of cases and checks its verdict and reason. Exits 0 on success, 1 on a
failed case, 77 (skipped) when node or php is missing.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from free_port import free_port  # noqa: E402

SKIPPED = 77
SECRET = "helpers-test-secret"
HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(HERE, "..", "..", "examples", "verify")
HELPERS = {
    "python": [sys.executable, os.path.join(EXAMPLES, "tessaly_verify.py")],
    "node": ["node", os.path.join(EXAMPLES, "tessaly-verify.mjs")],
    "php": ["php", os.path.join(EXAMPLES, "tessaly_verify.php")],
}




def post(url, body):
    with urllib.request.urlopen(urllib.request.Request(url, data=body.encode(), method="POST"), timeout=10) as r:
        return r.read().decode().strip()


class Service:
    """The service binary in a folder of its own, on a free port."""

    def __init__(self, binary, imagegen, tmp, name, settings):
        folder = os.path.join(tmp, name)
        subprocess.run([imagegen, os.path.join(tmp, name + "-demo"), "--demo"], check=True, stdout=subprocess.DEVNULL)
        shutil.copytree(os.path.join(tmp, name + "-demo", "leopard"), os.path.join(folder, "images", "leopard"))
        with open(os.path.join(folder, "mongodbConfig.json"), "w") as f:
            json.dump({"ip": os.environ["TESSALY_TEST_MONGO"], "database": f"t_helpers_{name}_{os.getpid()}"}, f)
        for attempt in range(3):
            self.port = free_port()
            with open(os.path.join(folder, "serverConfig.json"), "w") as f:
                json.dump({"serverPort": str(self.port), "imgsFolder": "images", **settings}, f)
            self.log = open(os.path.join(folder, "out.txt"), "w+")
            self.proc = subprocess.Popen([binary], cwd=folder, stdout=self.log, stderr=subprocess.STDOUT)
            if self.wait():
                self.url = f"http://127.0.0.1:{self.port}"
                return
            self.log.seek(0)
            output = self.log.read()
            if "address already in use" not in output or attempt == 2:
                raise AssertionError(f"the service {name} did not start:\n{output}")

    def wait(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and self.proc.poll() is None:
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", self.port)) == 0:
                    return True
            time.sleep(0.05)
        self.stop()
        return False

    def passed_captcha(self, right=True):
        """The identifier of a new captcha answered right (or wrong)."""
        with urllib.request.urlopen(self.url + "/captcha", timeout=10) as r:
            captcha_id = json.loads(r.read())["id"]
        verdict = post(self.url + "/answer", json.dumps({"captchaid": captcha_id, "selection": [1 if right else 0] * 6}))
        assert verdict == ("true" if right else "false"), verdict
        return captcha_id

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=20)


def silent_server():
    """A loopback port that accepts connections and never answers; (port, closer)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    held = []

    def accept():
        while True:
            try:
                held.append(listener.accept()[0])
            except OSError:
                return

    threading.Thread(target=accept, daemon=True).start()

    def close():
        listener.close()
        for c in held:
            c.close()

    return listener.getsockname()[1], close


def run_helper(helper, url, secret, captcha_id):
    started = time.monotonic()
    out = subprocess.run(HELPERS[helper] + [url, secret, captcha_id], capture_output=True, text=True, timeout=30)
    elapsed = time.monotonic() - started
    if out.returncode != 0 or "\t" not in out.stdout:
        return None, f"exit {out.returncode}: {out.stdout}{out.stderr}", elapsed
    verdict, reason = out.stdout.rstrip("\n").split("\t", 1)
    return verdict == "true", reason, elapsed


def main():
    binary, imagegen = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    missing = [tool for tool in ("node", "php") if not shutil.which(tool)]
    if missing:
        print("skipped: " + ", ".join(missing) + " missing; run scripts/setup.sh")
        return SKIPPED
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        secured = Service(binary, imagegen, tmp, "secured", {"siteSecret": SECRET})
        open_service = Service(binary, imagegen, tmp, "open", {})
        silent_port, close_silent = silent_server()
        closed_port = free_port()
        try:
            for helper in HELPERS:
                once = secured.passed_captcha()
                # (case, url, secret, identifier, verdict, a word of the reason)
                cases = [
                    ("a captcha answered right passes", secured.url, SECRET, once, True, "passed"),
                    ("its second verification fails", secured.url, SECRET, once, False, "already verified"),
                    ("a captcha answered wrong fails", secured.url, SECRET, secured.passed_captcha(False), False, "answered wrong"),
                    ("a forged identifier fails", secured.url, SECRET, "5f0c1e9a-0000-4000-8000-000000000000", False, "never answered"),
                    ("a wrong secret is refused", secured.url, "guess", secured.passed_captcha(), False, "403"),
                    ("a service without a secret has no route", open_service.url, SECRET, "x", False, "404"),
                    ("an empty identifier is not sent", secured.url, SECRET, "", False, "no captcha identifier"),
                    ("a service that never answers fails after 2 s", f"http://127.0.0.1:{silent_port}", SECRET, "x", False, "within 2 s"),
                    ("a closed port fails", f"http://127.0.0.1:{closed_port}", SECRET, "x", False, "cannot be reached"),
                ]
                for name, url, secret, captcha_id, want, word in cases:
                    passed, reason, elapsed = run_helper(helper, url, secret, captcha_id)
                    ok = passed is want and word in reason
                    if "never answers" in name:
                        ok = ok and 1.8 <= elapsed < 6
                    print(f"{'ok  ' if ok else 'FAIL'} {helper}: {name}: {passed} ({reason}) in {elapsed:.2f} s")
                    if not ok:
                        failures.append(f"{helper}: {name}")
        finally:
            close_silent()
            secured.stop()
            open_service.stop()
    if failures:
        print(f"{len(failures)} failed: " + "; ".join(failures))
        return 1
    print("all cases passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
