"""Recognising served pictures by what a bot computes from them.

Perceptual hashes (pHash, dHash, wHash of the imagehash package, each also
tried on the mirrored serve) and an RGB colour histogram, each matched to
its nearest neighbour in a catalogue of known pictures.
"""
import imagehash
import numpy
from PIL import Image, ImageOps

HASHES = {"phash": imagehash.phash, "dhash": imagehash.dhash, "whash": imagehash.whash}
HISTOGRAM_BINS = 8


def load(path):
    """The picture at `path` as RGB, transparent parts black as the service sends them."""
    img = Image.open(path)
    img.load()
    if img.mode in ("RGBA", "LA", "P"):
        img = img.convert("RGBA")
        black = Image.new("RGBA", img.size, (0, 0, 0, 255))
        img = Image.alpha_composite(black, img)
    return img.convert("RGB")


def histogram(img):
    """The normalised RGB histogram, HISTOGRAM_BINS per channel."""
    a = numpy.asarray(img, dtype=numpy.uint32) * HISTOGRAM_BINS // 256
    idx = (a[..., 0] * HISTOGRAM_BINS + a[..., 1]) * HISTOGRAM_BINS + a[..., 2]
    h = numpy.bincount(idx.ravel(), minlength=HISTOGRAM_BINS ** 3).astype(float)
    return h / h.sum()


class Features:
    def __init__(self, img, methods=None):
        """The hashes of `img` named in `methods` (all of them when None)."""
        chosen = {n: f for n, f in HASHES.items() if methods is None or n in methods}
        self.hashes = {name: f(img) for name, f in chosen.items()}
        mirrored = ImageOps.mirror(img)
        self.mirrored = {name: f(mirrored) for name, f in chosen.items()}
        self.histogram = histogram(img) if methods is None or "histogram" in methods else None

    def distance(self, method, known):
        """How far this picture is from `known` by `method`; smaller is closer."""
        if method == "histogram":
            return 1.0 - numpy.minimum(self.histogram, known.histogram).sum()
        return min(self.hashes[method] - known.hashes[method],
                   self.mirrored[method] - known.hashes[method])


METHODS = list(HASHES) + ["histogram"]


def nearest(features, catalogue, method):
    """The keys of `catalogue` (key -> Features) nearest to `features` by `method`."""
    dist = {k: features.distance(method, f) for k, f in catalogue.items()}
    best = min(dist.values())
    return [k for k, d in dist.items() if d == best], best


def identification_rates(serves, catalogue):
    """Per method, the share of `serves` ((true key, Features)) whose nearest
    catalogue entry is their own picture, a tie counting by its share."""
    rates = {}
    for method in METHODS:
        score = 0.0
        for truth, f in serves:
            keys, _ = nearest(f, catalogue, method)
            if truth in keys:
                score += 1.0 / len(keys)
        rates[method] = score / len(serves)
    return rates
