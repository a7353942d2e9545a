#!/usr/bin/env python3
"""Debian's nginx in front of three service instances on one database.

Usage: nginx_test.py TESSALY_BINARY [SECONDS], with
TESSALY_TEST_MONGO set. Starts three instances (one database, one image
folder, the settings of examples/serverConfig.json with a site secret, no
proof-of-work key among them) and nginx with examples/nginx-tessaly.conf on
loopback, then runs 30 visitors in closed loop for SECONDS (default 20)
while the second instance is stopped with SIGTERM a third of the way in
and started again at two thirds. A session is a captcha, its pictures, the
right answer with the work the captcha asked for (a nonce found here with
hashlib) once the shortest answer time has passed, and the site's verify.
The pictures tell their category by their shape: the leopards are wide,
the others tall, whatever a strong serve does to them.

Every session must complete or fail with an HTTP reply: a reset or a
request nothing answered fails the test, and so does a right answer or its
verify judged false, wherever the captcha was made and whichever instance,
before or after the restart, judges it. Prints the sessions, the right
answers sent and accepted, the failed ones and why. Exits 0 on success, 1
on a failed check, 77 (skipped) without nginx.
"""
import collections
import hashlib
import http.client
import json
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from free_port import free_port  # noqa: E402

SKIPPED = 77
VISITORS = 30
SECRET = "proxy-test-secret"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# Creation times are whole seconds: with minAnswerTime "1s", an answer
# more than two seconds after its captcha arrived is always taken.
ANSWER_AFTER = 2.05


def visitor_address(i):
    """Each visitor's own address (127.0.0.1 is nginx's), for its own rate limits."""
    return "127.0.0.%d" % (10 + i)


def png(width, height, seed):
    """An RGB PNG of a texture of its own."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows += bytes(((x * 7 + seed * 31) % 256, (y * 5 + seed * 17) % 256,
                           ((x ^ y) * 3 + seed) % 256))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(bytes(rows))) + chunk(b"IEND", b""))


def write_pictures(folder):
    """Twelve wide leopards and twelve tall others, in two categories."""
    for category, count, size in (("leopard", 12, (192, 48)), ("cat", 6, (48, 192)),
                                  ("dog", 6, (48, 192))):
        os.makedirs(os.path.join(folder, category))
        for i in range(count):
            with open(os.path.join(folder, category, "%d.png" % i), "wb") as f:
                f.write(png(size[0], size[1], i + 13 * len(category)))


def picture_size(data):
    """(width, height) of a JPEG or PNG, or None."""
    if data[:8] == b"\x89PNG\r\n\x1a\n":
        return struct.unpack(">II", data[16:24])
    at = 2
    while data[:2] == b"\xff\xd8" and at + 9 < len(data):
        if data[at] != 0xFF:
            return None
        marker, length = data[at + 1], struct.unpack(">H", data[at + 2:at + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            height, width = struct.unpack(">HH", data[at + 5:at + 9])
            return width, height
        at += 2 + length
    return None


def find_nonce(salt, bits):
    """The first decimal nonce whose SHA-256 with `salt` starts with `bits` zero bits."""
    prefix = hashlib.sha256(salt.encode())
    need = 256 - bits
    n = 0
    while True:
        h = prefix.copy()
        h.update(str(n).encode())
        if int.from_bytes(h.digest(), "big") >> need == 0:
            return str(n)
        n += 1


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
    example, n = re.subn(r"server 127\.0\.0\.1:\d+", lambda m: "server 127.0.0.1:%d" % next(servers),
                         example)
    assert n == 3, "the example's upstream does not list three instances"
    example, n = re.subn(r"listen 80;", "listen 127.0.0.1:%d;" % listen, example)
    assert n == 1, "the example does not listen on port 80"
    temp = "".join("%s_temp_path %s/%s;\n" % (k, prefix, k) for k in
                   ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    return ("daemon off;\nworker_processes 2;\npid %s/nginx.pid;\nerror_log %s/error.log warn;\n"
            "events { worker_connections 1024; }\n"
            "http {\naccess_log off;\n%s%s\n}\n" % (prefix, prefix, temp, example))


def find_nginx():
    """The nginx program, on the PATH or in Debian's /usr/sbin; None when there is none."""
    return shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)


def start_nginx(nginx, tmp, ports, config=None):
    """nginx on `config` (prefix, listen, ports) -> text, nginx_config by default, in front of
    `ports`, in tmp/nginx: (process, its port) once it accepts, or (None, None) when nginx -t
    refuses the configuration."""
    prefix = os.path.join(tmp, "nginx")
    os.makedirs(prefix)
    os.chmod(prefix, 0o777)
    listen = free_port()
    with open(os.path.join(prefix, "nginx.conf"), "w") as f:
        f.write((config or nginx_config)(prefix, listen, ports))
    check = subprocess.run([nginx, "-t", "-q", "-p", prefix, "-e", prefix + "/error.log",
                            "-c", prefix + "/nginx.conf"], capture_output=True, text=True)
    if check.returncode != 0:
        print("nginx -t refused the configuration:\n" + check.stderr)
        return None, None
    process = subprocess.Popen([nginx, "-p", prefix, "-e", prefix + "/error.log",
                                "-c", prefix + "/nginx.conf"], stdin=subprocess.DEVNULL)
    wait_for("nginx", lambda: accepts(listen))
    return process, listen


def stop_nginx(process):
    """A graceful stop of what start_nginx started, a kill after 10 s; nothing for None."""
    if process is None:
        return
    process.send_signal(signal.SIGQUIT)
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()


class Visitors:
    def __init__(self, port):
        self.port = port
        self.lock = threading.Lock()
        self.sessions = 0
        self.completed = 0
        self.answered = 0  # right answers that got a verdict
        self.accepted = 0  # of them, judged true
        self.verified = 0  # verifies judged true
        self.failed = collections.Counter()  # "step status" -> count
        self.unanswered = collections.Counter()  # "step error" -> count
        self.wrong = collections.Counter()  # "step verdict" -> count: a right answer refused

    def request(self, conn, method, path, body=None):
        headers = {"Content-Type": "application/json"} if body is not None else {}
        conn.request(method, path, body=body, headers=headers)
        reply = conn.getresponse()
        return reply.status, reply.read()

    def session(self, conn):
        """None when complete; else (kind, why), kind "reply", "none" or "wrong"."""
        steps = []
        try:
            steps.append("captcha")
            status, body = self.request(conn, "GET", "/captcha")
            if status != 200:
                return "reply", "captcha %d" % status
            arrived = time.monotonic()
            captcha = json.loads(body)
            selection = []
            for name in captcha["imgs"]:
                steps.append("picture")
                status, picture = self.request(conn, "GET", "/image/" + name)
                if status != 200:
                    return "reply", "picture %d" % status
                size = picture_size(picture)
                if size is None:
                    return "wrong", "picture unreadable"
                selection.append(1 if size[0] > size[1] else 0)
            nonce = find_nonce(captcha["pow"]["salt"], captcha["pow"]["bits"])
            time.sleep(max(0.0, arrived + ANSWER_AFTER - time.monotonic()))
            steps.append("answer")
            status, verdict = self.request(conn, "POST", "/answer", json.dumps(
                {"captchaid": captcha["id"], "selection": selection, "nonce": nonce}))
            if status != 200:
                return "reply", "answer %d" % status
            with self.lock:
                self.answered += 1
                self.accepted += verdict == b"true\n"
            if verdict != b"true\n":
                return "wrong", "answer %s" % verdict.strip().decode()
            steps.append("verify")
            status, verdict = self.request(conn, "POST", "/verify",
                                           json.dumps({"captchaid": captcha["id"], "secret": SECRET}))
            if status != 200:
                return "reply", "verify %d" % status
            if verdict != b"true\n":
                return "wrong", "verify %s" % verdict.strip().decode()
            with self.lock:
                self.verified += 1
            return None
        except (OSError, http.client.HTTPException) as e:
            return "none", "%s %s" % (steps[-1] if steps else "connect", type(e).__name__)

    def connect(self, address):
        # From an address of their own, so that the instances can tell them from nginx.
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=30,
                                          source_address=(address, 0))

    def run(self, address, deadline):
        conn = self.connect(address)
        while time.monotonic() < deadline:
            outcome = self.session(conn)
            with self.lock:
                self.sessions += 1
                if outcome is None:
                    self.completed += 1
                else:
                    {"reply": self.failed, "none": self.unanswered,
                     "wrong": self.wrong}[outcome[0]][outcome[1]] += 1
            if outcome is not None:
                conn.close()
                conn = self.connect(address)
        conn.close()


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    binary = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20.0
    nginx = find_nginx()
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
        write_pictures(images)
        with open(os.path.join(ROOT, "examples", "serverConfig.json")) as f:
            recommended = json.load(f)
        database = "proxy%d" % os.getpid()
        for i in range(3):
            folder = os.path.join(tmp, "instance%d" % i)
            os.makedirs(folder)
            port = free_port()
            with open(os.path.join(folder, "mongodbConfig.json"), "w") as f:
                json.dump({"ip": mongo, "database": database}, f)
            with open(os.path.join(folder, "serverConfig.json"), "w") as f:
                json.dump(dict(recommended, serverPort=str(port), imgsFolder=images,
                               siteSecret=SECRET), f)
            instances.append(Instance(binary, folder, port))
        for instance in instances:
            instance.start()

        nginx_process, listen = start_nginx(nginx, tmp, [i.port for i in instances])
        if nginx_process is None:
            return 1

        visitors = Visitors(listen)
        deadline = time.monotonic() + seconds
        threads = [threading.Thread(target=visitors.run, args=(visitor_address(i), deadline))
                   for i in range(VISITORS)]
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
        # visitors stopped, so a few more sessions are run until it has made
        # a captcha and judged an answer.
        def since_restart(request):
            with open(access_log) as f:
                return sum(request in line for line in f.readlines()[before_restart:])

        give_up = time.monotonic() + 20
        while ((since_restart("GET /captcha ") == 0 or since_restart("POST /answer ") == 0) and
               time.monotonic() < give_up):
            more = [threading.Thread(target=visitors.run,
                                     args=(visitor_address(i), time.monotonic() + 3))
                    for i in range(6)]
            for t in more:
                t.start()
            for t in more:
                t.join()
        served, judged = since_restart("GET /captcha "), since_restart("POST /answer ")
        print("proxy run: %d visitors, %.0f s, one of three instances stopped (SIGTERM, status %s) "
              "after %d sessions and started again after %d; it then made %d captchas and judged %d "
              "answers" % (VISITORS, seconds, stop_status, stopped_at, restarted_at, served, judged))
        print("sessions: %d, completed: %d, failed with a reply: %d %s, without a reply: %d %s" %
              (visitors.sessions, visitors.completed, sum(visitors.failed.values()),
               dict(visitors.failed), sum(visitors.unanswered.values()), dict(visitors.unanswered)))
        print("right answers with their work: %d sent, %d accepted; verifies true: %d; "
              "refused: %s" % (visitors.answered, visitors.accepted, visitors.verified,
                               dict(visitors.wrong)))
        ok = True
        if visitors.wrong:
            print("FAIL: right answers, or their verifies, were judged false")
            ok = False
        if stop_status != 0:
            print("FAIL: the stopped instance exited with status %s" % stop_status)
            ok = False
        if visitors.unanswered:
            print("FAIL: sessions ended without a reply (a reset or nothing answered)")
            ok = False
        if visitors.completed == 0:
            print("FAIL: no session completed")
            ok = False
        if not served or not judged:
            print("FAIL: the instance started again made no captcha or judged no answer")
            ok = False
        return 0 if ok else 1
    finally:
        stop_nginx(nginx_process)
        for instance in instances:
            if instance.process is not None and instance.process.poll() is None:
                instance.process.kill()
                instance.process.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
