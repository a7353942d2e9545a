#!/usr/bin/env python3
"""The shipped Grafana dashboard and alert rules against the service binary.

Usage: dashboard_test.py TESSALY_BINARY TESSALY_IMAGEGEN, with TESSALY_TEST_MONGO set.
Checks examples/tessaly-alerts.yml with `promtool check rules` and its rule tests
(tests/prometheus/alerts_test.yml) with `promtool test rules`; checks every query of
examples/grafana-tessaly.json as PromQL (written as recording rules for promtool); then starts
the service under examples/serverConfig.json with an admin port, drives the traffic that makes
every series of the dashboard appear (a captcha answered with its work, a network's budget
spent), scrapes /metrics and fails on any metric or label name of the dashboard or the rules
that the service does not export. Exits 0 on success, 1 on a failed check, 77 (skipped) when
promtool is not installed.
"""
import hashlib
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from free_port import free_port  # noqa: E402
from service_http import http, wait_for  # noqa: E402

SKIPPED = 77
DASHBOARD = os.path.join(ROOT, "examples", "grafana-tessaly.json")
ALERTS = os.path.join(ROOT, "examples", "tessaly-alerts.yml")
ALERT_TESTS = os.path.join(HERE, "alerts_test.yml")
# The recommended budget of a network's answers a minute: 60 a client, 8 clients' worth.
NETWORK_ANSWERS = 480

SELECTOR = re.compile(r'\b((?:tessaly|process)_[a-z0-9_]+)(\{([^}]*)\})?')
MATCHER = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)\s*(?:=~|!~|!=|=)\s*"')


def dashboard_queries():
    with open(DASHBOARD) as f:
        dashboard = json.load(f)
    out = []
    for panel in dashboard["panels"]:
        for target in panel.get("targets", []):
            out.append((panel["title"], target["expr"]))
    return out


def alert_queries():
    # The rule file's expressions, without a YAML library: each "expr:" and its indented block.
    out, lines = [], open(ALERTS).read().splitlines()
    for i, line in enumerate(lines):
        m = re.match(r'(\s*)expr:\s*(.*)$', line)
        if not m:
            continue
        text = m.group(2)
        if text in ("|", ">"):
            indent = len(m.group(1))
            block = []
            for more in lines[i + 1:]:
                if more.strip() and len(more) - len(more.lstrip()) <= indent:
                    break
                block.append(more.strip())
            text = " ".join(block)
        out.append(("alert rule", text))
    return out


def exported(scrape):
    """{series name: set of label names} of a scrape, histograms' _bucket/_sum/_count included."""
    names = {}
    for line in scrape.splitlines():
        m = re.match(r'# TYPE (\S+) (\S+)', line)
        if m:
            name, kind = m.groups()
            names.setdefault(name, set())
            if kind == "histogram":
                for suffix in ("_bucket", "_sum", "_count"):
                    names.setdefault(name + suffix, set())
            continue
        m = re.match(r'([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([^}]*)\})?\s', line)
        if m and not line.startswith("#"):
            labels = set(re.findall(r'([a-zA-Z_][a-zA-Z0-9_]*)="', m.group(3) or ""))
            names.setdefault(m.group(1), set()).update(labels)
    return names


def unknown_names(queries, names):
    problems = []
    for where, expr in queries:
        for m in SELECTOR.finditer(expr):
            name = m.group(1)
            if name not in names:
                problems.append("%s: %s is not exported (%s)" % (where, name, expr))
                continue
            for label in MATCHER.findall(m.group(3) or ""):
                if label not in names[name]:
                    problems.append("%s: %s has no label %s" % (where, name, label))
    return problems


def nonce_for(salt, bits):
    """The first decimal nonce whose SHA-256 after `salt` starts with `bits` zero bits."""
    prefix = hashlib.sha256(salt.encode())
    n = 0
    while True:
        h = prefix.copy()
        h.update(str(n).encode())
        if int.from_bytes(h.digest(), "big") >> (256 - bits) == 0:
            return str(n)
        n += 1


def promtool(*args):
    r = subprocess.run(["promtool", *args], capture_output=True, text=True)
    print("promtool %s: %s" % (" ".join(args[:2]), "ok" if r.returncode == 0 else "FAILED"))
    return [] if r.returncode == 0 else ["promtool %s: %s%s" % (" ".join(args), r.stdout, r.stderr)]


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    if shutil.which("promtool") is None:
        print("skipped: promtool not installed (scripts/setup.sh installs Debian's prometheus)")
        return SKIPPED
    mongo = os.environ.get("TESSALY_TEST_MONGO", "")
    if not mongo:
        print("skipped: TESSALY_TEST_MONGO is not set: run the suite via its script")
        return SKIPPED
    binary, imagegen = (os.path.abspath(p) for p in sys.argv[1:])
    failures = []
    failures += promtool("check", "rules", ALERTS)
    failures += promtool("test", "rules", ALERT_TESTS)

    with tempfile.TemporaryDirectory() as tmp:
        # Each dashboard query as a recording rule: promtool parses its PromQL.
        rules = os.path.join(tmp, "dashboard-rules.yml")
        with open(rules, "w") as f:
            f.write("groups:\n  - name: dashboard\n    rules:\n")
            for i, (_, expr) in enumerate(dashboard_queries()):
                f.write("      - record: dashboard:query_%d\n        expr: %s\n" % (i, json.dumps(expr)))
        failures += promtool("check", "rules", rules)

        port, admin = free_port(), free_port()
        svc = os.path.join(tmp, "service")
        os.makedirs(svc)
        subprocess.run([imagegen, os.path.join(svc, "images"), "--demo"], check=True,
                       stdout=subprocess.DEVNULL)
        with open(os.path.join(svc, "mongodbConfig.json"), "w") as f:
            json.dump({"ip": mongo, "database": "dashboard_%d" % os.getpid()}, f)
        with open(os.path.join(ROOT, "examples", "serverConfig.json")) as f:
            config = json.load(f)
        config.update({"serverPort": str(port), "imgsFolder": "images", "adminPort": str(admin)})
        with open(os.path.join(svc, "serverConfig.json"), "w") as f:
            json.dump(config, f)
        out = os.path.join(svc, "stdout.txt")
        with open(out, "w") as f:
            proc = subprocess.Popen([binary], cwd=svc, stdout=f, stderr=subprocess.STDOUT)
        try:
            wait_for("the admin listener", lambda: "admin listener: " in open(out).read())
            public = "http://127.0.0.1:%d" % port
            status, text = http("GET", public + "/captcha")
            assert status == 200, "GET /captcha answered %d" % status
            captcha = json.loads(text)
            nonce = nonce_for(captcha["pow"]["salt"], captcha["pow"]["bits"])
            answer = {"captchaid": captcha["id"], "selection": [0] * len(captcha["imgs"]),
                      "nonce": nonce}
            status, _ = http("POST", public + "/answer", json.dumps(answer).encode())
            assert status == 200, "POST /answer answered %d" % status
            # One client's addresses across a /24, behind the trusted proxy on loopback.
            refused = 0
            for i in range(NETWORK_ANSWERS + 20):
                status, _ = http("POST", public + "/answer", b"{}",
                                 {"X-Forwarded-For": "198.51.100.%d" % (i % 256)})
                refused += status == 429
            assert refused > 0, "no answer of the /24 was refused"

            scrape = http("GET", "http://127.0.0.1:%d/metrics" % admin)[1]
            names = exported(scrape)
            problems = unknown_names(dashboard_queries() + alert_queries(), names)
            if problems:
                failures += problems
            else:
                print("ok: every metric and label the dashboard and the rules name is exported")
            for series in ("tessaly_answer_delay_seconds_count{kind=\"picture\"} 1",
                           "tessaly_network_limit_refusals_total{route=\"AnswerCaptcha\"} %d" % refused):
                if series not in scrape:
                    failures.append("the scrape lacks " + series)
        except AssertionError as e:
            failures.append(str(e))
        finally:
            proc.terminate()
            try:
                proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if failures:
            print("--- service output (last lines)")
            print("".join(open(out).readlines()[-20:]))
    for f in failures:
        print("FAILED: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
