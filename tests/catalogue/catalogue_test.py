#!/usr/bin/env python3
"""tessaly-catalogue against a small folder this test makes, and the service reading its audit.

Usage: catalogue_test.py TESSALY_BINARY TESSALY_IMAGEGEN TESSALY_PERTURB, with
TESSALY_TEST_MONGO set for the service part.

1. import, on real photos that tools/catalogue/setup.sh takes from two
   Debian packages and on generated leopards: large photos are scaled and
   lose their EXIF; a WebP, a BMP, a TIFF, an upper-case .JPG, a JPEG with
   EXIF and a GPS position and a PNG with text chunks come out as JPEG or
   PNG without metadata (every file written is read back: no EXIF, no GPS,
   no text); a copy, a re-encoded smaller copy and a file that is no
   picture are dropped or skipped; one line per file says which and why.
2. audit, under examples/serverConfig.json: JSON and HTML with the fields
   the service and an operator read, the generated leopards (alike)
   trivial, a flower put among the leopards probably in the wrong folder,
   the pass rates in line with the per-picture accuracies, a thumbnail per
   picture; and once more on the service's own strong serves.
3. The service, under the example configuration with an admin port,
   exports the audit's pass rates.

Runs with the smallest models (timm/resnet18.a1_in1k, facebook/dinov2-small)
in the tool's environment (.venv-catalogue, or TESSALY_CATALOGUE_PYTHON).
Exits 0 on success, 1 on a failed check, 77 (skipped) when the photos, the
environment or the models are missing.
"""
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from free_port import free_port  # noqa: E402

SKIPPED = 77
TOOL = os.path.join(ROOT, "tools", "catalogue", "tessaly-catalogue")
PYTHON = os.environ.get("TESSALY_CATALOGUE_PYTHON",
                        os.path.join(ROOT, ".venv-catalogue", "bin", "python"))
PHOTOS = os.environ.get("TESSALY_CATALOGUE_PHOTOS",
                        os.path.join(ROOT, ".deps", "catalogue-photos"))
MODELS = ["--threads", "2"]
failures = []


def check(ok, what):
    print(("ok: " if ok else "FAIL: ") + what)
    if not ok:
        failures.append(what)


def tool(*args):
    env = dict(os.environ, TESSALY_CATALOGUE_PYTHON=PYTHON)
    run = subprocess.run([TOOL] + list(args), env=env, capture_output=True, text=True)
    return run.returncode, run.stdout, run.stderr


def environment_ready():
    if not os.path.exists(os.path.join(PHOTOS, ".complete")):
        print("catalogue_test: no photos at %s (tools/catalogue/setup.sh); skipped" % PHOTOS)
        return False
    if not os.path.exists(PYTHON):
        print("catalogue_test: no environment at %s (tools/catalogue/setup.sh); skipped" % PYTHON)
        return False
    probe = ("import imagehash, timm, torch, transformers\n"
             "timm.create_model('hf-hub:timm/resnet18.a1_in1k', pretrained=True)\n"
             "transformers.AutoModel.from_pretrained('facebook/dinov2-small')\n")
    run = subprocess.run([PYTHON, "-c", probe], capture_output=True, text=True)
    if run.returncode != 0:
        print("catalogue_test: packages or models missing; skipped\n" + run.stderr[-600:])
        return False
    return True


# Imported as they come: large photos from a desktop's backgrounds, five
# of them with their camera's EXIF.
NATURE = ["Aqua", "Dune", "Garden", "LadyBird", "RainDrops", "Storm", "Wood", "YellowFlower"]


def photo(name):
    return os.path.join(PHOTOS, name)


def make_sources(src):
    """The third import's files: {file name: the line the import must write}."""
    from PIL import Image, PngImagePlugin
    os.makedirs(src)
    expect = {}
    # Served as they are.
    for name in ("coffee.png", "motorcycle_left.png"):
        shutil.copy(photo(name), os.path.join(src, name))
        expect[name] = r"kept: .*%s -> things/%s-\w+\.png$" % (re.escape(name),
                                                                 re.escape(name[:-4]))
    shutil.copy(photo("rocket.jpg"), os.path.join(src, "rocket.jpg"))
    expect["rocket.jpg"] = (r"converted: .*rocket\.jpg -> things/rocket-\w+\.jpg \(removed a "
                            r"comment, a colour profile\)$")
    # Formats the service does not serve.
    Image.open(photo("chelsea.png")).convert("RGB").save(os.path.join(src, "chelsea.webp"),
                                                         "WEBP", quality=90)
    expect["chelsea.webp"] = r"converted: .*chelsea\.webp -> things/chelsea-\w+\.jpg \(WebP to JPEG\)$"
    Image.open(photo("Blinds.jpg")).convert("RGB").save(os.path.join(src, "blinds.bmp"))
    expect["blinds.bmp"] = (r"converted: .*blinds\.bmp -> things/blinds-\w+\.jpg \(BMP to "
                            r"JPEG; scaled from 1920x1200 to 1024x640\)$")
    Image.open(photo("TwoWings.jpg")).convert("RGB").resize((800, 500)).save(
        os.path.join(src, "wings.tiff"))
    expect["wings.tiff"] = r"converted: .*wings\.tiff -> things/wings-\w+\.jpg \(TIFF to JPEG\)$"
    Image.open(photo("astronaut.png")).convert("RGB").save(os.path.join(src, "ASTRONAUT.JPG"),
                                                           "JPEG", quality=92)
    expect["ASTRONAUT.JPG"] = (r"converted: .*ASTRONAUT\.JPG -> things/ASTRONAUT-\w+\.jpg "
                               r"\(renamed from \.JPG\)$")
    # A camera's photo: maker, model and where it was taken.
    exif = Image.Exif()
    exif[0x010F] = "Camera Maker"
    exif[0x0110] = "Model 7"
    gps = exif.get_ifd(0x8825)
    gps[1] = "N"
    gps[2] = (52.0, 31.0, 12.5)
    gps[3] = "E"
    gps[4] = (13.0, 24.0, 3.25)
    Image.open(photo("GreenMeadow.jpg")).convert("RGB").save(
        os.path.join(src, "meadow.jpg"), "JPEG", quality=92, exif=exif.tobytes())
    expect["meadow.jpg"] = (r"converted: .*meadow\.jpg -> things/meadow-\w+\.jpg \(scaled from "
                            r"1280x1024 to 1024x819; removed EXIF \(with a GPS position\)\)$")
    info = PngImagePlugin.PngInfo()
    info.add_text("Author", "someone@example.org")
    Image.open(photo("camera.png")).save(os.path.join(src, "camera.png"), "PNG", pnginfo=info)
    expect["camera.png"] = (r"converted: .*camera\.png -> things/camera-\w+\.png "
                            r"\(removed text chunks\)$")
    # What the folder already holds, or nearly; and what is no picture.
    shutil.copy(photo("coffee.png"), os.path.join(src, "copy-of-coffee.png"))
    expect["copy-of-coffee.png"] = r"dropped: .*copy-of-coffee\.png \(exact duplicate of things/coffee-"
    Image.open(photo("motorcycle_left.png")).convert("RGB").resize((600, 405)).save(
        os.path.join(src, "small-motorcycle.jpg"), "JPEG", quality=70)
    expect["small-motorcycle.jpg"] = (r"dropped: .*small-motorcycle\.jpg \(near duplicate of "
                                      r"things/motorcycle_left-\w+\.png: (pHash|embedding)")
    with open(os.path.join(src, "notes.jpg"), "w") as f:
        f.write("not a picture\n")
    expect["notes.jpg"] = r"skipped: .*notes\.jpg \(not a picture"
    return expect


def lines_about(out, name):
    return [line for line in out.splitlines() if re.search(r"[ /]%s( |$)" % re.escape(name), line)]


def check_import(demo, tmp, images):
    # Generated pictures, by hash alone (no model): four leopards kept.
    code, out, err = tool("import", os.path.join(demo, "leopard"), "--category", "leopard",
                          "--into", images, "--no-embedder")
    check(code == 0 and out.splitlines()[-1] == "import: 4 kept, 0 converted, 0 dropped, "
          "0 skipped", "the demo's four leopards are kept as they are: %r %s" % (out, err[-300:]))
    # Large photos: scaled, their EXIF removed.
    nature = os.path.join(tmp, "nature")
    os.makedirs(nature)
    for name in NATURE:
        shutil.copy(photo(name + ".jpg"), nature)
    code, out, err = tool("import", nature, "--category", "nature", "--into", images, *MODELS)
    print(out)
    check(code == 0 and out.splitlines()[-1] == "import: 0 kept, 8 converted, 0 dropped, "
          "0 skipped", "the eight photos are converted (%s)" % err[-300:])
    for name in NATURE:
        said = lines_about(out, name + ".jpg")
        check(len(said) == 1 and re.match(r"converted: .* -> nature/%s-\w+\.jpg \(scaled from "
                                          r"\d+x\d+ to 1024x\d+" % name, said[0]) is not None,
              "%s: scaled, one line: %r" % (name, said))
    with_exif = [n for n in NATURE if "removed EXIF" in " ".join(lines_about(out, n + ".jpg"))]
    check(len(with_exif) >= 3, "the photos with EXIF say it was removed: %s" % with_exif)
    src = os.path.join(tmp, "src")
    expect = make_sources(src)
    code, out, err = tool("import", src, "--category", "things", "--into", images, *MODELS)
    print(out)
    check(code == 0, "import of the test's files exits 0 (%s)" % err[-300:])
    for name, pattern in sorted(expect.items()):
        said = lines_about(out, name)
        check(len(said) == 1 and re.match(pattern, said[0]) is not None,
              "%s: one line matching %r, got %r" % (name, pattern, said))
    check(out.splitlines()[-1] == "import: 2 kept, 7 converted, 2 dropped, 1 skipped",
          "the summary counts each decision: %r" % out.splitlines()[-1])
    # What was written: only pictures the service serves, without metadata.
    from PIL import Image
    written = sorted(glob.glob(os.path.join(images, "*", "*")))
    check(len(written) == 21 and all(re.search(r"\.(jpg|png)$", p) for p in written),
          "21 .jpg/.png files: %s" % written)
    for path in written:
        with open(path, "rb") as f:
            data = f.read()
        with Image.open(path) as im:
            clean = (len(im.getexif()) == 0 and not im.info.get("exif") and
                     not getattr(im, "text", None) and max(im.size) <= 1024)
        check(clean and b"Exif\0\0" not in data and b"Camera Maker" not in data and
              b"someone@example.org" not in data,
              "%s holds no EXIF, GPS or text and is at most 1024 a side" % os.path.relpath(
                  path, images))
    code, again, _ = tool("import", src, nature, "--category", "things", "--into", images,
                          "--dry-run", *MODELS)
    check(code == 0 and again.splitlines()[-1] == "import: 0 kept, 0 converted, 19 dropped, "
          "1 skipped", "importing the same files again drops them all: %r" %
          again.splitlines()[-1:])
    code, _, err = tool("import", src, "--category", "../out", "--into", images, *MODELS)
    check(code == 2 and "not one folder name" in err, "a category that is a path is refused")
    # An operator's slip: a flower among the leopards.
    code, out, _ = tool("import", photo("FreshFlower.jpg"), "--category", "leopard", "--into",
                        images, *MODELS)
    check(code == 0 and out.splitlines()[-1].startswith("import: 0 kept, 1 converted"),
          "a flower goes into leopard: %r" % out)


def check_audit(images, tmp):
    config = os.path.join(ROOT, "examples", "serverConfig.json")
    started = time.monotonic()
    code, out, err = tool("audit", images, "--config", config, *MODELS)
    print(out + err[-2000:])
    print("audit took %.1f s" % (time.monotonic() - started))
    check(code == 0, "audit exits 0")
    path = os.path.join(images, ".tessaly-audit.json")
    with open(path) as f:
        report = json.load(f)
    pictures = report["pictures"]
    check(report["format"] == "tessaly catalogue audit 1", "the audit names its format")
    check(report["picturesPerCaptcha"] == 9 and report["balancedDraw"] is True,
          "the example configuration's nine balanced pictures are read")
    check(len(pictures) == 22, "every picture is audited: %d" % len(pictures))
    fields = all(set(p) >= {"path", "category", "zeroShot", "learning"} and
                 set(p["zeroShot"]) >= {"accuracy", "own", "question", "top"} and
                 set(p["learning"]) >= {"accuracy", "own", "vote", "share"} for p in pictures)
    check(fields, "each picture has the classifier's and the neighbours' figures")
    check(all(0 <= p[m]["accuracy"] <= 1 for p in pictures for m in ("zeroShot", "learning")),
          "accuracies are shares")
    leopards = {p["path"] for p in pictures if p["category"] == "leopard"}
    generated = {p for p in leopards if "FreshFlower" not in p}
    trivial = {t["path"] for t in report["trivial"]}
    check(generated <= trivial, "the four generated leopards, alike, are trivial for the "
          "neighbours: %s" % sorted(trivial))
    misplaced = {m["path"]: m for m in report["misplaced"]}
    flower = next(p for p in leopards if "FreshFlower" in p)
    check(flower in misplaced and misplaced[flower]["likely"] == "nature",
          "the flower among the leopards is probably in the wrong folder, of nature: %s" %
          report["misplaced"])
    # Nine balanced slots: half the question's mean accuracy, half the others'.
    for bot, key in (("zeroShot", "zeroShotPassRate"), ("learning", "learningPassRate")):
        own = [p[bot]["accuracy"] for p in pictures if p["category"] == "leopard"]
        rest = [p[bot]["accuracy"] for p in pictures if p["category"] != "leopard"]
        want = (0.5 * sum(own) / len(own) + 0.5 * sum(rest) / len(rest)) ** 9
        check(abs(report[key] - want) < 1e-9, "%s %.6g is the mean accuracies' product %.6g" %
              (key, report[key], want))
    check(abs(report["blindPassRate"] - 2 ** -9) < 1e-12, "a blind answer passes 1 in 512")
    with open(os.path.join(images, ".tessaly-audit.html")) as f:
        page = f.read()
    check(page.count('src="data:image/jpeg;base64,') >= 22 and "Catalogue audit" in page,
          "the HTML page shows a thumbnail of every picture, inline")
    return report


def check_served_audit(images, tmp, perturb):
    """The audit judged on strong serves (two a picture, to stay quick)."""
    path = os.path.join(tmp, "served.json")
    code, out, err = tool("audit", images, "--serves-from", perturb, "--views", "2", "--json",
                          path, "--html", os.path.join(tmp, "served.html"), *MODELS)
    print(out + err[-1000:])
    check(code == 0 and "22 pictures in 3 categories, 2 strong serves each" in out,
          "the audit on the service's strong serves runs")
    with open(path) as f:
        report = json.load(f)
    check(report["models"]["viewsAre"] == "strong serves" and report["models"]["views"] == 2 and
          0 <= report["learningPassRate"] <= 1, "and says it judged two serves a picture")


def http_get(url):
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, ""
    except (urllib.error.URLError, ConnectionError, OSError):
        return 0, ""


def check_service(binary, images, tmp, report):
    mongo = os.environ.get("TESSALY_TEST_MONGO")
    if not mongo:
        print("TESSALY_TEST_MONGO is not set: the service part is skipped")
        return
    work = os.path.join(tmp, "service")
    os.makedirs(work)
    os.symlink(images, os.path.join(work, "images"))
    port, admin = free_port(), free_port()
    with open(os.path.join(ROOT, "examples", "serverConfig.json")) as f:
        config = json.load(f)
    config.update(serverPort=str(port), adminPort=str(admin), imgsFolder="images")
    with open(os.path.join(work, "serverConfig.json"), "w") as f:
        json.dump(config, f)
    with open(os.path.join(work, "mongodbConfig.json"), "w") as f:
        json.dump({"ip": mongo, "database": "catalogue_%d_%d" % (os.getpid(), port)}, f)
    out = open(os.path.join(work, "stdout.txt"), "w")
    proc = subprocess.Popen([binary], cwd=work, stdout=out, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 60
        scrape = ""
        while "tessaly_build_info" not in scrape:
            if proc.poll() is not None or time.monotonic() > deadline:
                check(False, "the service starts; see " + work)
                return
            scrape = http_get("http://127.0.0.1:%d/metrics" % admin)[1]
            time.sleep(0.1)
        for bot, key in (("zero_shot", "zeroShotPassRate"), ("learning", "learningPassRate")):
            m = re.search(r'^tessaly_catalogue_audit_pass_rate\{bot="%s"\} (\S+)$' % bot,
                          scrape, re.M)
            check(m is not None and abs(float(m.group(1)) - report[key]) <= 1e-9 * max(
                1.0, report[key]), "the service exports %s = %s" % (bot, report[key]))
        status, _ = http_get("http://127.0.0.1:%d/readyz" % admin)
        check(status == 200, "the audit beside the categories leaves the service ready")
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        out.close()


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    binary, imagegen, perturb = (os.path.abspath(a) for a in sys.argv[1:4])
    if not environment_ready():
        return SKIPPED
    # The test's Python reads the pictures it made with the tool's Pillow.
    with tempfile.TemporaryDirectory() as tmp:
        demo = os.path.join(tmp, "demo")
        subprocess.run([imagegen, demo, "--demo"], check=True, stdout=subprocess.DEVNULL)
        images = os.path.join(tmp, "images")
        check_import(demo, tmp, images)
        report = check_audit(images, tmp)
        check_served_audit(images, tmp, perturb)
        check_service(binary, images, tmp, report)
    print("%d checks failed" % len(failures) if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    # PIL comes from the tool's environment: the test runs in it.
    if os.path.exists(PYTHON) and not os.environ.get("TESSALY_CATALOGUE_TEST_REEXEC"):
        os.environ["TESSALY_CATALOGUE_TEST_REEXEC"] = "1"
        os.execv(PYTHON, [PYTHON] + sys.argv)
    sys.exit(main())
