#!/usr/bin/env python3
"""Two "machines" on one store: two FerretDB fronts on one PostgreSQL, two
service instances on each front, nginx in front of the four.

Usage: two_machines_test.py TESSALY_BINARY [SECONDS]. Starts the bundled
stack (scripts/ferretdb.sh start: PostgreSQL and a front of its own, which
no instance uses), then fronts A and B at once in front of its PostgreSQL
(start-front), so that their set-ups race; instances 0 and 1 use front A,
2 and 3 front B, which start once front B has heard of the collections that
0 and 1 made through A and serves them anew; each instance has the settings of
examples/serverConfig.json, a site secret and 16 bits of work, no
proof-of-work key, one database and one image folder; nginx runs
examples/nginx-tessaly.conf with the four as its upstream. Visitors in
closed loop (as in nginx_test.py: a captcha, its pictures, the right answer
with its work once the shortest answer time has passed, the site's verify)
run for SECONDS (default 40) while instance 0 is stopped (SIGTERM) at one
sixth and started again at two sixths, and front B is stopped at three
sixths and started again at four.

Every session must complete or fail with an HTTP reply: a reset or a
request nothing answered fails the test. A right answer or verify judged
false fails it too, unless an instance of front B judged it while front B
was away (it then cannot read the store and says false, a reply). A right
answer must pass on every instance, also where another made its captcha.
Prints the sessions per event: completed, failed with a reply, without one.
Exits 0 on success, 1 on a failed check, 77 (skipped) without nginx or
PostgreSQL, or with a ferretdb-postgresql that predates -postgresql-url
(run scripts/setup.sh). TESSALY_FERRETDB_BIN names another build of it.
"""
import collections
import glob
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from free_port import free_port  # noqa: E402
from nginx_test import (ANSWER_AFTER, ROOT, SECRET, SKIPPED, Instance, accepts, find_nonce,  # noqa: E402
                        find_nginx, picture_size, start_nginx, stop_nginx, visitor_address, wait_for,
                        write_pictures)

VISITORS = 24
WORK_BITS = "16"
# After front B is back, its instances' pools find it within about a second.
STORE_BACK_GRACE = 3.0
PHASES = ("all up", "instance 0 down", "instance 0 back", "front B down", "front B back")
FERRETDB_SH = os.path.join(ROOT, "scripts", "ferretdb.sh")
RELOADED = "another front server changed the store's collections; serving them anew"


def ferretdb(*args, env):
    subprocess.run([FERRETDB_SH] + [str(a) for a in args], check=True, env=env,
                   stdin=subprocess.DEVNULL)


def nginx_config(prefix, listen, ports):
    """The example's http-block text with the given upstream ports, an X-Upstream
    header naming the instance that replied, inside a minimal main file."""
    with open(os.path.join(ROOT, "examples", "nginx-tessaly.conf")) as f:
        example = f.read()
    lines = re.findall(r"^ *server 127\.0\.0\.1:\d+[^\n]*\n", example, re.M)
    assert lines, "the example's upstream lists no loopback instance"
    upstream = "".join(re.sub(r"127\.0\.0\.1:\d+", "127.0.0.1:%d" % p, lines[0]) for p in ports)
    example = example.replace(lines[0], upstream, 1)
    for line in lines[1:]:
        example = example.replace(line, "", 1)
    example, n = re.subn(r"listen 80;", "listen 127.0.0.1:%d;" % listen, example)
    assert n == 1, "the example does not listen on port 80"
    example, n = re.subn(r"( *)location / \{\n",
                         lambda m: m.group(0) + m.group(1) + "    add_header X-Upstream $upstream_addr always;\n",
                         example)
    assert n == 1, "the example has no location /"
    temp = "".join("%s_temp_path %s/%s;\n" % (k, prefix, k) for k in
                   ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    return ("daemon off;\nworker_processes 2;\npid %s/nginx.pid;\nerror_log %s/error.log warn;\n"
            "events { worker_connections 1024; }\n"
            "http {\naccess_log off;\n%s%s\n}\n" % (prefix, prefix, temp, example))


class Visitors:
    """Closed-loop visitors; outcomes counted by the phase a session began in."""

    def __init__(self, port, ports_of_b):
        self.port, self.ports_of_b = port, ports_of_b
        self.lock = threading.Lock()
        self.phase = 0
        self.b_away = None  # (since, until or None): front B's absence, grace included
        self.outcomes = [collections.Counter() for _ in PHASES]  # "completed"/"reply"/"none"
        self.why = collections.Counter()  # "kind step detail" -> count
        self.accepted_by = collections.Counter()  # instance port -> right answers judged true
        self.crossed = 0  # right answers judged true by another instance than the captcha's maker
        self.b_accepted_after_back = 0

    @staticmethod
    def upstream(reply):
        """The port of the instance that replied last (nginx lists each one it tried)."""
        addr = (reply.getheader("X-Upstream") or "").split(",")[-1].strip()
        return int(addr.rsplit(":", 1)[1]) if ":" in addr else None

    def request(self, conn, method, path, body=None):
        headers = {"Content-Type": "application/json"} if body is not None else {}
        conn.request(method, path, body=body, headers=headers)
        reply = conn.getresponse()
        return reply.status, reply.read(), self.upstream(reply)

    def during_b_away(self, began):
        with self.lock:
            if self.b_away is None:
                return False
            since, until = self.b_away
            return until is None or (began <= until and time.monotonic() >= since)

    def session(self, conn):
        """None when complete; else (kind, why), kind "reply", "none" or "wrong"."""
        began = time.monotonic()
        step = "connect"
        try:
            step = "captcha"
            status, body, maker = self.request(conn, "GET", "/captcha")
            if status != 200:
                return "reply", "captcha %d" % status
            arrived = time.monotonic()
            captcha = json.loads(body)
            selection = []
            for name in captcha["imgs"]:
                step = "picture"
                status, picture, _ = self.request(conn, "GET", "/image/" + name)
                if status != 200:
                    return "reply", "picture %d" % status
                size = picture_size(picture)
                if size is None:
                    return "wrong", "picture unreadable"
                selection.append(1 if size[0] > size[1] else 0)
            nonce = find_nonce(captcha["pow"]["salt"], captcha["pow"]["bits"])
            time.sleep(max(0.0, arrived + ANSWER_AFTER - time.monotonic()))
            for step, path, body in (
                    ("answer", "/answer", {"captchaid": captcha["id"], "selection": selection, "nonce": nonce}),
                    ("verify", "/verify", {"captchaid": captcha["id"], "secret": SECRET})):
                status, verdict, judge = self.request(conn, "POST", path, json.dumps(body))
                if status != 200:
                    return "reply", "%s %d" % (step, status)
                if verdict != b"true\n":
                    if judge in self.ports_of_b and self.during_b_away(began):
                        return "reply", "%s false, front B away" % step
                    return "wrong", "%s %s from %s" % (step, verdict.strip().decode(), judge)
                if step == "answer":
                    with self.lock:
                        self.accepted_by[judge] += 1
                        self.crossed += judge != maker
                        if judge in self.ports_of_b and self.b_away and self.b_away[1] is not None \
                                and began > self.b_away[1]:
                            self.b_accepted_after_back += 1
            return None
        except (OSError, http.client.HTTPException) as e:
            return "none", "%s %s" % (step, type(e).__name__)

    def connect(self, address):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=30,
                                          source_address=(address, 0))

    def run(self, address, deadline):
        conn = self.connect(address)
        while time.monotonic() < deadline:
            with self.lock:
                phase = self.phase
            outcome = self.session(conn)
            with self.lock:
                if outcome is None:
                    self.outcomes[phase]["completed"] += 1
                else:
                    self.outcomes[phase][outcome[0]] += 1
                    self.why["%s: %s" % outcome] += 1
            if outcome is not None:
                conn.close()
                # A visitor whose page failed tries again a moment later.
                time.sleep(0.5)
                conn = self.connect(address)
        conn.close()


def supports_front(binary):
    help_text = subprocess.run([binary, "-h"], capture_output=True, text=True).stderr
    return "-postgresql-url" in help_text


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    binary = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 40.0
    nginx = find_nginx()
    if nginx is None:
        print("skipped: nginx is missing")
        return SKIPPED
    if not glob.glob("/usr/lib/postgresql/*/bin/postgres"):
        print("skipped: PostgreSQL is missing")
        return SKIPPED
    env = dict(os.environ)
    ferret = env.get("TESSALY_FERRETDB_BIN") or os.path.join(ROOT, ".deps", "bin", "ferretdb-postgresql")
    if not os.access(ferret, os.X_OK) or not supports_front(ferret):
        print("skipped: %s is missing or predates -postgresql-url; run scripts/setup.sh" % ferret)
        return SKIPPED
    env["TESSALY_FERRETDB_BIN"] = ferret

    started = time.monotonic()
    tmp = tempfile.mkdtemp(prefix="tessaly-2m-")
    os.chmod(tmp, 0o755)  # nginx's workers and PostgreSQL run as other users
    instances, nginx_process, stack = [], None, {}
    try:
        data = os.path.join(tmp, "db")
        stack["s"] = os.path.join(tmp, "s.pid")
        ferretdb("start", free_port(), data, stack["s"], os.path.join(tmp, "s.log"), env=env)
        pg_url = "postgres://ferretdb@/ferretdb?host=%s&port=5432" % os.path.join(data, "socket")
        front_ports = {"a": free_port(), "b": free_port()}

        def start_front(name):
            stack[name] = os.path.join(tmp, name + ".pid")
            return subprocess.Popen([FERRETDB_SH, "start-front", str(front_ports[name]), pg_url,
                                     stack[name], os.path.join(tmp, name + ".log")],
                                    env=env, stdin=subprocess.DEVNULL)

        pending = {}

        def front_up(name, wait=True):
            """Starts front `name` and, with wait, waits for it and those started
            without; false, after showing their logs, when one failed."""
            pending[name] = start_front(name)
            if not wait:
                return True
            names = list(pending)
            statuses = [pending.pop(n).wait(timeout=120) for n in names]
            if statuses == [0] * len(names):
                return True
            for name in names:
                with open(os.path.join(tmp, name + ".log"), errors="replace") as f:
                    print("front %s:\n%s" % (name, f.read()[-2000:]))
            print("FAIL: fronts %s did not start on the shared PostgreSQL" % names)
            return False

        # Both at once: their set-ups of the shared database race.
        front_up("a", wait=False)
        if not front_up("b"):
            return 1

        images = os.path.join(tmp, "images")
        write_pictures(images)
        with open(os.path.join(ROOT, "examples", "serverConfig.json")) as f:
            recommended = json.load(f)
        database = "twomachines%d" % os.getpid()
        for i in range(4):
            folder = os.path.join(tmp, "instance%d" % i)
            os.makedirs(folder)
            port = free_port()
            front = front_ports["a" if i < 2 else "b"]
            with open(os.path.join(folder, "mongodbConfig.json"), "w") as f:
                json.dump({"ip": "127.0.0.1:%d" % front, "database": database}, f)
            with open(os.path.join(folder, "serverConfig.json"), "w") as f:
                json.dump(dict(recommended, serverPort=str(port), imgsFolder=images,
                               siteSecret=SECRET, proofOfWork=WORK_BITS), f)
            instances.append(Instance(binary, folder, port))
        # Instances 0 and 1 make the database's collections and indexes
        # through front A; front B, which read the store before, hears of
        # them and serves them anew; then its instances start.
        for instance in instances[:2]:
            instance.start()

        def reloads():
            with open(os.path.join(tmp, "b.log"), errors="replace") as f:
                return f.read().count(RELOADED)

        wait_for("front B to serve the new collections", lambda: reloads() > 0, timeout=20)
        reloads_at_start = reloads()
        for instance in instances[2:]:
            instance.start()

        nginx_process, listen = start_nginx(nginx, tmp, [i.port for i in instances], nginx_config)
        if nginx_process is None:
            return 1

        visitors = Visitors(listen, {i.port for i in instances[2:]})
        begin = time.monotonic()
        deadline = begin + seconds
        threads = [threading.Thread(target=visitors.run, args=(visitor_address(i), deadline))
                   for i in range(VISITORS)]
        for t in threads:
            t.start()

        def at(sixths):
            time.sleep(max(0.0, begin + seconds * sixths / 6 - time.monotonic()))

        def enter(phase):
            with visitors.lock:
                visitors.phase = phase

        took_event = []

        def timed(action):
            t = time.monotonic()
            result = action()
            took_event.append(time.monotonic() - t)
            return result

        at(1)
        enter(1)
        stop_status = timed(instances[0].stop)
        at(2)
        enter(2)
        timed(instances[0].start)
        at(3)
        enter(3)
        with visitors.lock:
            visitors.b_away = (time.monotonic(), None)
        timed(lambda: ferretdb("stop", stack["b"], env=env))
        at(4)
        enter(4)
        if not timed(lambda: front_up("b")):
            return 1
        with visitors.lock:
            visitors.b_away = (visitors.b_away[0], time.monotonic() + STORE_BACK_GRACE)
        for t in threads:
            t.join()
        took = time.monotonic() - started

        print("two machines: %d visitors, %.0f s of load, %.0f s in all; instance 0 (front A) stopped "
              "(status %s) and started again, front B stopped and started again" %
              (VISITORS, seconds, took, stop_status))
        for name, counts in zip(PHASES, visitors.outcomes):
            print("  %-16s sessions %4d: completed %4d, failed with a reply %3d, without one %d" %
                  (name, sum(counts.values()), counts["completed"], counts["reply"], counts["none"]))
        total = sum(visitors.outcomes, collections.Counter())
        print("  %-16s sessions %4d: completed %4d, failed with a reply %3d, without one %d" %
              ("all", sum(total.values()), total["completed"], total["reply"], total["none"]))
        print("front B served the store anew %d times before its instances started" % reloads_at_start)
        print("instance 0 stop %.1f s, start %.1f s; front B stop %.1f s, start %.1f s" % tuple(took_event))
        print("failures: %s" % dict(visitors.why))
        print("right answers judged true per instance: %s; judged by another instance than the "
              "captcha's maker: %d; by front B's instances after its return: %d" %
              ({i: visitors.accepted_by[inst.port] for i, inst in enumerate(instances)},
               visitors.crossed, visitors.b_accepted_after_back))

        ok = True
        if any(k.startswith("wrong") for k in visitors.why):
            print("FAIL: right answers, or their verifies, were judged false with the store there")
            ok = False
        if total["none"]:
            print("FAIL: sessions ended without a reply (a reset or nothing answered)")
            ok = False
        if stop_status != 0:
            print("FAIL: the stopped instance exited with status %s" % stop_status)
            ok = False
        if any(visitors.accepted_by[inst.port] == 0 for inst in instances) or visitors.crossed == 0:
            print("FAIL: a right answer did not pass on every instance, or never on another one "
                  "than its captcha's maker")
            ok = False
        if visitors.outcomes[4]["completed"] == 0 or visitors.b_accepted_after_back == 0:
            print("FAIL: no session completed after front B was back, or none on its instances")
            ok = False
        return 0 if ok else 1
    finally:
        stop_nginx(nginx_process)
        for instance in instances:
            if instance.process is not None and instance.process.poll() is None:
                instance.process.kill()
                instance.process.wait()
        for pidfile in stack.values():
            subprocess.run([FERRETDB_SH, "stop", pidfile], env=env, stdin=subprocess.DEVNULL)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
