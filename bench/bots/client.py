"""What the model bots share: a client of the service's picture captchas
from a chosen loopback source address, the proof of work, the pipeline
that answers each captcha once its minimum answer time has passed, and
the report of a run.

A bot gives the pipeline two functions: look(pictures) -> state, run when
the captcha and its pictures arrive (the model's work), and
choose(state) -> selection, run just before the answer (so that what the
bot learnt from the captchas answered in between counts); and it is told
each verdict by learn(state, selection, passed).
"""
import argparse
import hashlib
import http.client
import json
import math
import os
import sys
import time
import urllib.parse

DEFAULT_SOURCE = "127.0.0.2"  # 127.0.0.1 is the recommended settings' trusted proxy


class Refused(Exception):
    """A 429: the client's limit; retry_after in seconds."""

    def __init__(self, retry_after):
        super().__init__("429, retry after %s s" % retry_after)
        self.retry_after = retry_after


class Resting(Exception):
    """A 503 with Retry-After: every picture a captcha could show rests
    (pictureExposure) until its window ends, retry_after seconds away."""

    def __init__(self, retry_after):
        super().__init__("503, pictures rest for %s s" % retry_after)
        self.retry_after = retry_after


class Client:
    """HTTP/1.1 on one kept connection from `source` (an address of
    127.0.0.0/8), reopened when the service closes it."""

    def __init__(self, url, source):
        u = urllib.parse.urlsplit(url)
        self.host, self.port, self.source = u.hostname, u.port or 80, source
        if not self.host.startswith("127.") and self.host not in ("localhost", "::1"):
            raise ValueError("the bots talk to loopback services only")
        self.conn = None
        self.requests = 0

    def request(self, method, path, body=None):
        for attempt in range(2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection(self.host, self.port, timeout=30,
                                                       source_address=(self.source, 0))
            try:
                self.requests += 1
                headers = {"Content-Type": "text/plain"} if body is not None else {}
                self.conn.request(method, path, body=body, headers=headers)
                r = self.conn.getresponse()
                data = r.read()
                if r.getheader("Connection", "").lower() == "close":
                    self.close()
                return r.status, r.getheader("Retry-After"), data
            except (http.client.HTTPException, ConnectionError, OSError):
                self.close()
                if attempt:
                    raise
        raise AssertionError("unreachable")

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None

    def captcha(self):
        status, retry, body = self.request("GET", "/captcha")
        if status == 429:
            raise Refused(int(retry or 1))
        if status == 503 and retry:
            raise Resting(int(retry))
        if status != 200:
            raise RuntimeError("GET /captcha answered %d: %r" % (status, body[:200]))
        return json.loads(body)

    def picture(self, name):
        status, _, body = self.request("GET", "/image/" + name)
        if status != 200:
            raise RuntimeError("GET /image answered %d" % status)
        return body

    def answer(self, captcha_id, selection, nonce=None):
        answer = {"captchaid": captcha_id, "selection": selection}
        if nonce is not None:
            answer["nonce"] = nonce
        status, retry, body = self.request("POST", "/answer", json.dumps(answer).encode())
        if status == 429:
            raise Refused(int(retry or 1))
        if status != 200:
            raise RuntimeError("POST /answer answered %d" % status)
        return body.strip() == b"true"


def leading_zero_bits(digest):
    bits = 0
    for byte in digest:
        if byte:
            return bits + 8 - byte.bit_length()
        bits += 8
    return bits


def solve_work(salt, bits):
    """The first nonce (decimal text from 0) whose SHA-256 over the salt's
    hex text followed by the nonce's text starts with `bits` zero bits."""
    prefix = hashlib.sha256(salt.encode())
    whole, rest = divmod(bits, 8)
    zeros = bytes(whole)
    limit = 1 << (8 - rest)  # the next byte must be below this
    nonce = 0
    while True:
        h = prefix.copy()
        h.update(str(nonce).encode())
        d = h.digest()
        if d[:whole] == zeros and (rest == 0 or d[whole] < limit):
            return str(nonce)
        nonce += 1


def wilson(k, n, z=1.96):
    """The 95% Wilson score interval of k successes in n tries."""
    if n == 0:
        return 0.0, 1.0
    p = k / n
    centre = (p + z * z / (2 * n)) / (1 + z * z / n)
    half = z * math.sqrt(p * (1 - p) / n + z * z / (4 * n * n)) / (1 + z * z / n)
    return max(0.0, centre - half), min(1.0, centre + half)


def sources(spec):
    """Source addresses: "127.0.0.2" or a range "127.1.0.1-20" (the last
    byte running)."""
    if "-" not in spec:
        return [spec]
    first, last = spec.rsplit("-", 1)
    head, start = first.rsplit(".", 1)
    return ["%s.%d" % (head, i) for i in range(int(start), int(last) + 1)]


def arguments(description):
    p = argparse.ArgumentParser(description=description)
    p.add_argument("url", help="the service, http://127.0.0.1:PORT")
    p.add_argument("--captchas", type=int, default=100, help="captchas answered in all")
    p.add_argument("--learn", type=int, default=0,
                   help="captchas answered first and left out of the pass rate")
    p.add_argument("--source", default=DEFAULT_SOURCE,
                   help="loopback source address, or a range 127.1.0.1-20 taken in turn")
    p.add_argument("--minutes", type=float, default=60.0, help="the run stops after this long")
    p.add_argument("--threads", type=int, default=2, help="torch threads")
    p.add_argument("--label", default="", help="a name for the report line")
    p.add_argument("--work-offset", type=int, default=0,
                   help="the service's base bits were lowered by this many (its curve above "
                        "the base is the same): the bot solves the work it is asked for and "
                        "reports what the bits plus this offset (at most 32) would cost")
    return p


class Stats:
    def __init__(self):
        self.tried = self.passed = 0
        self.first_pass = 0  # the answer, counted from 1, that passed first
        self.model_cpu = self.work_cpu = 0.0
        self.refused = 0
        self.hashes = 0
        self.bits = {}  # the bits asked for (plus the offset) -> captchas
        self.priced = 0.0  # 2^bits, summed: the hashes the full work takes on average


def run(args, look, choose, learn, name, between=None):
    """Answers args.captchas captchas, each once; prints the report. When
    `between` is given it is called once the learning captchas are all
    answered, before the next is taken."""
    clients = [Client(args.url, s) for s in sources(args.source)]
    pending = []  # (ready at, client, captcha, state, nonce)
    counted = Stats()  # the captchas after the first args.learn
    total = Stats()
    begun = time.monotonic()
    deadline = begun + args.minutes * 60
    blocked = {}  # client index -> monotonic time its captcha bucket has one again
    taken = answered = 0
    turn = 0
    depth = max(2, len(clients))  # captchas held while their minimum answer time runs
    while answered < args.captchas and time.monotonic() < deadline:
        now = time.monotonic()
        hold = between is not None and taken >= args.learn
        if hold and not pending:
            between()
            between = None
            continue
        if pending and (pending[0][0] <= now or len(pending) >= depth or taken >= args.captchas
                        or hold):
            ready, client, captcha, state, nonce = pending[0]
            if ready > now:
                time.sleep(ready - now)
            cpu = time.process_time()
            selection = choose(state)
            model = time.process_time() - cpu
            try:
                passed = client.answer(captcha["id"], selection, nonce)
            except Refused as r:
                total.refused += 1
                time.sleep(min(r.retry_after, 60))
                continue
            pending.pop(0)
            cpu = time.process_time()
            learn(state, selection, passed)
            model += time.process_time() - cpu
            for s in (total, counted) if answered >= args.learn else (total,):
                s.tried += 1
                s.passed += passed
                s.model_cpu += model
                if passed and not s.first_pass:
                    s.first_pass = s.tried
            answered += 1
            if answered % 20 == 0:
                print("%s: %d answered, %d passed (%d of the last %d counted), %.0f s" %
                      (name, answered, total.passed, counted.passed, counted.tried,
                       time.monotonic() - begun), file=sys.stderr)
            continue
        index = turn % len(clients)
        turn += 1
        if blocked.get(index, 0) > now:
            if len(blocked) == len(clients) and all(t > now for t in blocked.values()):
                until = min(blocked.values())
                if pending:
                    until = min(until, pending[0][0])
                time.sleep(max(0.0, until - now))
            continue
        client = clients[index]
        try:
            captcha = client.captcha()
        except Refused as r:
            total.refused += 1
            blocked[index] = now + r.retry_after
            continue
        except Resting as r:
            # The window's showings are spent: nothing more to take until
            # it ends, which a run does not wait for.
            print("%s: the pictures rest for %d s after %d captchas taken; the run ends" %
                  (name, r.retry_after, taken), file=sys.stderr)
            break
        asked = time.monotonic()
        pictures = [client.picture(n) for n in captcha["imgs"]]
        cpu = time.process_time()
        state = look(pictures)
        model = time.process_time() - cpu
        nonce = None
        work = 0.0
        bits = None
        if "pow" in captcha:
            cpu = time.process_time()
            nonce = solve_work(captcha["pow"]["salt"], captcha["pow"]["bits"])
            work = time.process_time() - cpu
            bits = min(captcha["pow"]["bits"] + args.work_offset, 32)
        for s in (total, counted) if taken >= args.learn else (total,):
            s.model_cpu += model
            s.work_cpu += work
            if bits is not None:
                s.hashes += int(nonce) + 1
                s.bits[bits] = s.bits.get(bits, 0) + 1
                s.priced += 2.0 ** bits
        taken += 1
        ready = asked + captcha.get("earliestAnswerMs", 0) / 1000.0
        pending.append((ready, client, captcha, state, nonce))
    wall = time.monotonic() - begun
    report(args, name, counted, total, wall, clients)


def per_pass(value, passes):
    """`value` a pass, or the whole of it when nothing passed."""
    return "%.2f" % (value / passes) if passes else "all %.2f for none" % value


def report(args, name, counted, total, wall, clients):
    low, high = wilson(counted.passed, counted.tried)
    hours = wall / 3600.0
    networks = {c.source.rsplit(".", 1)[0] for c in clients}
    label = args.label or name
    requests = sum(c.requests for c in clients)
    print("%s: passed %d of %d (%.1f%%, 95%% CI %.1f-%.1f%%) after %d learning captchas; "
          "CPU s a pass: model %s, work %s; requests a pass %s; "
          "passes an hour: %.0f per address, %.0f per /24 (%d addresses in %d /24, %.0f s wall, "
          "%d refusals); whole run: %d of %d passed, the first at answer %d" %
          (label, counted.passed, counted.tried, 100.0 * counted.passed / max(counted.tried, 1),
           100 * low, 100 * high, args.learn, per_pass(counted.model_cpu, counted.passed),
           per_pass(counted.work_cpu, counted.passed), per_pass(requests, total.passed),
           total.passed / hours / len(clients), total.passed / hours / len(networks),
           len(clients), len(networks), wall, total.refused, total.passed, total.tried,
           total.first_pass))
    if counted.bits:
        # What the work of the bits asked for costs on average (2^bits
        # hashes a captcha), at the bot's own rate and at a native 10
        # million hashes a second, a pass; with an offset the bot solved
        # the lowered bits and this prices the full ones.
        rate = counted.hashes / counted.work_cpu if counted.work_cpu > 0 else 0.0
        own = counted.priced / rate if rate else float("inf")
        print("%s: work asked for (bits: captchas) %s; its own hash rate %.2f M/s; priced "
              "work CPU s a pass (offset %d): %s at its own rate, %s at 10 M/s native" %
              (label, ", ".join("%d: %d" % kv for kv in sorted(counted.bits.items())),
               rate / 1e6, args.work_offset, per_pass(own, counted.passed),
               per_pass(counted.priced / 1e7, counted.passed)))
    sys.stdout.flush()


def torch_threads(n):
    """Caps torch's threads so that several bots share the machine."""
    os.environ.setdefault("OMP_NUM_THREADS", str(n))
    import torch
    torch.set_num_threads(n)
    torch.set_num_interop_threads(1)
