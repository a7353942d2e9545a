"""`import`: copies pictures into a category, converted to what the service serves, without
their metadata, scaled, and without the ones the folder already holds."""
import hashlib
import io
import os
import re
import tempfile

import imagehash
from PIL import Image, ImageCms, ImageOps, UnidentifiedImageError

from tessaly_catalogue import folder

READABLE = {"JPEG": "JPEG", "MPO": "JPEG", "PNG": "PNG", "WEBP": "WebP", "GIF": "GIF",
            "BMP": "BMP", "TIFF": "TIFF"}
# The extension that the service takes as the same format, per format.
SERVED_EXTENSIONS = {"JPEG": (".jpg", ".jpeg"), "PNG": (".png",)}
GPS_IFD = 0x8825
EXIF_IFD = 0x8769
ORIENTATION = 0x0112
# A TIFF's own tags are its layout; these say who, where and with what.
TIFF_IDENTIFYING_TAGS = {0x010E, 0x010F, 0x0110, 0x0131, 0x0132, 0x013B, 0x02BC, 0x8298,
                         EXIF_IFD, GPS_IFD}
# A decoded picture beyond this many pixels is refused (a decompression bomb).
MAX_PIXELS = 200_000_000
CHUNK = 64  # pictures of the folder decoded at once


class Known:
    """What the folder holds, to tell duplicates: content hashes, pixel hashes,
    perceptual hashes and embeddings, each with the picture's relative path."""

    def __init__(self):
        self.bytes = {}
        self.pixels = {}
        self.phashes = []  # (hash, path)
        self.vectors = []  # (unit vector, path)

    def add(self, path, data, image, phash, vector, source=None):
        self.bytes.setdefault(hashlib.sha256(data).hexdigest(), path)
        if source is not None:
            # The file it came from, which may differ from what was written.
            self.bytes.setdefault(hashlib.sha256(source).hexdigest(), path)
        self.pixels.setdefault(pixel_hash(image), path)
        self.phashes.append((phash, path))
        if vector is not None:
            self.vectors.append((vector, path))


def pixel_hash(image):
    rgb = image.convert("RGBA")
    return hashlib.sha256(repr(rgb.size).encode() + rgb.tobytes()).hexdigest()


def metadata_of(image):
    """The metadata a picture carries, as the report names it."""
    found = []
    exif = image.getexif()
    if image.format == "TIFF":
        tagged = any(tag in TIFF_IDENTIFYING_TAGS for tag in exif)
    else:
        tagged = bool(image.info.get("exif")) or len(exif) > 0
    if tagged:
        gps = GPS_IFD in exif and len(exif.get_ifd(GPS_IFD)) > 0
        found.append("EXIF (with a GPS position)" if gps else "EXIF")
    if image.info.get("xmp") or image.info.get("XML:com.adobe.xmp"):
        found.append("XMP")
    if image.info.get("comment"):
        found.append("a comment")
    if getattr(image, "text", None):
        found.append("text chunks")
    if image.info.get("photoshop"):
        found.append("Photoshop data")
    if image.info.get("icc_profile"):
        found.append("a colour profile")
    return found


def has_alpha(image):
    return image.mode in ("RGBA", "LA", "PA") or (image.mode == "P" and
                                                  "transparency" in image.info)


def to_srgb(image, icc):
    """The picture in sRGB when it carries another profile (kept as it is when the
    profile cannot be read)."""
    try:
        source = ImageCms.ImageCmsProfile(io.BytesIO(icc))
        mode = "RGBA" if has_alpha(image) else "RGB"
        return ImageCms.profileToProfile(image.convert(mode), source,
                                         ImageCms.createProfile("sRGB"), outputMode=mode)
    except (ImageCms.PyCMSError, OSError, ValueError):
        return image


def safe_stem(path):
    stem = re.sub(r"[^A-Za-z0-9_-]+", "-", os.path.splitext(os.path.basename(path))[0])
    return stem.strip("-")[:48] or "picture"


def sources_of(paths):
    """Every file under the given paths, in order; dot-entries of folders are left out."""
    for path in paths:
        if os.path.isdir(path):
            for top, dirs, files in os.walk(path):
                dirs[:] = sorted(d for d in dirs if not d.startswith("."))
                for name in sorted(files):
                    if not name.startswith("."):
                        yield os.path.join(top, name)
        else:
            yield path


def encode(image, fmt, quality):
    buf = io.BytesIO()
    if fmt == "JPEG":
        image.convert("RGB").save(buf, "JPEG", quality=quality, optimize=True)
    else:
        image.save(buf, "PNG", optimize=True)
    return buf.getvalue()


class Importer:
    def __init__(self, into, category, max_side=1024, quality=90, near_bits=6,
                 embedder=None, near_cosine=0.95, dry_run=False, out=print):
        self.root = into
        self.category = category
        self.max_side = max_side
        self.quality = quality
        self.near_bits = near_bits
        self.embedder = embedder
        self.near_cosine = near_cosine
        self.dry_run = dry_run
        self.out = out
        self.known = Known()
        self.counts = {"kept": 0, "converted": 0, "dropped": 0, "skipped": 0}
        Image.MAX_IMAGE_PIXELS = MAX_PIXELS

    def learn_folder(self):
        """Hashes (and embeds) the pictures the folder already holds, in every category."""
        held = folder.pictures(self.root) if os.path.isdir(self.root) else []
        # A chunk at a time: a large folder's pictures are never all decoded at once.
        for at in range(0, len(held), CHUNK):
            images = []
            for _, rel, path in held[at:at + CHUNK]:
                try:
                    with open(path, "rb") as f:
                        data = f.read()
                    image = ImageOps.exif_transpose(Image.open(io.BytesIO(data)))
                    image.load()
                except (OSError, UnidentifiedImageError, Image.DecompressionBombError):
                    continue
                images.append((rel, data, image))
            vectors = self.embedder.embed([im for _, _, im in images]) if self.embedder else None
            for i, (rel, data, image) in enumerate(images):
                self.known.add(rel, data, image, imagehash.phash(image),
                               vectors[i] if vectors is not None else None)

    def decide(self, decision, source, dest=None, why=None):
        self.counts[decision] += 1
        line = "%s: %s" % (decision, source)
        if dest:
            line += " -> " + dest
        if why:
            line += " (" + why + ")"
        self.out(line)

    def run(self, paths):
        self.learn_folder()
        for source in sources_of(paths):
            self.one(source)
        self.out("import: %(kept)d kept, %(converted)d converted, %(dropped)d dropped, "
                 "%(skipped)d skipped" % self.counts)
        return self.counts

    def one(self, source):
        try:
            with open(source, "rb") as f:
                data = f.read()
            image = Image.open(io.BytesIO(data))
            fmt = image.format
            if fmt not in READABLE:
                raise UnidentifiedImageError(fmt)
            image.load()
        except (OSError, UnidentifiedImageError, Image.DecompressionBombError, ValueError):
            self.decide("skipped", source, why="not a picture: cannot be read as JPEG, PNG, "
                        "WebP, GIF, BMP or TIFF")
            return
        digest = hashlib.sha256(data).hexdigest()
        if digest in self.known.bytes:
            self.decide("dropped", source, why="exact duplicate of " + self.known.bytes[digest])
            return
        changes = []
        frames = getattr(image, "n_frames", 1)
        metadata = metadata_of(image)
        rotated = image.getexif().get(ORIENTATION, 1) not in (0, 1)
        icc = image.info.get("icc_profile")
        picture = ImageOps.exif_transpose(image)
        if rotated:
            changes.append("turned upright as its EXIF orientation says")
        if icc:
            picture = to_srgb(picture, icc)
        alpha = has_alpha(picture)
        target = "PNG" if alpha or fmt == "PNG" else "JPEG"
        if target == "PNG":
            picture = picture.convert("RGBA" if alpha else "RGB") \
                if picture.mode not in ("RGB", "RGBA", "L", "LA", "P") else picture
        else:
            picture = picture.convert("RGB") if picture.mode not in ("RGB", "L") else picture
        w, h = picture.size
        if max(w, h) > self.max_side:
            scale = self.max_side / max(w, h)
            size = (max(1, round(w * scale)), max(1, round(h * scale)))
            picture = picture.resize(size, Image.LANCZOS)
            changes.append("scaled from %dx%d to %dx%d" % (w, h, size[0], size[1]))
        extension = os.path.splitext(source)[1]
        # The file's own bytes serve when nothing but perhaps its name changes.
        untouched = (READABLE[fmt] == target and fmt in SERVED_EXTENSIONS and not metadata
                     and not changes and frames == 1
                     and image.mode in ("RGB", "L", "RGBA", "LA", "P"))
        as_is = untouched and extension in SERVED_EXTENSIONS[fmt]
        if READABLE[fmt] != target:
            changes.insert(0, "%s to %s" % (READABLE[fmt], target))
        elif extension not in SERVED_EXTENSIONS[target]:
            changes.insert(0, "renamed from %s" % (extension or "no extension"))
        if frames > 1:
            changes.append("first of %d frames" % frames)
        if metadata:
            changes.append("removed " + ", ".join(metadata))
        if image.mode not in ("RGB", "L", "RGBA", "LA", "P"):
            changes.append("%s colours to %s" % (image.mode, picture.mode))
        if untouched:
            output = data
        else:
            output = encode(picture, target, self.quality)
        pixels = pixel_hash(picture)
        if pixels in self.known.pixels:
            self.decide("dropped", source,
                        why="exact duplicate (the same pixels) of " + self.known.pixels[pixels])
            return
        phash = imagehash.phash(picture)
        nearest = min(((phash - h, p) for h, p in self.known.phashes), default=None)
        if nearest is not None and nearest[0] <= self.near_bits:
            self.decide("dropped", source, why="near duplicate of %s: pHash distance %d of 64" %
                        (nearest[1], nearest[0]))
            return
        vector = None
        if self.embedder is not None:
            vector = self.embedder.embed([picture])[0]
            best = max(((float(vector @ v), p) for v, p in self.known.vectors), default=None)
            if best is not None and best[0] > self.near_cosine:
                self.decide("dropped", source, why="near duplicate of %s: embedding cosine "
                            "%.3f" % (best[1], best[0]))
                return
        name = "%s-%s%s" % (safe_stem(source), hashlib.sha256(output).hexdigest()[:10],
                            ".png" if target == "PNG" else ".jpg")
        rel = self.category + "/" + name
        if not self.dry_run:
            self.write(name, output)
        self.known.add(rel, output, picture, phash, vector, source=data)
        self.decide("kept" if as_is else "converted", source, rel,
                    None if as_is else "; ".join(changes))

    def write(self, name, output):
        # Written under a dot-name the service skips, then renamed into place:
        # no reading of the folder sees half a picture.
        target = os.path.join(self.root, self.category)
        os.makedirs(target, exist_ok=True)
        fd, tmp = tempfile.mkstemp(prefix=".import-", dir=target)
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(output)
            os.chmod(tmp, 0o644)
            os.replace(tmp, os.path.join(target, name))
        except BaseException:
            if os.path.exists(tmp):
                os.unlink(tmp)
            raise
