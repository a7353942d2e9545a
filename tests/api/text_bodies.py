"""A schemathesis check of the reply bodies it does not read itself: every
text reply against the schema docs/openapi.yaml gives it (a JSON body in
text also against its contentSchema), and no body where none is described.
Loaded through SCHEMATHESIS_HOOKS; TESSALY_OPENAPI names the document."""
import json
import os

import jsonschema
import schemathesis
import yaml

import captcha_client

with open(os.environ["TESSALY_OPENAPI"], encoding="utf-8") as f:
    DOCUMENT = yaml.safe_load(f)


def resolved(pointer):
    """The part of the document at `pointer` ("#/a/b"), following $ref, and its own pointer."""
    node = DOCUMENT
    for part in pointer[2:].split("/"):
        node = node[part.replace("~1", "/").replace("~0", "~")]
    if isinstance(node, dict) and "$ref" in node:
        return resolved(node["$ref"])
    return node, pointer


def validate(value, pointer):
    # The whole document as the root schema, so that its $refs resolve;
    # its other keys are no keywords and are ignored.
    jsonschema.Draft202012Validator({**DOCUMENT, "$ref": pointer}).validate(value)


@schemathesis.check
def text_body_conformance(ctx, response, case):
    path = case.operation.path.replace("~", "~0").replace("/", "~1")
    if case.method.lower() not in DOCUMENT["paths"][case.operation.path]:
        return None  # a probe with a method the route does not have
    operation = f"#/paths/{path}/{case.method.lower()}"
    responses, responses_at = resolved(f"{operation}/responses")
    status = str(response.status_code)
    if status not in responses:
        return None  # status_code_conformance judges that
    reply, reply_at = resolved(f"{responses_at}/{status}")
    if "content" not in reply:
        if response.content:
            raise AssertionError(f"{status} is described without a body, but one came: {response.content[:80]!r}")
        return None
    media = response.headers.get("content-type", [""])[0].split(";")[0].strip()
    if media != "text/plain" or "text/plain" not in reply["content"]:
        return None
    schema, schema_at = resolved(f"{reply_at}/content/text~1plain/schema")
    body = response.content.decode("utf-8")
    try:
        validate(body, schema_at)
        if "contentSchema" in schema:
            validate(json.loads(body), f"{schema_at}/contentSchema")
    except (jsonschema.ValidationError, json.JSONDecodeError) as e:
        raise AssertionError(f"the {status} body {body[:120]!r} does not match {schema_at}: {e.message if hasattr(e, 'message') else e}")
    return None


# Real values now and then, so that the cases reach more than the refusals:
# the site secret the test's service was started with, and the picture
# names of a captcha it has just made.
SECRET = os.environ.get("TESSALY_TEST_SECRET", "")
SERVICE = os.environ.get("TESSALY_TEST_URL", "")


def label(ctx):
    return f"{ctx.operation.method.upper()} {ctx.operation.path}" if ctx.operation else ""


@schemathesis.hook
def map_body(ctx, body):
    if label(ctx) == "POST /verify" and isinstance(body, dict) and SECRET and len(str(body)) % 2 == 0:
        body = {**body, "secret": SECRET}
    return body


@schemathesis.hook
def map_path_parameters(ctx, path_parameters):
    made = {"GET /image/{imageName}": ("/captcha", "imageName", lambda c: c["imgs"][0]),
            "GET /audio/{audioName}": ("/audio", "audioName", lambda c: c["audio"])}.get(label(ctx))
    if made and SERVICE and path_parameters and len(str(path_parameters)) % 2 == 0:
        route, name, pick = made
        path_parameters = {**path_parameters, name: pick(captcha_client.fetch(route))}
    return path_parameters
