#!/usr/bin/env python3
"""The PHP verify helper as a Composer package: validated, required by a fresh project from clients/php, and used through its autoloader against the real service.

Usage: composer_package_test.py TESSALY_BINARY TESSALY_IMAGEGEN, with TESSALY_TEST_MONGO set.
Runs composer validate --strict on clients/php/composer.json; makes a
project that requires tessaly/verify from the tree (a path repository,
copied, Packagist off, so nothing is fetched) and installs it; then, under
examples/serverConfig.json with a site secret, checks that the autoloader
gives Tessaly\\Verifier and tessaly_verify() and that both tell a pass, its
replay and a wrong secret apart. Exits 0 on success, 1 on a failed case,
77 (skipped) without php, composer or TESSALY_TEST_MONGO.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
PACKAGE = os.path.join(ROOT, "clients", "php")
SKIPPED = 77
SECRET = "composer-test-secret"
sys.path.insert(0, HERE)
from example_service import Service, Tally, example_settings  # noqa: E402

# Run by php in the project: each line of stdin "URL SECRET ID" checked through the class and the function.
SITE = r'''<?php
require __DIR__ . '/vendor/autoload.php';
echo class_exists(\Tessaly\Verifier::class, true) && function_exists('tessaly_verify') ? "loaded\n" : "missing\n";
while (($line = fgets(STDIN)) !== false) {
    [$url, $secret, $id] = explode(' ', trim($line));
    [$passed, $reason] = (new \Tessaly\Verifier($url, $secret))->verify($id);
    echo ($passed ? 'true' : 'false') . "\t$reason\n";
}
'''


def composer(args, cwd, home):
    env = {**os.environ, "COMPOSER_HOME": home, "COMPOSER_NO_INTERACTION": "1", "COMPOSER_ALLOW_SUPERUSER": "1"}
    return subprocess.run(["composer", *args], cwd=cwd, env=env, capture_output=True, text=True, timeout=120)


def main():
    binary, imagegen = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    missing = [tool for tool in ("php", "composer") if not shutil.which(tool)]
    if missing:
        print("skipped: " + ", ".join(missing) + " missing; run scripts/setup.sh")
        return SKIPPED
    if not os.environ.get("TESSALY_TEST_MONGO"):
        print("skipped: TESSALY_TEST_MONGO is not set")
        return SKIPPED
    tally = Tally()
    check = tally.check

    with tempfile.TemporaryDirectory() as tmp:
        home = os.path.join(tmp, "composer-home")
        valid = composer(["validate", "--strict", os.path.join(PACKAGE, "composer.json")], tmp, home)
        check("composer.json validates strictly", valid.returncode == 0, (valid.stdout + valid.stderr).strip())

        project = os.path.join(tmp, "site")
        os.makedirs(project)
        with open(os.path.join(project, "composer.json"), "w") as f:
            json.dump({
                "name": "a/site",
                "repositories": [{"type": "path", "url": PACKAGE, "options": {"symlink": False}},
                                 {"packagist.org": False}],
                "require": {"tessaly/verify": "@dev"},
            }, f)
        installed = composer(["install", "--no-progress"], project, home)
        check("a project requires it from the tree", installed.returncode == 0,
              installed.stderr.strip().splitlines()[-1:] if installed.returncode == 0 else installed.stderr[-500:])
        if installed.returncode != 0:
            return 1
        with open(os.path.join(project, "site.php"), "w") as f:
            f.write(SITE)

        service = Service(binary, imagegen, tmp, "composer", {**example_settings(), "siteSecret": SECRET})
        try:
            once = service.passed_captcha()
            # (case, secret, identifier, printed verdict and the start of its reason)
            cases = [
                ("a captcha answered right passes", SECRET, once, "true\tpassed"),
                ("its second verification fails", SECRET, once, "false\tnot passed"),
                ("a wrong secret is refused", "guess", service.passed_captcha(), "false\tthe service refused the secret (403)"),
            ]
            lines = "".join(f"{service.url} {secret} {captcha_id}\n" for _, secret, captcha_id, _ in cases)
            site = subprocess.run(["php", "site.php"], cwd=project, input=lines, capture_output=True, text=True,
                                  timeout=60)
            out = site.stdout.splitlines()
            check("the autoloader gives the class and the function", out[:1] == ["loaded"], out[:1] or site.stderr[-500:])
            for (name, _, _, want), got in zip(cases, out[1:] + [""] * len(cases)):
                check(name, got.startswith(want), got)
        finally:
            service.stop()
    return tally.status()


if __name__ == "__main__":
    sys.exit(main())
