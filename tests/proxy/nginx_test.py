#!/usr/bin/env python3
"""Debian's nginx in front of three service instances on one database.

Usage: nginx_test.py TESSALY_BINARY TESSALY_IMAGEGEN [SECONDS], with
TESSALY_TEST_MONGO set. Starts three instances (one database, one image
folder) and nginx with examples/nginx-tessaly.conf on loopback, then runs
30 visitors in closed loop (a captcha, its six pictures, an answer, the
site's verify) for SECONDS (default 20) while the second instance is
stopped with SIGTERM a third of the way in and started again at two
thirds. Every session must complete or fail with an HTTP reply: a reset or
a request nothing answered fails the test. Prints the sessions, the failed
ones and why. Exits 0 on success, 1 on a failed check, 77 (skipped)
without nginx.
"""
import collections
import http.client
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from free_port import free_port  # noqa: E402

SKIPPED = 77
VISITORS = 30
SECRET = "proxy-test-secret"
VISITOR_ADDRESS = "127.0.0.2"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))




def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def wait_for(what, check, timeout=30):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class Instance:
    def __init__(self, binary, folder, port):
        self.binary, self.folder, self.port = binary, folder, port
        self.process = None

    def start(self):
        out = open(os.path.join(self.folder, "stdout.txt"), "ab")
        self.process = subprocess.Popen([self.binary], cwd=self.folder, stdout=out,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        try:
            wait_for("instance on port %d" % self.port, lambda: accepts(self.port))
        except AssertionError:
            with open(os.path.join(self.folder, "stdout.txt"), errors="replace") as f:
                print(f.read()[-2000:])
            raise

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        return self.process.wait(timeout=30)


def nginx_config(prefix, listen, ports):
    """The example's http-block text with loopback ports, inside a minimal main file."""
    with open(os.path.join(ROOT, "examples", "nginx-tessaly.conf")) as f:
        example = f.read()
    servers = iter(ports)
    example, n = re.subn(r"server 127\.0\.0\.1:808\d", lambda m: "server 127.0.0.1:%d" % next(servers),
                         example)
    assert n == 3, "the example's upstream does not list three instances"
    example, n = re.subn(r"listen 80;", "listen 127.0.0.1:%d;" % listen, example)
    assert n == 1, "the example does not listen on port 80"
    temp = "".join("%s_temp_path %s/%s;\n" % (k, prefix, k) for k in
                   ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    return ("daemon off;\nworker_processes 2;\npid %s/nginx.pid;\nerror_log %s/error.log warn;\n"
            "events { worker_connections 1024; }\n"
            "http {\naccess_log off;\n%s%s\n}\n" % (prefix, prefix, temp, example))


class Visitors:
    def __init__(self, port):
        self.port = port
        self.lock = threading.Lock()
        self.sessions = 0
        self.completed = 0
        self.failed = collections.Counter()  # "step status" -> count
        self.unanswered = collections.Counter()  # "step error" -> count

    def request(self, conn, method, path, body=None):
        headers = {"Content-Type": "application/json"} if body is not None else {}
        conn.request(method, path, body=body, headers=headers)
        reply = conn.getresponse()
        return reply.status, reply.read()

    def session(self, conn):
        """None when complete; else (answered, why)."""
        steps = []
        try:
            steps.append("captcha")
            status, body = self.request(conn, "GET", "/captcha")
            if status != 200:
                return True, "captcha %d" % status
            captcha = json.loads(body)
            for name in captcha["imgs"]:
                steps.append("picture")
                status, _ = self.request(conn, "GET", "/image/" + name)
                if status != 200:
                    return True, "picture %d" % status
            selection = [random.randint(0, 1) for _ in captcha["imgs"]]
            steps.append("answer")
            status, _ = self.request(conn, "POST", "/answer",
                                     json.dumps({"captchaid": captcha["id"], "selection": selection}))
            if status != 200:
                return True, "answer %d" % status
            steps.append("verify")
            status, _ = self.request(conn, "POST", "/verify",
                                     json.dumps({"captchaid": captcha["id"], "secret": SECRET}))
            if status != 200:
                return True, "verify %d" % status
            return None
        except (OSError, http.client.HTTPException) as e:
            return False, "%s %s" % (steps[-1] if steps else "connect", type(e).__name__)

    def connect(self):
        # From an address of their own, so that the instances can tell them from nginx.
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=30,
                                          source_address=(VISITOR_ADDRESS, 0))

    def run(self, deadline):
        conn = self.connect()
        while time.monotonic() < deadline:
            outcome = self.session(conn)
            with self.lock:
                self.sessions += 1
                if outcome is None:
                    self.completed += 1
                elif outcome[0]:
                    self.failed[outcome[1]] += 1
                else:
                    self.unanswered[outcome[1]] += 1
            if outcome is not None:
                conn.close()
                conn = self.connect()
        conn.close()


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    binary, imagegen = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 20.0
    nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
    if nginx is None:
        print("skipped: nginx is missing")
        return SKIPPED
    mongo = os.environ.get("TESSALY_TEST_MONGO")
    if not mongo:
        print("TESSALY_TEST_MONGO is not set")
        return 2
    tmp = tempfile.mkdtemp(prefix="tessaly-proxy-")
    os.chmod(tmp, 0o755)  # nginx's workers run as another user
    instances, nginx_process = [], None
    try:
        images = os.path.join(tmp, "images")
        subprocess.run([imagegen, images, "--demo"], check=True, stdout=subprocess.DEVNULL)
        database = "proxy%d" % os.getpid()
        for i in range(3):
            folder = os.path.join(tmp, "instance%d" % i)
            os.makedirs(folder)
            port = free_port()
            with open(os.path.join(folder, "mongodbConfig.json"), "w") as f:
                json.dump({"ip": mongo, "database": database}, f)
            with open(os.path.join(folder, "serverConfig.json"), "w") as f:
                json.dump({"serverPort": str(port), "imgsFolder": images, "siteSecret": SECRET,
                           "maxConnectionsPerIP": "0", "uuidSource": "internal",
                           "answerOnce": "true", "captchaLifetime": "10m",
                           "accessLog": "logs/access.log"}, f)
            instances.append(Instance(binary, folder, port))
        for instance in instances:
            instance.start()

        prefix = os.path.join(tmp, "nginx")
        os.makedirs(prefix)
        os.chmod(prefix, 0o777)
        listen = free_port()
        with open(os.path.join(prefix, "nginx.conf"), "w") as f:
            f.write(nginx_config(prefix, listen, [i.port for i in instances]))
        check = subprocess.run([nginx, "-t", "-q", "-p", prefix, "-e", prefix + "/error.log",
                                "-c", prefix + "/nginx.conf"], capture_output=True, text=True)
        if check.returncode != 0:
            print("nginx -t refused the configuration:\n" + check.stderr)
            return 1
        nginx_process = subprocess.Popen([nginx, "-p", prefix, "-e", prefix + "/error.log",
                                          "-c", prefix + "/nginx.conf"], stdin=subprocess.DEVNULL)
        wait_for("nginx", lambda: accepts(listen))

        visitors = Visitors(listen)
        deadline = time.monotonic() + seconds
        threads = [threading.Thread(target=visitors.run, args=(deadline,)) for _ in range(VISITORS)]
        for t in threads:
            t.start()
        time.sleep(seconds / 3)
        stopped = instances[1]
        stop_status = stopped.stop()
        stopped_at = visitors.sessions
        time.sleep(seconds / 3)
        access_log = os.path.join(stopped.folder, "logs", "access.log")
        with open(access_log) as f:
            before_restart = len(f.readlines())
        stopped.start()
        restarted_at = visitors.sessions
        for t in threads:
            t.join()

        # The instance started again serves its share once nginx tries it
        # again (after fail_timeout): in a short run that may be after the
        # visitors stopped, so a few more captchas are asked for if needed.
        def served_since_restart():
            with open(access_log) as f:
                return [line for line in f.readlines()[before_restart:] if "GET /captcha " in line]

        served = served_since_restart()
        give_up = time.monotonic() + 10
        conn = visitors.connect()
        while not served and time.monotonic() < give_up:
            try:
                visitors.request(conn, "GET", "/captcha")
            except (OSError, http.client.HTTPException):
                conn.close()
                conn = visitors.connect()
            time.sleep(0.05)
            served = served_since_restart()
        conn.close()
        print("proxy run: %d visitors, %.0f s, one of three instances stopped (SIGTERM, status %s) "
              "after %d sessions and started again after %d; it then served %d captchas" %
              (VISITORS, seconds, stop_status, stopped_at, restarted_at, len(served)))
        print("sessions: %d, completed: %d, failed with a reply: %d %s, without a reply: %d %s" %
              (visitors.sessions, visitors.completed, sum(visitors.failed.values()),
               dict(visitors.failed), sum(visitors.unanswered.values()), dict(visitors.unanswered)))
        ok = True
        if stop_status != 0:
            print("FAIL: the stopped instance exited with status %s" % stop_status)
            ok = False
        if visitors.unanswered:
            print("FAIL: sessions ended without a reply (a reset or nothing answered)")
            ok = False
        if visitors.completed == 0:
            print("FAIL: no session completed")
            ok = False
        if not served:
            print("FAIL: the instance started again served no captcha")
            ok = False
        return 0 if ok else 1
    finally:
        if nginx_process is not None:
            nginx_process.send_signal(signal.SIGQUIT)
            try:
                nginx_process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                nginx_process.kill()
        for instance in instances:
            if instance.process is not None and instance.process.poll() is None:
                instance.process.kill()
                instance.process.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
