#!/usr/bin/env python3
"""Strongly perturbed pictures against the bots that recognise pictures.

Usage: identification_test.py TESSALY_BINARY TESSALY_IMAGEGEN TESSALY_PERTURB
[LEARNING_CAPTCHAS MEASURED_CAPTCHAS], with TESSALY_TEST_MONGO set for the
bot part.

1. Identification: ten strong serves of each picture of the demo folder
   (made by tessaly-perturb, the service's own perturbation and encoder)
   are matched to their nearest neighbour among the unperturbed pictures by
   pHash, dHash, wHash (each also tried mirrored) and an RGB histogram. At
   most MAX_IDENTIFIED of the serves may be identified by the best of them.
2. A learning bot against the service in the recommended configuration on
   loopback: it answers each captcha once, guessing at random where it
   knows nothing, keeps the labels of the pictures of every captcha it
   passes, and answers later pictures by the label of the nearest kept one
   by pHash (mirror tried too). With six pictures drawn as specified, it
   must learn against the faint perturbation (a check that the bot works)
   and pass at most MAX_BOT_PASSES against the strong one; against the
   README's recommended settings (strong, nine balanced pictures, a minimum
   answer time) at most MAX_BOT_PASSES_RECOMMENDED.

Exits 0 on success, 1 on a failed check, 77 (skipped) when the imagehash
package is not installed (scripts/setup.sh installs it in .venv).
"""
import glob
import json
import os
import random
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from free_port import free_port  # noqa: E402

SKIPPED = 77
HERE = os.path.dirname(os.path.abspath(__file__))
VENV_PYTHON = os.path.join(HERE, "..", "..", ".venv", "bin", "python3")

try:
    import identify
except ImportError:
    # Once, into the interpreter that has the package.
    python = os.environ.get("TESSALY_TEST_PYTHON", VENV_PYTHON)
    if os.path.exists(python) and not os.environ.get("TESSALY_TEST_REEXEC"):
        os.environ["TESSALY_TEST_REEXEC"] = "1"
        os.execv(python, [python] + sys.argv)
    print("identification_test: the imagehash package is not installed; skipped")
    sys.exit(SKIPPED)

SERVES_PER_PICTURE = 10
MAX_IDENTIFIED = 0.25
# The blind rate of six pictures of four equally likely categories is
# (3/4)^6 = 17.8%; the bot may do a little better by chance, not by looking.
MAX_BOT_PASSES = 0.30
# Against the faint perturbation the bot only has to show that it learns:
# how fast it does varies with the draws (75% to 100% of its later captchas
# passed in runs so far, 13 in 100 faint serves being beyond its match).
MIN_BOT_PASSES_FAINT = 0.50
# Nine balanced pictures: a blind answer passes 1 in 512; three passes in
# sixty would already be far beyond it.
MAX_BOT_PASSES_RECOMMENDED = 0.05
MATCH_BITS = 12  # pHash distance within which a kept picture counts as the same
QUESTION = "leopard"




def http(method, url, body=None, timeout=10):
    req = urllib.request.Request(url, data=body, method=method)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()
    except (urllib.error.URLError, ConnectionError, socket.timeout):
        return 0, b""


def identification(perturb, images, tmp):
    pictures = sorted(glob.glob(os.path.join(images, "*", "*")))
    serves_dir = os.path.join(tmp, "serves")
    os.makedirs(serves_dir)
    subprocess.run([perturb, "--serves", str(SERVES_PER_PICTURE), serves_dir] + pictures,
                   check=True)
    catalogue = {i: identify.Features(identify.load(p)) for i, p in enumerate(pictures)}
    serves = []
    for path in sorted(glob.glob(os.path.join(serves_dir, "*.jpg"))):
        truth = int(os.path.basename(path).split("-")[0])
        serves.append((truth, identify.Features(identify.load(path))))
    rates = identify.identification_rates(serves, catalogue)
    print("identification of %d strong serves among %d pictures (chance %.1f%%):" %
          (len(serves), len(pictures), 100.0 / len(pictures)))
    for method, rate in rates.items():
        print("  %-9s %5.1f%%" % (method, 100 * rate))
    best = max(rates.values())
    if best > MAX_IDENTIFIED:
        print("FAIL: the best method identified %.1f%% of the serves, more than %.0f%%" %
              (100 * best, 100 * MAX_IDENTIFIED))
        return False
    return True


class Service:
    def __init__(self, binary, images, mongo, tmp, settings):
        self.port = free_port()
        self.dir = tempfile.mkdtemp(dir=tmp)
        os.symlink(images, os.path.join(self.dir, "images"))
        with open(os.path.join(self.dir, "mongodbConfig.json"), "w") as f:
            json.dump({"ip": mongo, "database": "perturb_bot_%d_%d" % (os.getpid(), self.port)}, f)
        config = {"serverPort": str(self.port), "imgsFolder": "images"}
        config.update(settings)
        with open(os.path.join(self.dir, "serverConfig.json"), "w") as f:
            json.dump(config, f)
        self.out = open(os.path.join(self.dir, "stdout.txt"), "w")
        self.proc = subprocess.Popen([binary], cwd=self.dir, stdout=self.out,
                                     stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while http("GET", self.url("/captcha"))[0] != 200:
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("the service did not start; see " + self.dir)
            time.sleep(0.1)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.out.close()


def learning_bot(service, learning, measured, seed, batch=1, wait=0.0):
    """The bot's pass rate over the `measured` captchas after `learning` ones.

    It takes `batch` captchas at a time and answers them once `wait`
    seconds have passed since it took the last of them."""
    rng = random.Random(seed)
    kept = []  # (Features, 1 when it shows the question's category)
    passes = 0
    n = 0
    while n < learning + measured:
        taken = []
        for _ in range(min(batch, learning + measured - n)):
            status, body = http("GET", service.url("/captcha"))
            assert status == 200, "GET /captcha answered %d" % status
            captcha = json.loads(body)
            seen = []
            for name in captcha["imgs"]:
                status, data = http("GET", service.url("/image/" + name))
                assert status == 200, "GET /image answered %d" % status
                path = os.path.join(service.dir, "serve.jpg")
                with open(path, "wb") as f:
                    f.write(data)
                seen.append(identify.Features(identify.load(path), ["phash"]))
            guess = []
            for f in seen:
                best = min(kept, key=lambda k: f.distance("phash", k[0]), default=None)
                if best is not None and f.distance("phash", best[0]) <= MATCH_BITS:
                    guess.append(best[1])
                else:
                    guess.append(1 if rng.random() < 0.25 else 0)
            taken.append((captcha["id"], seen, guess))
        last = time.monotonic()
        time.sleep(max(0.0, last + wait - time.monotonic()))
        for captcha_id, seen, guess in taken:
            answer = json.dumps({"captchaid": captcha_id, "selection": guess}).encode()
            status, verdict = http("POST", service.url("/answer"), answer)
            assert status == 200, "POST /answer answered %d" % status
            if verdict.strip() == b"true":
                kept.extend(zip(seen, guess))
                if n >= learning:
                    passes += 1
            n += 1
    return passes / measured


def main():
    if len(sys.argv) not in (4, 6):
        print(__doc__)
        return 2
    binary, imagegen, perturb = (os.path.abspath(a) for a in sys.argv[1:4])
    learning, measured = (int(a) for a in sys.argv[4:6]) if len(sys.argv) == 6 else (80, 60)
    ok = True
    with tempfile.TemporaryDirectory() as tmp:
        images = os.path.join(tmp, "images")
        subprocess.run([imagegen, images, "--demo"], check=True, stdout=subprocess.DEVNULL)
        ok = identification(perturb, images, tmp)

        mongo = os.environ.get("TESSALY_TEST_MONGO")
        if not mongo:
            print("TESSALY_TEST_MONGO is not set: the bot part is skipped")
            return 0 if ok else 1
        # The faint change against the strong one, in settings where a bot
        # can learn at all: six pictures drawn uniformly, as the default draws are.
        hardened = {"answerOnce": "true", "captchaLifetime": "10m", "siteSecret": "s3cret",
                    "uuidSource": "internal"}
        # The recommended settings of the README: nine balanced pictures, so
        # a blind answer passes 1 in 512 and the bot seldom passes to learn.
        recommended = dict(hardened, perturbPictures="strong", balancedDraw="true",
                           picturesPerCaptcha="9", minAnswerTime="1s", datasetReload="5m")
        runs = (("perturbPictures true", dict(hardened, perturbPictures="true"), 1, 0.0,
                 lambda r: r >= MIN_BOT_PASSES_FAINT),
                ("perturbPictures strong", dict(hardened, perturbPictures="strong"), 1, 0.0,
                 lambda r: r <= MAX_BOT_PASSES),
                # Answers only count 2 s after their captcha: taken 20 at a time.
                ("recommended settings", recommended, 20, 2.2,
                 lambda r: r <= MAX_BOT_PASSES_RECOMMENDED))
        for name, settings, batch, wait, check in runs:
            service = Service(binary, images, mongo, tmp, settings)
            try:
                started = time.monotonic()
                rate = learning_bot(service, learning, measured, 7, batch, wait)
                print("learning bot, %s: %.1f%% of captchas %d-%d passed (%.0f s)" %
                      (name, 100 * rate, learning + 1, learning + measured,
                       time.monotonic() - started))
                if not check(rate):
                    print("FAIL: the pass rate is out of its bound")
                    ok = False
            finally:
                service.stop()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
