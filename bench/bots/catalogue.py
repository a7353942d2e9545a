#!/usr/bin/env python3
"""Writes an image folder of real photos for the model bots, from what a
Debian package ships: the photos of the educational suite GCompris
(gcompris-qt-data; CC-BY-SA, CC0 or public domain, credited in the README
files beside them inside the package).

    bench/bots/catalogue.py OUT_DIR [--cache DIR]

OUT_DIR/leopard/ gets the photos of animals (mammals wild and tame, birds,
reptiles, insects, a crab: 57 pictures, two of them big cats), the
question's category;
OUT_DIR/monument/, tool/, energy/ and thing/ get the photos of monuments,
hand tools, power plants and household things (112 pictures). Every
picture is written as a JPEG under a name of its own (p001.jpg, ...) that
tells nothing of its category; OUT_DIR/labels.tsv (beside the category
folders, not a picture, so the service skips it) keeps each file's source
for the reader.

The package is fetched with `apt-get download` into the cache folder
(default ~/.cache/tessaly-bots) once and unpacked with dpkg-deb; its
pictures sit in Qt resource files, read here by their documented layout.
Needs Pillow (the bots' venv has it) for the WebP files.
"""
import io
import os
import struct
import subprocess
import sys
import tempfile
import zlib

from PIL import Image

PACKAGE = "gcompris-qt-data"
RCC = "usr/share/gcompris-qt/rcc"
# (resource file, folder inside it, category written); folders not named
# here are left out (drawings, maps, sounds).
SOURCES = (
    ("erase.rcc", "erase/resource/", "leopard"),
    ("explore_world_animals.rcc", "explore_world_animals/resource/animals/", "leopard"),
    ("explore_farm_animals.rcc", "explore_farm_animals/resource/animals/", "leopard"),
    ("categorization.rcc", "categorization/resource/images/monuments/", "monument"),
    ("categorization.rcc", "categorization/resource/images/tools/", "tool"),
    ("categorization.rcc", "categorization/resource/images/renewable/", "energy"),
    ("categorization.rcc", "categorization/resource/images/others/", "thing"),
)
PICTURE_SUFFIXES = (".webp", ".jpg", ".jpeg", ".png")
MIN_SIDE = 100  # smaller files are icons, not photos


def rcc_files(path):
    """(name, bytes) of every file in the Qt resource file at `path`: a
    header (magic, version, offsets of the tree, the data and the names),
    a tree of fixed-size nodes, names as UTF-16 and data blocks each led by
    its length (zlib-compressed ones also by their unpacked length)."""
    with open(path, "rb") as f:
        d = f.read()
    magic, version, tree, data, names = struct.unpack(">4sIIII", d[:20])
    if magic != b"qres":
        raise ValueError(path + " is not a Qt resource file")
    node = 14 if version < 2 else 22
    out = []

    def name(offset):
        (n,) = struct.unpack(">H", d[names + offset:names + offset + 2])
        return d[names + offset + 6:names + offset + 6 + 2 * n].decode("utf-16-be")

    def walk(index, prefix):
        e = d[tree + index * node:tree + (index + 1) * node]
        name_offset, flags = struct.unpack(">IH", e[:6])
        here = name(name_offset)
        if flags & 2:  # a folder: its children follow one another
            count, first = struct.unpack(">II", e[6:14])
            for child in range(first, first + count):
                walk(child, prefix + here + "/")
            return
        (offset,) = struct.unpack(">I", e[10:14])
        (n,) = struct.unpack(">I", d[data + offset:data + offset + 4])
        blob = d[data + offset + 4:data + offset + 4 + n]
        if flags & 1:
            blob = zlib.decompress(blob[4:])
        out.append((prefix + here, blob))

    walk(0, "")
    return out


def unpacked_package(cache):
    """The folder the package is unpacked in, fetched and unpacked once."""
    root = os.path.join(cache, PACKAGE)
    if os.path.isdir(os.path.join(root, RCC)):
        return root
    os.makedirs(cache, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=cache) as tmp:
        subprocess.run(["apt-get", "download", PACKAGE], cwd=tmp, check=True,
                       stdout=subprocess.DEVNULL)
        debs = [f for f in os.listdir(tmp) if f.endswith(".deb")]
        if len(debs) != 1:
            raise RuntimeError("apt-get download gave no single package")
        unpack = os.path.join(tmp, "unpacked")
        subprocess.run(["dpkg-deb", "-x", os.path.join(tmp, debs[0]), unpack], check=True)
        os.rename(unpack, root)
    return root


def main():
    args = sys.argv[1:]
    cache = os.path.join(os.path.expanduser("~"), ".cache", "tessaly-bots")
    if "--cache" in args:
        i = args.index("--cache")
        cache = args[i + 1]
        del args[i:i + 2]
    if len(args) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    out = args[0]
    root = unpacked_package(cache)
    seen = set()
    labels = []
    counts = {}
    for rcc, folder, category in SOURCES:
        for name, blob in sorted(rcc_files(os.path.join(root, RCC, rcc))):
            rel = name.split("/activities/", 1)[-1]
            if not rel.startswith(folder) or "/" in rel[len(folder):]:
                continue
            if not rel.lower().endswith(PICTURE_SUFFIXES):
                continue
            picture = Image.open(io.BytesIO(blob))
            if min(picture.size) < MIN_SIDE:
                continue
            digest = zlib.crc32(picture.tobytes())
            if digest in seen:
                continue
            seen.add(digest)
            if picture.mode in ("RGBA", "LA", "P"):
                rgba = picture.convert("RGBA")
                picture = Image.new("RGB", rgba.size, (255, 255, 255))
                picture.paste(rgba, mask=rgba.split()[3])
            picture = picture.convert("RGB")
            file = "p%03d.jpg" % (len(labels) + 1)
            os.makedirs(os.path.join(out, category), exist_ok=True)
            picture.save(os.path.join(out, category, file), quality=90)
            labels.append((category, file, PACKAGE + ":" + rel))
            counts[category] = counts.get(category, 0) + 1
    with open(os.path.join(out, "labels.tsv"), "w") as f:
        for row in labels:
            f.write("\t".join(row) + "\n")
    print("catalogue: " + ", ".join("%s %d" % kv for kv in sorted(counts.items())) +
          " (%d pictures) in %s" % (len(labels), out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
