#!/usr/bin/env python3
"""The Python verify helper as a package: pip-installed from clients/python into a fresh venv, then used against the real service.

Usage: python_package_test.py TESSALY_BINARY TESSALY_IMAGEGEN VENV, with TESSALY_TEST_MONGO set.
Makes the venv VENV afresh, installs clients/python into it as a user
would (pip install ./clients/python) and the pinned Flask of
tests/examples/verify_library/requirements.txt; starts the service under
examples/serverConfig.json with a site secret and only leopard pictures,
passes captchas as a browser would (the work its reply asks for, after its
earliest answer time), and checks the installed module and command and
the Flask example's sign-up on a table of cases. Exits 0 on success, 1 on
a failed case or a package that does not install, 77 (skipped) when no
package index answers or TESSALY_TEST_MONGO is not set.
"""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
PACKAGE = os.path.join(ROOT, "clients", "python")
REQUIREMENTS = os.path.join(HERE, "verify_library", "requirements.txt")
SKIPPED = 77
SECRET = "package-test-secret"
sys.path.insert(0, HERE)
from example_service import Service, Tally, example_settings, pip  # noqa: E402  (the same service starter)

# Run inside the venv: the Flask example's site, sent one identifier a line.
SITE = r'''
import importlib.util, sys
spec = importlib.util.spec_from_file_location("flask_signup", sys.argv[1])
example = importlib.util.module_from_spec(spec)
spec.loader.exec_module(example)
client = example.create_app(sys.argv[2], sys.argv[3]).test_client()
page = client.get("/").get_data(as_text=True)
print(sys.argv[2] + "/widget.js" in page, flush=True)
for line in sys.stdin:
    reply = client.post("/signup", data={"email": "visitor@example.org", "captchaid": line.strip()})
    print(reply.status_code, reply.get_data(as_text=True).split("</h1>")[0].split(">")[-1], flush=True)
'''


def fresh_venv(venv, tmp):
    """The python of a new venv holding the package from the tree; None when no index gives its build
    tool. A package that does not build or install then is a fault: raises. pip builds a folder in
    place (build/, *.egg-info), so a copy is built, leaving the tree as it was."""
    python = os.path.join(venv, "bin", "python")
    copy = os.path.join(tmp, "clients-python")
    shutil.copytree(PACKAGE, copy, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    try:
        subprocess.run([sys.executable, "-m", "venv", "--clear", venv], check=True, timeout=120)
        pip(python, "setuptools>=61", "wheel")
    except (subprocess.SubprocessError, OSError) as e:
        print(f"skipped: no package index gives setuptools: {e}")
        return None
    # The build tool is there now: what pip install ./clients/python does, without fetching it again.
    pip(python, "--no-build-isolation", copy)
    return python


def main():
    binary, imagegen, venv = (os.path.abspath(a) for a in sys.argv[1:4])
    if not os.environ.get("TESSALY_TEST_MONGO"):
        print("skipped: TESSALY_TEST_MONGO is not set")
        return SKIPPED
    command = os.path.join(venv, "bin", "tessaly-verify")
    tally = Tally()
    check = tally.check

    with tempfile.TemporaryDirectory() as tmp:
        python = fresh_venv(venv, tmp)
        if python is None:
            return SKIPPED
        # Away from the tree, so that only the installed module can be imported.
        where = subprocess.run([python, "-c", "import tessaly_verify; print(tessaly_verify.__file__)"], cwd=tmp,
                               capture_output=True, text=True, timeout=60).stdout.strip()
        check("the module is imported from the venv", where.startswith(venv + os.sep), where)
        with open(os.path.join(PACKAGE, "tessaly_verify.py"), "rb") as a, open(where or os.devnull, "rb") as b:
            check("the installed module is the tree's", a.read() == b.read(), where)
        version = subprocess.run([python, "-c", "import importlib.metadata as m; print(m.version('tessaly-verify'))"],
                                 cwd=tmp, capture_output=True, text=True, timeout=60).stdout.strip()
        with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
            check("its version is the project's", f"project(tessaly VERSION {version} " in f.read(), version)

        service = Service(binary, imagegen, tmp, "package", {**example_settings(), "siteSecret": SECRET})
        try:
            once = service.passed_captcha()
            # (case, secret, identifier, printed verdict and the start of its reason)
            cases = [
                ("a captcha answered right passes", SECRET, once, "true\tpassed"),
                ("its second verification fails", SECRET, once, "false\tnot passed"),
                ("a captcha answered wrong fails", SECRET, service.passed_captcha(False), "false\tnot passed"),
                ("a wrong secret is refused", "guess", service.passed_captcha(), "false\tthe service refused the secret (403)"),
            ]
            for name, secret, captcha_id, want in cases:
                out = subprocess.run([command, service.url, secret, captcha_id], cwd=tmp, capture_output=True,
                                     text=True, timeout=30)
                check(f"tessaly-verify: {name}", out.returncode == 0 and out.stdout.startswith(want),
                      (out.stdout + out.stderr).strip())
            wrong_use = subprocess.run([command, service.url], cwd=tmp, capture_output=True, text=True, timeout=30)
            check("tessaly-verify: a wrong use exits 2", wrong_use.returncode == 2, wrong_use.stderr.strip())

            try:
                pip(python, "-r", REQUIREMENTS)
            except (subprocess.SubprocessError, OSError) as e:
                print(f"skipped: Flask does not install, nor the example's case: {e}")
                return 1 if tally.failures else SKIPPED
            signup = os.path.join(PACKAGE, "examples", "flask_signup.py")
            passed = service.passed_captcha()
            site = subprocess.run([python, "-c", SITE, signup, service.url, SECRET], cwd=tmp,
                                  input=f"{passed}\n{passed}\n\n", capture_output=True, text=True, timeout=60)
            lines = site.stdout.splitlines()
            got = lines if site.returncode == 0 else site.stderr[-500:]
            check("the example's page loads the widget from the service", lines[:1] == ["True"], got)
            check("the example signs a pass up, then refuses its replay and a form without one",
                  lines[1:] == ["200 Welcome", "403 Sign-up refused", "403 Sign-up refused"], got)
        finally:
            service.stop()
    return tally.status()


if __name__ == "__main__":
    sys.exit(main())
