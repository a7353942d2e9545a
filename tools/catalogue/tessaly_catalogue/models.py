"""The pretrained models: an ImageNet classifier (timm) and an embedding model (transformers).

A model is named as on the Hugging Face hub ("timm/resnet18.a1_in1k",
"facebook/dinov2-small") and downloaded by the standard clients, or taken
from a folder: the name as a path, or --model-dir DIR holding DIR/NAME (as
`hf download NAME --local-dir DIR/NAME` leaves it).
"""
import os

from PIL import Image, ImageOps

DEFAULT_CLASSIFIER = "timm/resnet18.a1_in1k"
DEFAULT_EMBEDDER = "facebook/dinov2-small"
BATCH = 16


class ModelError(Exception):
    pass


def set_threads(threads):
    import torch
    torch.set_num_threads(max(1, threads))


def _local(name, model_dir):
    if os.path.isdir(name):
        return name
    if model_dir:
        path = os.path.join(model_dir, name)
        if not os.path.isdir(path):
            raise ModelError("model %s: no folder %s" % (name, path))
        return path
    return None


def views(image, count):
    """`count` fixed views of a picture, standing in for the service's serves:
    the picture, mirrored, and its centre (80% of each side)."""
    image = image.convert("RGB")
    out = [image]
    if count > 1:
        out.append(ImageOps.mirror(image))
    if count > 2:
        w, h = image.size
        dx, dy = w // 10, h // 10
        out.append(image.crop((dx, dy, w - dx, h - dy)))
    return out[:count]


def _batches(items):
    for i in range(0, len(items), BATCH):
        yield items[i:i + BATCH]


class Classifier:
    """An ImageNet classifier: class probabilities and the classes' descriptions."""

    def __init__(self, name, model_dir=None):
        import timm
        from timm.data import ImageNetInfo, create_transform, resolve_data_config
        self.name = name
        local = _local(name, model_dir)
        try:
            self.model = timm.create_model(("local-dir:" + local) if local else ("hf-hub:" + name),
                                           pretrained=True)
        except Exception as e:  # the hub client's and timm's own errors alike
            raise ModelError("classifier %s cannot be loaded: %s" % (name, e))
        self.model.eval()
        if self.model.num_classes != 1000:
            raise ModelError("classifier %s has %d classes, not ImageNet's 1000" %
                             (name, self.model.num_classes))
        self.transform = create_transform(**resolve_data_config({}, model=self.model))
        info = ImageNetInfo()
        self.descriptions = [info.index_to_description(i) for i in range(1000)]

    def probabilities(self, images):
        """One row of 1000 class probabilities per picture."""
        import torch
        rows = []
        with torch.inference_mode():
            for batch in _batches(images):
                x = torch.stack([self.transform(im) for im in batch])
                rows.extend(torch.softmax(self.model(x), dim=1).numpy())
        return rows


class Embedder:
    """An image embedding model: one unit vector per picture (its class token)."""

    def __init__(self, name, model_dir=None):
        from transformers import AutoImageProcessor, AutoModel
        self.name = name
        source = _local(name, model_dir) or name
        try:
            self.processor = AutoImageProcessor.from_pretrained(source)
            self.model = AutoModel.from_pretrained(source)
        except Exception as e:
            raise ModelError("embedding model %s cannot be loaded: %s" % (name, e))
        self.model.eval()

    def embed(self, images):
        import torch
        rows = []
        with torch.inference_mode():
            for batch in _batches(images):
                inputs = self.processor(images=[im.convert("RGB") for im in batch],
                                        return_tensors="pt")
                out = self.model(**inputs)
                pooled = getattr(out, "pooler_output", None)
                if pooled is None:
                    pooled = out.last_hidden_state[:, 0]
                rows.extend(torch.nn.functional.normalize(pooled, dim=1).numpy())
        return rows


def open_rgb(path):
    with Image.open(path) as im:
        im = ImageOps.exif_transpose(im)
        return im.convert("RGB")
