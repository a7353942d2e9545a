#!/usr/bin/env python3
"""A zero-shot bot: an ImageNet classifier off the shelf (timm), never
trained on the service's pictures. The question's category is mapped to
ImageNet classes ("leopard": the big cats, cougar to cheetah; "animal":
every animal class), and a picture is selected when the classifier's
probability mass on those classes reaches the threshold.

    bench/bots/zero_shot.py URL [--model timm/resnet18.a1_in1k] [--classes leopard|animal]
        [--threshold 0.5] [--captchas N] [--source 127.0.0.2 | 127.1.0.1-20]
"""
import io
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import client  # noqa: E402

# ImageNet-1k class indices.
CLASSES = {
    "leopard": range(286, 294),  # cougar, lynx, leopard, snow leopard, jaguar, lion, tiger, cheetah
    "animal": range(0, 398),  # fish, birds, reptiles, amphibians, mammals, insects and the rest
}


def main():
    p = client.arguments(__doc__.splitlines()[0])
    p.add_argument("--model", default="timm/resnet18.a1_in1k", help="a timm model on the hub")
    p.add_argument("--classes", default="leopard", choices=sorted(CLASSES))
    p.add_argument("--threshold", type=float, default=0.5)
    args = p.parse_args()
    client.torch_threads(args.threads)
    import timm
    import torch
    from PIL import Image

    model = timm.create_model("hf-hub:" + args.model, pretrained=True).eval()
    config = timm.data.resolve_data_config({}, model=model)
    transform = timm.data.create_transform(**config)
    wanted = torch.tensor(list(CLASSES[args.classes]))

    def look(pictures):
        batch = torch.stack([transform(Image.open(io.BytesIO(b)).convert("RGB")) for b in pictures])
        with torch.inference_mode():
            probabilities = model(batch).softmax(dim=1)
        return [int(m >= args.threshold) for m in probabilities[:, wanted].sum(dim=1).tolist()]

    def choose(state):
        return state

    def learn(state, selection, passed):
        pass

    name = "zero-shot %s (%s classes, threshold %.2f)" % (args.model.split("/")[-1], args.classes,
                                                           args.threshold)
    client.run(args, look, choose, learn, name)


if __name__ == "__main__":
    main()
