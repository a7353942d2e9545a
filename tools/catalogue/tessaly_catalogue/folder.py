"""The image folder as the service reads it: categories and their pictures."""
import os

PICTURE_EXTENSIONS = (".jpg", ".jpeg", ".png")
# The audit's default place, where the service looks for it (a dot-file:
# never a picture).
AUDIT_FILE_NAME = ".tessaly-audit.json"
AUDIT_HTML_NAME = ".tessaly-audit.html"


def is_picture_name(name):
    """A name the service counts as a picture's: no leading dot, a lower-case extension."""
    if name.startswith("."):
        return False
    return any(len(name) > len(ext) and name.endswith(ext) for ext in PICTURE_EXTENSIONS)


def is_category_name(name):
    """A category the import may create: one path component that the service lists."""
    return (bool(name) and "/" not in name and "\0" not in name and not name.startswith(".")
            and name not in (".", ".."))


def pictures(root):
    """[(category, relative path, absolute path)] sorted, as the service would serve them:
    regular files (or links to one inside the folder) with a picture's name."""
    real_root = os.path.realpath(root) + os.sep
    out = []
    for category in sorted(os.listdir(root)):
        folder = os.path.join(root, category)
        if not os.path.isdir(folder):
            continue
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if not is_picture_name(name):
                continue
            real = os.path.realpath(path)
            if not real.startswith(real_root) or not os.path.isfile(real):
                continue
            out.append((category, category + "/" + name, path))
    return out
