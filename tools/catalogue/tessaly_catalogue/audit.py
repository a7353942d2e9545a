"""`audit`: how surely pretrained models place each picture in its category, which
pictures are trivial or probably misfiled, and what bots that use them pass."""
import json
import os
import time

import numpy as np

from tessaly_catalogue import folder, models, pass_rate

QUESTION = "leopard"
DEFAULT_PICTURES = 6
FORMAT = "tessaly catalogue audit 1"
CHUNK = 64  # pictures decoded at once


def config_value(config, key):
    """A member of serverConfig.json as the service finds it: by its exact key,
    else regardless of case; true, false and numbers read as their text."""
    value = config.get(key)
    if value is None:
        value = next((v for k, v in config.items() if k.lower() == key.lower()), None)
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    return value if isinstance(value, str) else None


def draw_settings(config_path):
    """(picturesPerCaptcha, balancedDraw) of the configuration, as the service reads them."""
    if not config_path:
        return DEFAULT_PICTURES, False
    with open(config_path) as f:
        config = json.load(f)
    if not isinstance(config, dict):
        return DEFAULT_PICTURES, False
    text = config_value(config, "picturesPerCaptcha") or ""
    pictures = int(text) if text.isdigit() and 6 <= int(text) <= 16 else DEFAULT_PICTURES
    return pictures, config_value(config, "balancedDraw") == "true"


def classes_for(category, descriptions, class_map):
    """The ImageNet classes that stand for a category: those the class map names
    (indices or descriptions), else those with a name that is, or ends in, the
    category's name ("tabby cat" for cat, "snow leopard" for leopard)."""
    if category in class_map:
        out = []
        for entry in class_map[category]:
            if isinstance(entry, int):
                out.append(entry)
            else:
                out.extend(i for i, d in enumerate(descriptions) if entry.lower() in d.lower())
        return sorted(set(out))
    name = category.lower().replace("_", " ").replace("-", " ")
    out = []
    for i, description in enumerate(descriptions):
        for synonym in description.lower().split(", "):
            if synonym == name or synonym.endswith(" " + name):
                out.append(i)
                break
    return out


def thumbnail(image, side=96):
    import base64
    import io
    small = image.copy()
    small.thumbnail((side, side))
    buf = io.BytesIO()
    small.save(buf, "JPEG", quality=70)
    return "data:image/jpeg;base64," + base64.b64encode(buf.getvalue()).decode()


def zero_shot(probabilities, category, question, category_classes):
    """One picture's views through the classifier: the share of views it answers
    right ("is this the question's category?": yes when the question's classes
    together outweigh every other class), the mass on its own category's classes,
    on the question's, and the other category that holds most mass."""
    q = category_classes[question]
    own = category_classes[category]
    right, own_mass, q_mass = [], [], []
    for p in probabilities:
        mass = float(p[q].sum()) if q else 0.0
        rest = np.delete(p, q) if q else p
        yes = bool(q) and mass > float(rest.max())
        right.append(yes == (category == question))
        q_mass.append(mass)
        own_mass.append(float(p[own].sum()) if own else None)
    masses = {c: float(probabilities[0][cls].sum()) for c, cls in category_classes.items()
              if cls and c != category}
    other = max(masses.items(), key=lambda kv: kv[1], default=(None, 0.0))
    return {
        "accuracy": sum(right) / len(right),
        "own": None if own_mass[0] is None else sum(own_mass) / len(own_mass),
        "question": sum(q_mass) / len(q_mass),
        "top": probabilities[0].argmax(),
        "otherCategory": other[0],
        "otherMass": other[1],
    }


# The temperature of the neighbours' weights, exp(cosine / T): the nearest
# count far more than the tenth, so that a category of few pictures is not
# outvoted by the many merely alike.
VOTE_TEMPERATURE = 0.07


def served_views(perturb, paths, count):
    """`count` strong serves of each picture, made by the service's own perturbation
    and encoder (tessaly-perturb), as a bot receives them."""
    import subprocess
    import tempfile
    with tempfile.TemporaryDirectory() as serves:
        subprocess.run([perturb, "--serves", str(count), serves] + paths, check=True,
                       stdout=subprocess.DEVNULL)
        return [[models.open_rgb(os.path.join(serves, "%d-%d.jpg" % (i, s)))
                 for s in range(count)] for i in range(len(paths))]


def neighbour_votes(base, vectors, index, labels, k):
    """The similarity-weighted votes of the k nearest other pictures for a view."""
    sims = base @ vectors
    sims[index] = -np.inf
    k = min(k, len(labels) - 1)
    nearest = np.argpartition(-sims, k - 1)[:k]
    top = sims[nearest]
    weights = np.exp((top - top.max()) / VOTE_TEMPERATURE)
    votes = {}
    for j, w in zip(nearest, weights):
        votes[labels[j]] = votes.get(labels[j], 0.0) + float(w)
    total = sum(votes.values())
    return {c: v / total for c, v in votes.items()}


def learning(base, embeddings, labels, question, k):
    """Per picture, a bot that knows the labels of every other picture (`base`:
    their embeddings) and answers by its nearest neighbours' vote: the share of
    views it answers right, the share of the vote for the picture's own folder,
    and the folder voted for most."""
    out = []
    for i, views in enumerate(embeddings):
        if len(labels) < 2:
            out.append({"accuracy": 0.5, "own": None, "vote": None, "share": 0.0})
            continue
        right = []
        first = None
        for v in views:
            votes = neighbour_votes(base, v, i, labels, k)
            first = first or votes
            yes = votes.get(question, 0.0) >= 0.5
            right.append(yes == (labels[i] == question))
        vote, share = max(first.items(), key=lambda kv: kv[1])
        out.append({"accuracy": sum(right) / len(right), "own": first.get(labels[i], 0.0),
                    "question": first.get(question, 0.0), "vote": vote, "share": share})
    return out


def run_audit(root, classifier, embedder, pictures_per_captcha, balanced, config_path=None,
              question=QUESTION, views=3, neighbours=10, trivial=0.9, misplaced=0.5,
              class_map=None, perturb=None, out=print):
    held = folder.pictures(root)
    if not held:
        raise ValueError("%s holds no picture the service would serve" % root)
    labels = [c for c, _, _ in held]
    categories = sorted(set(labels))
    category_classes = {c: classes_for(c, classifier.descriptions, class_map or {})
                        for c in set(categories) | {question}}
    out("audit: %d pictures in %d categories, %d %s each" %
        (len(held), len(categories), views, "strong serves" if perturb else "views"))
    # A chunk at a time, so that a large folder's decoded pictures are never
    # all held at once: of each picture only its classifier figures, its
    # views' embeddings and a thumbnail are kept.
    entries, zero_shots, embeddings, base, thumbnails = [], [], [], [], {}
    for at in range(0, len(held), CHUNK):
        chunk = []
        for category, rel, path in held[at:at + CHUNK]:
            try:
                chunk.append((category, rel, path, models.open_rgb(path)))
            except OSError as e:
                out("audit: %s cannot be read (%s); left out" % (rel, e))
        if not chunk:
            continue
        images = [im for _, _, _, im in chunk]
        if perturb:
            chunk_views = served_views(perturb, [path for _, _, path, _ in chunk], views)
        else:
            chunk_views = [models.views(im, views) for im in images]
        flat = [v for vs in chunk_views for v in vs]
        probabilities = np.array(classifier.probabilities(flat)).reshape(len(chunk), views, -1)
        embedded = np.array(embedder.embed(flat)).reshape(len(chunk), views, -1)
        # What the learning bot knows the other pictures by: the pictures themselves.
        originals = embedded[:, 0] if not perturb else np.array(embedder.embed(images))
        for i, (category, rel, _, image) in enumerate(chunk):
            entries.append((category, rel))
            zero_shots.append(zero_shot(probabilities[i], category, question, category_classes))
            embeddings.append(embedded[i])
            base.append(originals[i])
            thumbnails[rel] = thumbnail(image)
    labels = [c for c, _ in entries]
    categories = sorted(set(labels))
    learned = learning(np.stack(base), embeddings, labels, question, neighbours)
    records, trivial_list, misplaced_list = [], [], []
    for i, (category, rel) in enumerate(entries):
        z = zero_shots[i]
        n = learned[i]
        record = {
            "path": rel, "category": category,
            "zeroShot": {"accuracy": z["accuracy"], "own": z["own"], "question": z["question"],
                         "top": classifier.descriptions[z["top"]].split(", ")[0]},
            "learning": {"accuracy": n["accuracy"], "own": n["own"],
                         "question": n.get("question"), "vote": n["vote"],
                         "share": n["share"]},
        }
        records.append(record)
        if category == question and (z["question"] >= trivial or
                                     (n.get("question") or 0) >= trivial):
            trivial_list.append({"path": rel, "zeroShot": z["question"],
                                 "learning": n.get("question")})
        if n["vote"] is not None and n["vote"] != category and n["share"] >= misplaced:
            misplaced_list.append({"path": rel, "folder": category, "likely": n["vote"],
                                   "share": n["share"], "by": "neighbours"})
        elif z["otherCategory"] is not None and z["otherMass"] >= misplaced and \
                (z["own"] is None or z["own"] < z["otherMass"]):
            misplaced_list.append({"path": rel, "folder": category, "likely": z["otherCategory"],
                                   "share": z["otherMass"], "by": "classifier"})
    zs_acc = {c: [r["zeroShot"]["accuracy"] for r in records if r["category"] == c]
              for c in categories}
    ln_acc = {c: [r["learning"]["accuracy"] for r in records if r["category"] == c]
              for c in categories}
    report = {
        "format": FORMAT,
        "auditedAt": int(time.time()),
        "folder": os.path.abspath(root),
        "question": question,
        "picturesPerCaptcha": pictures_per_captcha,
        "balancedDraw": balanced,
        "configuration": os.path.abspath(config_path) if config_path else None,
        "zeroShotPassRate": pass_rate.pass_rate(zs_acc, categories, question, balanced,
                                                pictures_per_captcha),
        "learningPassRate": pass_rate.pass_rate(ln_acc, categories, question, balanced,
                                                pictures_per_captcha),
        "blindPassRate": pass_rate.blind_pass_rate(categories, question, balanced,
                                                   pictures_per_captcha),
        "models": {"classifier": classifier.name, "embedder": embedder.name, "views": views,
                   "viewsAre": "strong serves" if perturb else "fixed views",
                   "neighbours": neighbours},
        "categories": [{
            "name": c, "pictures": len(zs_acc[c]),
            "zeroShotClasses": [classifier.descriptions[i].split(", ")[0]
                                for i in category_classes[c]],
            "zeroShotAccuracy": sum(zs_acc[c]) / len(zs_acc[c]),
            "learningAccuracy": sum(ln_acc[c]) / len(ln_acc[c]),
        } for c in categories],
        "trivial": trivial_list,
        "misplaced": misplaced_list,
        "pictures": records,
    }
    return report, thumbnails


def write_json(report, path):
    # Written beside and renamed into place: the service never reads half an audit.
    tmp = os.path.join(os.path.dirname(os.path.abspath(path)),
                       "." + os.path.basename(path) + ".tmp")
    with open(tmp, "w") as f:
        json.dump(report, f, indent=1)
        f.write("\n")
    os.replace(tmp, path)
