"""What the example tests share: the service in a folder of its own, captchas passed as a browser would, the tally of cases."""
import json
import os
import shutil
import socket
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "tests", "api"))
from captcha_client import solve  # noqa: E402  (the work's recipe)
from free_port import free_port  # noqa: E402


def pip(python, *args):
    """pip install ARGS into the venv whose python is `python`, quietly; raises when it fails."""
    subprocess.run([python, "-m", "pip", "install", "-q", "--disable-pip-version-check", *args], check=True, timeout=300)


def post(url, body):
    with urllib.request.urlopen(urllib.request.Request(url, data=body.encode(), method="POST"), timeout=10) as r:
        return r.read().decode().strip()


def example_settings():
    """examples/serverConfig.json but its listener and image folder."""
    with open(os.path.join(ROOT, "examples", "serverConfig.json")) as f:
        settings = json.load(f)
    for own in ("serverIP", "serverPort", "imgsFolder"):
        settings.pop(own)
    return settings


class Service:
    """The service binary in a folder of its own, on a free port, with only leopard pictures."""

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
        """The identifier of a new captcha answered as a browser would: all pictures (leopards) or none, with the
        work its reply asks for, not before its earliest answer time."""
        with urllib.request.urlopen(self.url + "/captcha", timeout=10) as r:
            received = time.monotonic()
            captcha = json.loads(r.read())
        answer = {"captchaid": captcha["id"], "selection": [1 if right else 0] * len(captcha["imgs"])}
        if "pow" in captcha:
            answer["nonce"] = solve(captcha["pow"]["salt"], captcha["pow"]["bits"])
        # The service judges an answer sooner than its earliest answer time wrong, as it would a bot's.
        left = received + captcha.get("earliestAnswerMs", 0) / 1000 - time.monotonic()
        if left > 0:
            time.sleep(left)
        verdict = post(self.url + "/answer", json.dumps(answer))
        assert verdict == ("true" if right else "false"), verdict
        return captcha["id"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=20)


class Tally:
    """The cases' verdicts: a line each as it is checked, and the exit status of them all."""

    def __init__(self):
        self.failures = []

    def check(self, name, ok, got):
        print(f"{'ok  ' if ok else 'FAIL'} {name}: {got}")
        if not ok:
            self.failures.append(name)

    def status(self):
        """1 after a failed case (named on a last line), else 0."""
        if self.failures:
            print(f"{len(self.failures)} failed: " + "; ".join(self.failures))
            return 1
        print("all cases passed")
        return 0
