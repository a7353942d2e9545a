#!/usr/bin/env python3
"""A maintained verify library, Flask-WTF's captcha field, pointed at the service's /siteverify.

Usage: verify_library_test.py TESSALY_BINARY TESSALY_IMAGEGEN VENV, with TESSALY_TEST_MONGO set.
Installs tests/examples/verify_library/requirements.txt into the venv VENV
of the test's own (again only when the file changed), as a new user would,
then runs a Flask form with a RecaptchaField whose RECAPTCHA_VERIFY_SERVER
is the service's /siteverify: a pass validates once, a replay, a wrong
answer and a wrong secret do not. Exits 0 on success, 1 on a failed case,
77 (skipped) when the packages cannot be installed or TESSALY_TEST_MONGO is
not set.
"""
import filecmp
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REQUIREMENTS = os.path.join(HERE, "verify_library", "requirements.txt")
SKIPPED = 77
SECRET = "library-test-secret"
sys.path.insert(0, HERE)
from example_service import Service, Tally, pip  # noqa: E402  (the same service starter)

# Run inside the venv: the form of a site that verifies through Flask-WTF.
SITE = r'''
import json, sys
from flask import Flask
from flask_wtf import FlaskForm
from flask_wtf.recaptcha import RecaptchaField

url, secret = sys.argv[1], sys.argv[2]
app = Flask(__name__)
app.config.update(SECRET_KEY="x", WTF_CSRF_ENABLED=False, RECAPTCHA_PUBLIC_KEY="site",
                  RECAPTCHA_PRIVATE_KEY=secret, RECAPTCHA_VERIFY_SERVER=url + "/siteverify")

class Signup(FlaskForm):
    captcha = RecaptchaField()

@app.post("/signup")
def signup():
    form = Signup()
    return json.dumps({"valid": form.validate(), "errors": form.errors})

client = app.test_client()
for line in sys.stdin:
    reply = client.post("/signup", data={"g-recaptcha-response": line.strip()})
    print(reply.get_data(as_text=True), flush=True)
'''


def ready_venv(venv):
    """The venv's python with the pinned packages; None when they do not install."""
    python = os.path.join(venv, "bin", "python")
    stamp = os.path.join(venv, "requirements.txt")
    if os.path.exists(stamp) and filecmp.cmp(stamp, REQUIREMENTS, shallow=False):
        return python
    try:
        subprocess.run([sys.executable, "-m", "venv", "--clear", venv], check=True, timeout=120)
        pip(python, "-r", REQUIREMENTS)
    except (subprocess.SubprocessError, OSError) as e:
        print(f"skipped: the library does not install: {e}")
        return None
    shutil.copyfile(REQUIREMENTS, stamp)
    return python


def main():
    binary, imagegen, venv = (os.path.abspath(a) for a in sys.argv[1:4])
    if not os.environ.get("TESSALY_TEST_MONGO"):
        print("skipped: TESSALY_TEST_MONGO is not set")
        return SKIPPED
    python = ready_venv(venv)
    if python is None:
        return SKIPPED
    tally = Tally()
    with tempfile.TemporaryDirectory() as tmp:
        service = Service(binary, imagegen, tmp, "library", {"siteSecret": SECRET})
        try:
            passed = service.passed_captcha()
            # (case, secret the site holds, identifier, valid)
            cases = [
                ("a captcha answered right validates", SECRET, passed, True),
                ("its replay does not", SECRET, passed, False),
                ("a captcha answered wrong does not", SECRET, service.passed_captcha(False), False),
                ("a forged identifier does not", SECRET, "5f0c1e9a-0000-4000-8000-000000000000", False),
                ("a pass under a wrong secret does not", "guess", service.passed_captcha(), False),
            ]
            for name, secret, captcha_id, want in cases:
                site = subprocess.run([python, "-c", SITE, service.url, secret], input=captcha_id + "\n",
                                      capture_output=True, text=True, timeout=60)
                try:
                    got = json.loads(site.stdout.strip().splitlines()[-1])
                except (ValueError, IndexError):
                    got = {"valid": None, "errors": site.stderr[-500:]}
                tally.check(name, got["valid"] is want, got)
        finally:
            service.stop()
    return tally.status()


if __name__ == "__main__":
    sys.exit(main())
