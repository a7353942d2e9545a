#!/usr/bin/env python3
"""The server-side helpers of examples/verify (Python, Node.js, PHP) against the real service.

Usage: verify_helpers_test.py TESSALY_BINARY TESSALY_IMAGEGEN, with TESSALY_TEST_MONGO set.
Starts one service with a site secret and only leopard pictures (so that
selecting all six is the right answer), one without a secret, and a loopback
server that accepts and never answers; runs each helper as a command on a
table of cases and checks its verdict and reason. Exits 0 on success, 1 on a
failed case, 77 (skipped) when node or php is missing.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from example_service import Service, Tally, free_port  # noqa: E402

SKIPPED = 77
SECRET = "helpers-test-secret"
HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(HERE, "..", "..", "examples", "verify")
HELPERS = {
    "python": [sys.executable, os.path.join(EXAMPLES, "tessaly_verify.py")],
    "node": ["node", os.path.join(EXAMPLES, "tessaly-verify.mjs")],
    "php": ["php", os.path.join(EXAMPLES, "tessaly_verify.php")],
}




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
    tally = Tally()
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
                    tally.check(f"{helper}: {name}", ok, f"{passed} ({reason}) in {elapsed:.2f} s")
        finally:
            close_silent()
            secured.stop()
            open_service.stop()
    return tally.status()


if __name__ == "__main__":
    sys.exit(main())
