"""The audit as one self-contained HTML page: thumbnails inline as data: URIs."""
import html
import os

STYLE = """body{font:14px system-ui,sans-serif;margin:2em;color:#222}
table{border-collapse:collapse;margin:1em 0}td,th{border:1px solid #ccc;padding:4px 8px;
text-align:left;vertical-align:middle}th{background:#f4f4f4}img{display:block;max-width:96px;
max-height:96px}.n{text-align:right;font-variant-numeric:tabular-nums}"""


def pct(x):
    return "–" if x is None else "%.3g%%" % (100 * x)


def _table(headers, rows):
    head = "".join("<th>%s</th>" % html.escape(h) for h in headers)
    body = "".join("<tr>%s</tr>" % "".join(rows_cell for rows_cell in row) for row in rows)
    return "<table><tr>%s</tr>%s</table>" % (head, body)


def cell(text, number=False):
    return '<td%s>%s</td>' % (' class="n"' if number else "", html.escape(str(text)))


def image_cell(thumbnails, path):
    return '<td><img alt="%s" src="%s"></td>' % (html.escape(path), thumbnails.get(path, ""))


def render(report, thumbnails, limit=1000):
    e = html.escape
    parts = ["<!doctype html><html lang=en><meta charset=utf-8>",
             "<title>Catalogue audit of %s</title><style>%s</style>" % (e(report["folder"]), STYLE),
             "<h1>Catalogue audit</h1>",
             "<p>%s: %d pictures, question <b>%s</b>, %d pictures a captcha, %s draws; "
             "classifier %s, embedding model %s, %d views a picture.</p>" % (
                 e(report["folder"]), len(report["pictures"]), e(report["question"]),
                 report["picturesPerCaptcha"],
                 "balanced" if report["balancedDraw"] else "uniform",
                 e(report["models"]["classifier"]), e(report["models"]["embedder"]),
                 report["models"]["views"])]
    parts.append(_table(["bot", "captchas passed"], [
        [cell("answers nothing selected"), cell(pct(report["blindPassRate"]), True)],
        [cell("zero-shot (ImageNet classifier)"), cell(pct(report["zeroShotPassRate"]), True)],
        [cell("learning (neighbours' labels)"), cell(pct(report["learningPassRate"]), True)],
    ]))
    parts.append("<h2>Categories</h2>")
    parts.append(_table(["category", "pictures", "ImageNet classes", "zero-shot right",
                         "learning right"], [
        [cell(c["name"]), cell(c["pictures"], True),
         cell(", ".join(c["zeroShotClasses"]) or "none"),
         cell(pct(c["zeroShotAccuracy"]), True), cell(pct(c["learningAccuracy"]), True)]
        for c in report["categories"]]))
    parts.append("<h2>Probably in the wrong folder (%d)</h2>" % len(report["misplaced"]))
    parts.append(_table(["", "picture", "folder", "looks like", "share", "by"], [
        [image_cell(thumbnails, m["path"]), cell(m["path"]), cell(m["folder"]),
         cell(m["likely"]), cell(pct(m["share"]), True), cell(m["by"])]
        for m in report["misplaced"]]))
    parts.append("<h2>Trivial for a model (%d)</h2>" % len(report["trivial"]))
    parts.append(_table(["", "picture", "classifier: question", "neighbours: question"], [
        [image_cell(thumbnails, t["path"]), cell(t["path"]), cell(pct(t["zeroShot"]), True),
         cell(pct(t["learning"]), True)] for t in report["trivial"]]))
    ranked = sorted(report["pictures"], key=lambda r: -max(r["zeroShot"]["accuracy"],
                                                           r["learning"]["accuracy"]))
    parts.append("<h2>Every picture, the most recognised first (%d of %d)</h2>" %
                 (min(limit, len(ranked)), len(ranked)))
    parts.append(_table(["", "picture", "classifier's top class", "classifier: own",
                         "zero-shot right", "neighbours: own", "learning right"], [
        [image_cell(thumbnails, r["path"]), cell(r["path"]), cell(r["zeroShot"]["top"]),
         cell(pct(r["zeroShot"]["own"]), True), cell(pct(r["zeroShot"]["accuracy"]), True),
         cell(pct(r["learning"]["own"]), True), cell(pct(r["learning"]["accuracy"]), True)]
        for r in ranked[:limit]]))
    parts.append("</html>\n")
    return "\n".join(parts)


def write(report, thumbnails, path, limit=1000):
    tmp = os.path.join(os.path.dirname(os.path.abspath(path)),
                       "." + os.path.basename(path) + ".tmp")
    with open(tmp, "w") as f:
        f.write(render(report, thumbnails, limit))
    os.replace(tmp, path)
