"""Schemathesis hooks that send most generated answers for a captcha just
made, with the nonce its salt and bits ask for where the service asks for
work, so that they reach the judging and not only the refusal of an
unknown identifier or of missing work. Loaded through SCHEMATHESIS_HOOKS;
loads the text-body check as well."""
import json

import schemathesis

import captcha_client
import text_bodies  # noqa: F401  (registers the check and its hooks)


def solved(fields):
    """`fields` of an answer with the id and the work of a new captcha, and the client it came to."""
    client = captcha_client.new_client()
    captcha = captcha_client.fetch("/captcha", client)
    fields = {**fields, "captchaid": captcha["id"]}
    if "pow" in captcha:
        fields["nonce"] = captcha_client.solve(captcha["pow"]["salt"], captcha["pow"]["bits"])
    return fields, client


@schemathesis.hook
def before_call(ctx, case, kwargs):
    if case.method.upper() != "POST" or case.operation.path != "/answer":
        return
    if isinstance(case.body, dict) and len(str(case.body)) % 3 != 0:
        # A third keep the identifier generated, which names no captcha.
        case.body, client = solved(case.body)
    elif isinstance(case.body, str) and len(case.body) % 2 == 0:
        # The text a page on another origin posts: half of the generated
        # texts are replaced by a solved answer's JSON.
        fields, client = solved({"selection": [1, 0] * 4 + [1]})
        case.body = json.dumps(fields)
    else:
        return
    # The answer comes from the client the captcha was given to, whose
    # bits it was asked for and whose answers per minute it counts against.
    case.headers = {**(case.headers or {}), "X-Forwarded-For": client}
