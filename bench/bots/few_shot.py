#!/usr/bin/env python3
"""A few-shot bot: DINOv2-small embeddings (facebook/dinov2-small, through
transformers) and a classifier trained only on the labels it infers from
its own passes: a passed captcha labels every one of its pictures by the
bot's own selection. A picture whose embedding lies within --match (cosine
similarity) of one labelled before is taken for another serve of the same
picture and given its label; the others are labelled by the nearer of the
two labels' mean embeddings while fewer than --regression pictures are
labelled, then by a logistic regression. Before its first pass it knows
nothing: it splits the embeddings seen so far in --clusters clusters
(k-means) and selects one cluster, the next one on the next captcha.

    bench/bots/few_shot.py URL [--learn N] [--captchas N] [--match 0.8]
        [--regression 36] [--clusters 4] [--source 127.0.0.2 | 127.1.0.1-20]
"""
import io
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import client  # noqa: E402

MODEL = "facebook/dinov2-small"


def main():
    p = client.arguments(__doc__.splitlines()[0])
    # Measured on strong serves of the catalogue's photos: two serves of one
    # picture 0.66 to 0.97 (median 0.88), two pictures of one category at
    # most 0.6, of two categories at most 0.13.
    p.add_argument("--match", type=float, default=0.6,
                   help="cosine similarity from which two serves count as one picture")
    p.add_argument("--regression", type=int, default=36,
                   help="labelled pictures from which the regression takes over")
    p.add_argument("--clusters", type=int, default=4, help="clusters guessed from before a pass")
    p.add_argument("--unseen", metavar="COMMAND",
                   help="once the learning captchas are answered, runs COMMAND (which gives the "
                        "service pictures the bot has never seen) and learns no more")
    args = p.parse_args()
    client.torch_threads(args.threads)
    import numpy as np
    import torch
    from PIL import Image
    from sklearn.cluster import KMeans
    from sklearn.linear_model import LogisticRegression
    from transformers import AutoImageProcessor, AutoModel

    processor = AutoImageProcessor.from_pretrained(MODEL)
    model = AutoModel.from_pretrained(MODEL).eval()

    seen = []  # every embedding looked at, for the clusters
    labelled = []  # (embedding, label) from passed captchas
    state = {"classify": None, "clusters": None, "turn": 0, "dirty": False, "seen_at_fit": 0}

    def look(pictures):
        images = [Image.open(io.BytesIO(b)).convert("RGB") for b in pictures]
        with torch.inference_mode():
            out = model(**processor(images=images, return_tensors="pt"))
        # The class token and the mean of the patch tokens, as DINOv2's linear probes take them.
        e = torch.cat([out.last_hidden_state[:, 0], out.last_hidden_state[:, 1:].mean(dim=1)], dim=1)
        e = torch.nn.functional.normalize(e, dim=1).numpy()
        seen.extend(e)
        return e

    def refit():
        labels = np.array([y for _, y in labelled])
        if not state["dirty"] or not 0 < labels.sum() < len(labels):
            return
        state["dirty"] = False
        x = np.stack([e for e, _ in labelled])
        if len(labels) >= args.regression:
            # Few labels in many dimensions: little regularisation, as the
            # classes lie far apart in DINOv2's space.
            regression = LogisticRegression(C=100.0, max_iter=3000).fit(x, labels)
            state["classify"] = lambda row: int(regression.predict(row[None, :])[0])
        else:
            yes, no = x[labels == 1].mean(axis=0), x[labels == 0].mean(axis=0)
            state["classify"] = lambda row: int(row @ yes > row @ no)

    def choose(e):
        refit()
        if labelled:
            known = np.stack([x for x, _ in labelled])
            known_labels = np.array([y for _, y in labelled])
        selection = []
        for row in e:
            if labelled:
                similarity = known @ row
                best = int(similarity.argmax())
                if similarity[best] >= args.match:
                    selection.append(int(known_labels[best]))
                    continue
            if state["classify"] is not None:
                selection.append(state["classify"](row))
            else:
                selection.append(None)
        if None in selection:
            # Nothing learnt of both kinds yet: a guess from the clusters,
            # refitted as the pictures seen double.
            if state["clusters"] is None or len(seen) >= 2 * state["seen_at_fit"]:
                state["clusters"] = KMeans(args.clusters, n_init=4, random_state=0).fit(np.stack(seen))
                state["seen_at_fit"] = len(seen)
            cluster = state["clusters"].predict(e)
            guess = state["turn"] % args.clusters
            selection = [s if s is not None else int(c == guess) for s, c in zip(selection, cluster)]
            state["turn"] += 1
        return selection

    def learn(e, selection, passed):
        if passed and not state.get("frozen"):
            labelled.extend(zip(e, selection))
            state["dirty"] = True

    def swap():
        subprocess.run(args.unseen, shell=True, check=True)
        state["frozen"] = True

    name = "few-shot dinov2-small" + (", on pictures never seen, learning no more" if args.unseen else "")
    client.run(args, look, choose, learn, name, swap if args.unseen else None)


if __name__ == "__main__":
    main()
