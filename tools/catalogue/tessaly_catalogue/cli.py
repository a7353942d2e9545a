"""The command line: `import` and `audit`."""
import argparse
import json
import os
import sys

from tessaly_catalogue import folder

EXIT_FAILED = 1
EXIT_USAGE = 2


def parser():
    p = argparse.ArgumentParser(
        prog="tessaly-catalogue",
        description="Builds an image folder for the service and audits what pretrained "
                    "models get from it.")
    sub = p.add_subparsers(dest="command", required=True)
    models = argparse.ArgumentParser(add_help=False)
    models.add_argument("--model-dir", help="take models from DIR/NAME instead of the hub")
    models.add_argument("--threads", type=int, default=os.cpu_count() or 1,
                        help="CPU threads for the models (default: every core)")

    imp = sub.add_parser("import", parents=[models],
                         help="copy pictures into a category, one line per decision")
    imp.add_argument("sources", nargs="+", metavar="SRC", help="picture files or folders")
    imp.add_argument("--category", required=True)
    imp.add_argument("--into", required=True, metavar="FOLDER", help="the image folder")
    imp.add_argument("--max-side", type=int, default=1024,
                     help="scale larger pictures down to this many pixels a side (1024)")
    imp.add_argument("--quality", type=int, default=90, help="JPEG quality (90)")
    imp.add_argument("--near-bits", type=int, default=6,
                     help="a pHash within this many of 64 bits is a near duplicate (6)")
    imp.add_argument("--near-cosine", type=float, default=0.95,
                     help="an embedding cosine above this is a near duplicate (0.95)")
    imp.add_argument("--embedder", default=None,
                     help="embedding model for near duplicates (default facebook/dinov2-small)")
    imp.add_argument("--no-embedder", action="store_true",
                     help="find near duplicates by perceptual hash only, without a model")
    imp.add_argument("--dry-run", action="store_true", help="decide and report, write nothing")

    aud = sub.add_parser("audit", parents=[models],
                         help="how surely models place each picture, and what bots pass")
    aud.add_argument("folder", metavar="FOLDER")
    aud.add_argument("--config", help="serverConfig.json: picturesPerCaptcha and balancedDraw")
    aud.add_argument("--pictures-per-captcha", type=int, help="instead of the configuration's")
    aud.add_argument("--balanced", choices=["true", "false"], help="instead of the configuration's")
    aud.add_argument("--classifier", default=None, help="default timm/resnet18.a1_in1k")
    aud.add_argument("--embedder", default=None, help="default facebook/dinov2-small")
    aud.add_argument("--class-map", help="JSON {category: [ImageNet index or name, ...]}")
    aud.add_argument("--views", type=int, default=None,
                     help="views a picture: itself, mirrored, its centre (3, at most 3); with "
                          "--serves-from, serves a picture (10)")
    aud.add_argument("--serves-from", metavar="TESSALY_PERTURB",
                     help="judge strong serves made by this tessaly-perturb (the service's "
                          "own perturbation) instead of the fixed views")
    aud.add_argument("--neighbours", type=int, default=10, help="neighbours that vote (10)")
    aud.add_argument("--trivial", type=float, default=0.9,
                     help="confidence from which a question picture is trivial (0.9)")
    aud.add_argument("--misplaced", type=float, default=0.5,
                     help="vote share for another category from which a picture is "
                          "probably misfiled (0.5)")
    aud.add_argument("--json", help="the audit's JSON (default FOLDER/%s, where the service "
                     "looks)" % folder.AUDIT_FILE_NAME)
    aud.add_argument("--html", help="the HTML page (default FOLDER/%s)" % folder.AUDIT_HTML_NAME)
    aud.add_argument("--html-limit", type=int, default=1000,
                     help="pictures listed in the page's full table (1000)")
    return p


def run_import(args):
    from tessaly_catalogue import importer, models
    if not folder.is_category_name(args.category):
        print("tessaly-catalogue: category %r is not one folder name the service lists "
              "(no '/', no leading '.')" % args.category, file=sys.stderr)
        return EXIT_USAGE
    if args.max_side < 16:
        print("tessaly-catalogue: --max-side must be at least 16", file=sys.stderr)
        return EXIT_USAGE
    embedder = None
    if not args.no_embedder:
        models.set_threads(args.threads)
        embedder = models.Embedder(args.embedder or models.DEFAULT_EMBEDDER, args.model_dir)
    imp = importer.Importer(args.into, args.category, max_side=args.max_side,
                            quality=args.quality, near_bits=args.near_bits, embedder=embedder,
                            near_cosine=args.near_cosine, dry_run=args.dry_run)
    imp.run(args.sources)
    return 0


def run_audit(args):
    from tessaly_catalogue import audit, html_report, models
    if not os.path.isdir(args.folder):
        print("tessaly-catalogue: %s is not a folder" % args.folder, file=sys.stderr)
        return EXIT_USAGE
    pictures, balanced = audit.draw_settings(args.config)
    if args.pictures_per_captcha is not None:
        pictures = args.pictures_per_captcha
    if args.balanced is not None:
        balanced = args.balanced == "true"
    class_map = {}
    if args.class_map:
        with open(args.class_map) as f:
            class_map = json.load(f)
    views = args.views or (10 if args.serves_from else 3)
    if views < 1 or (views > 3 and not args.serves_from):
        print("tessaly-catalogue: --views takes 1 to 3 fixed views", file=sys.stderr)
        return EXIT_USAGE
    models.set_threads(args.threads)
    classifier = models.Classifier(args.classifier or models.DEFAULT_CLASSIFIER, args.model_dir)
    embedder = models.Embedder(args.embedder or models.DEFAULT_EMBEDDER, args.model_dir)
    report, thumbnails = audit.run_audit(
        args.folder, classifier, embedder, pictures, balanced, config_path=args.config,
        views=views, neighbours=args.neighbours, trivial=args.trivial,
        misplaced=args.misplaced, class_map=class_map, perturb=args.serves_from)
    json_path = args.json or os.path.join(args.folder, folder.AUDIT_FILE_NAME)
    html_path = args.html or os.path.join(args.folder, folder.AUDIT_HTML_NAME)
    audit.write_json(report, json_path)
    html_report.write(report, thumbnails, html_path, args.html_limit)
    print("audit: %d pictures a captcha, %s draws: a blind answer passes %.3g%%, a zero-shot "
          "bot %.3g%%, a learning bot %.3g%%" % (
              pictures, "balanced" if balanced else "uniform", 100 * report["blindPassRate"],
              100 * report["zeroShotPassRate"], 100 * report["learningPassRate"]))
    print("audit: %d trivial pictures of %s, %d probably in the wrong folder" %
          (len(report["trivial"]), report["question"], len(report["misplaced"])))
    print("audit: wrote %s and %s" % (json_path, html_path))
    return 0


def main(argv):
    args = parser().parse_args(argv)
    from tessaly_catalogue.models import ModelError
    try:
        return run_import(args) if args.command == "import" else run_audit(args)
    except (ModelError, ValueError, OSError) as e:
        print("tessaly-catalogue: %s" % e, file=sys.stderr)
        return EXIT_FAILED
