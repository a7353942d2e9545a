#!/usr/bin/env python3
"""A real Prometheus scrapes the admin listener of the service binary.

Usage: scrape_test.py TESSALY_BINARY TESSALY_IMAGEGEN, with TESSALY_TEST_MONGO
set. Starts the service with an admin port and Prometheus on loopback
scraping it every second, drives traffic, and asks Prometheus' query API
whether the series arrived with the values the traffic implies. Also runs
`promtool check metrics` on one scrape. Exits 0 on success, 1 on a failed
check, 77 (skipped) when prometheus or promtool is not installed.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from free_port import free_port  # noqa: E402
from service_http import http, wait_for  # noqa: E402

SKIPPED = 77
CAPTCHAS = 5
WRONG_ANSWERS = 2
INDEX_HITS = 3




class Run:
    def __init__(self, binary, imagegen, mongo, tmp):
        self.tmp = tmp
        self.procs = []
        self.failures = []
        self.port = free_port()
        self.admin = free_port()
        self.prom = free_port()
        svc = os.path.join(tmp, "service")
        os.makedirs(svc)
        subprocess.run([imagegen, os.path.join(svc, "images"), "--demo"], check=True,
                       stdout=subprocess.DEVNULL)
        with open(os.path.join(svc, "mongodbConfig.json"), "w") as f:
            json.dump({"ip": mongo, "database": "prometheus_scrape_%d" % os.getpid()}, f)
        with open(os.path.join(svc, "serverConfig.json"), "w") as f:
            json.dump({"serverPort": str(self.port), "imgsFolder": "images",
                       "adminPort": str(self.admin)}, f)
        self.service_out = os.path.join(svc, "stdout.txt")
        self.start([binary], svc, self.service_out)

        prom = os.path.join(tmp, "prometheus")
        os.makedirs(prom)
        config = os.path.join(prom, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: tessaly\n    static_configs:\n"
                    "      - targets: ['127.0.0.1:%d']\n" % self.admin)
        self.start(["prometheus", "--config.file=" + config,
                    "--storage.tsdb.path=" + os.path.join(prom, "data"),
                    "--web.listen-address=127.0.0.1:%d" % self.prom, "--log.level=warn"],
                   prom, os.path.join(prom, "log.txt"))

    def start(self, argv, cwd, out):
        with open(out, "w") as f:
            self.procs.append(subprocess.Popen(argv, cwd=cwd, stdout=f, stderr=subprocess.STDOUT))

    def stop(self):
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def query(self, expr):
        """The value of an instant query's one sample as a float, or None."""
        url = "http://127.0.0.1:%d/api/v1/query?%s" % (self.prom, urllib.parse.urlencode({"query": expr}))
        status, text = http("GET", url)
        if status != 200:
            return None
        result = json.loads(text)["data"]["result"]
        return float(result[0]["value"][1]) if len(result) == 1 else None

    def expect(self, expr, ok, description):
        """Waits for Prometheus to show `expr` satisfying `ok` (samples arrive a scrape later)."""
        try:
            wait_for(description, lambda: (lambda v: v is not None and ok(v))(self.query(expr)), 30)
            print("ok: %s (%s = %g)" % (description, expr, self.query(expr)))
        except AssertionError:
            self.failures.append("%s: %s is %r" % (description, expr, self.query(expr)))


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    missing = [c for c in ("prometheus", "promtool") if shutil.which(c) is None]
    if missing:
        print("skipped: %s not installed (scripts/setup.sh installs Debian's prometheus)" % " and ".join(missing))
        return SKIPPED
    mongo = os.environ.get("TESSALY_TEST_MONGO", "")
    if not mongo:
        print("skipped: TESSALY_TEST_MONGO is not set: run the suite via its script")
        return SKIPPED
    binary, imagegen = (os.path.abspath(p) for p in sys.argv[1:])

    with tempfile.TemporaryDirectory() as tmp:
        run = Run(binary, imagegen, mongo, tmp)
        try:
            wait_for("the admin listener", lambda: "admin listener: " in open(run.service_out).read())
            wait_for("Prometheus to be ready",
                     lambda: http("GET", "http://127.0.0.1:%d/-/ready" % run.prom)[0] == 200)
            run.expect('up{job="tessaly"}', lambda v: v == 1, "Prometheus reaches the admin listener")
            run.expect('tessaly_captchas_total{outcome="made"}', lambda v: v == 0, "no captcha made yet")

            public = "http://127.0.0.1:%d" % run.port
            images = []
            for _ in range(CAPTCHAS):
                status, text = http("GET", public + "/captcha")
                assert status == 200, "GET /captcha answered %d" % status
                images = json.loads(text)["imgs"]
            for _ in range(WRONG_ANSWERS):
                http("POST", public + "/answer", b'{"captchaid":"none","selection":[1]}')
            for _ in range(INDEX_HITS):
                http("GET", public + "/")
            assert http("GET", public + "/image/" + images[0])[0] == 200

            run.expect('tessaly_captchas_total{outcome="made"}', lambda v: v == CAPTCHAS,
                       "the captcha counter rose by the captchas requested")
            run.expect('tessaly_http_requests_total{route="GetCaptcha",code="200"}', lambda v: v == CAPTCHAS,
                       "requests are counted by route and status")
            run.expect('tessaly_http_requests_total{route="Index",code="200"}', lambda v: v == INDEX_HITS,
                       "the index route is counted apart")
            run.expect('tessaly_answers_total{verdict="wrong"}', lambda v: v == WRONG_ANSWERS,
                       "answers are counted by verdict")
            run.expect('tessaly_http_request_duration_seconds_count{route="GetCaptcha"}',
                       lambda v: v == CAPTCHAS, "request durations are observed per route")
            run.expect('histogram_quantile(0.5, tessaly_http_request_duration_seconds_bucket{route="GetCaptcha"})',
                       lambda v: 0 < v < 60, "the median captcha request took a plausible time")
            run.expect('tessaly_picture_transcode_duration_seconds_count', lambda v: v == 1,
                       "the picture's transcode is timed")
            run.expect('tessaly_picture_transcode_slots_in_use', lambda v: v == 0,
                       "no transcode slot is held once the picture is sent")
            run.expect('tessaly_store_operation_duration_seconds_count{operation="find"}', lambda v: v >= 3,
                       "store finds are timed")
            run.expect('tessaly_store_operation_duration_seconds_count{operation="insert"}',
                       lambda v: v >= CAPTCHAS, "store inserts are timed")
            run.expect('sum(tessaly_store_errors_total)', lambda v: v == 0, "no store operation failed")
            run.expect('tessaly_uuidgen_duration_seconds_count', lambda v: v >= CAPTCHAS, "uuidgen runs are timed")
            run.expect('tessaly_http_connections_open', lambda v: 0 <= v < 100, "open connections are a small count")
            run.expect('process_resident_memory_bytes', lambda v: 1e6 < v < 1e10, "resident memory is plausible")
            run.expect('process_open_fds', lambda v: 3 <= v < 10000, "open descriptors are plausible")
            run.expect('tessaly_build_info', lambda v: v == 1, "the build info is there")

            status, scrape = http("GET", "http://127.0.0.1:%d/metrics" % run.admin)
            lint = subprocess.run(["promtool", "check", "metrics"], input=scrape, text=True,
                                  capture_output=True)
            if status != 200 or lint.returncode != 0:
                run.failures.append("promtool check metrics: %d %s%s" % (status, lint.stdout, lint.stderr))
            else:
                print("ok: promtool check metrics accepts the scrape")
        except AssertionError as e:
            run.failures.append(str(e))
        finally:
            run.stop()
        for f in run.failures:
            print("FAILED: " + f)
        if run.failures:
            for name in ("service/stdout.txt", "prometheus/log.txt"):
                path = os.path.join(tmp, name)
                if os.path.exists(path):
                    print("--- " + name + " (last lines)")
                    print("".join(open(path).readlines()[-20:]))
        return 1 if run.failures else 0


if __name__ == "__main__":
    sys.exit(main())
