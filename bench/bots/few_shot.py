#!/usr/bin/env python3
"""A few-shot bot: DINOv2-small embeddings (facebook/dinov2-small, through
transformers) and a logistic regression trained only on the labels it
infers from its own passes: a passed captcha labels every one of its
pictures by the bot's own selection. A picture whose embedding lies within
--match (cosine similarity) of one labelled before is taken for another
serve of the same picture and given its label; the others by the
regression. Before its first pass of each kind it knows nothing: it splits
the embeddings seen so far in two clusters (k-means) and selects one
cluster, the other on the next captcha.

    bench/bots/few_shot.py URL [--learn N] [--captchas N] [--match 0.8]
        [--source 127.0.0.2 | 127.1.0.1-20]
"""
import io
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import client  # noqa: E402

MODEL = "facebook/dinov2-small"


def main():
    p = client.arguments(__doc__.splitlines()[0])
    p.add_argument("--match", type=float, default=0.8,
                   help="cosine similarity from which two serves count as one picture")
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
    state = {"classifier": None, "clusters": None, "flip": 0, "dirty": False, "seen_at_fit": 0}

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
        labels = [y for _, y in labelled]
        if state["dirty"] and 0 < sum(labels) < len(labels):
            x = np.stack([e for e, _ in labelled])
            state["classifier"] = LogisticRegression(C=10.0, max_iter=1000).fit(x, labels)
            state["dirty"] = False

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
            if state["classifier"] is not None:
                selection.append(int(state["classifier"].predict(row[None, :])[0]))
            else:
                selection.append(None)
        if None in selection:
            # Nothing learnt of both kinds yet: a guess from the clusters.
            if state["clusters"] is None or len(seen) >= 2 * state["seen_at_fit"]:
                state["clusters"] = KMeans(2, n_init=4, random_state=0).fit(np.stack(seen))
                state["seen_at_fit"] = len(seen)
            cluster = state["clusters"].predict(e)
            selection = [s if s is not None else int(c == state["flip"])
                         for s, c in zip(selection, cluster)]
            state["flip"] ^= 1
        return selection

    def learn(e, selection, passed):
        if passed:
            labelled.extend(zip(e, selection))
            state["dirty"] = True

    client.run(args, look, choose, learn, "few-shot dinov2-small + logistic regression")


if __name__ == "__main__":
    main()
