"""The proof of work and the per-client limits as docs/openapi.yaml
describes them, against a service started with the recommended settings:
the worked example of the Work schema holds by the recipe, the service
accepts exactly the nonces the recipe accepts (an answer with the work
consumes its captcha, one without leaves it, so its first picture tells
which), and a client past its limit gets the documented 429.
  work_check.py   (TESSALY_OPENAPI, TESSALY_TEST_URL)"""
import json
import os
import re
import sys
import textwrap
from hashlib import sha256

import jsonschema
import yaml

import captcha_client
from captcha_client import shown_bits, solve

with open(os.environ["TESSALY_OPENAPI"], encoding="utf-8") as f:
    DOCUMENT = yaml.safe_load(f)
# Apart from the clients the schemathesis hooks make on the same service.
captcha_client.NETWORK = "198.19"
failures = []


def expect(what, ok, detail=""):
    print(("ok     " if ok else "FAILED ") + what + (f": {detail}" if detail and not ok else ""))
    if not ok:
        failures.append(what)


def check_worked_example():
    work = DOCUMENT["components"]["schemas"].get("Work")
    expect("the document describes the work in a Work schema", work is not None)
    if work is None:
        return
    text = " ".join(work["description"].split())
    m = re.search(r"Worked example: salt `([0-9a-f]{64})`, bits (\d+)\. Counting up from `0`, the first nonce "
                  r"that meets them is `(\d+)`: SHA-256 of the (\d+) ASCII bytes `([0-9a-f]+)` is `([0-9a-f]{64})`, "
                  r"which starts with .*?= (\d+) zero bits\. \(Hashing the 32 bytes the salt spells, followed by "
                  r"`\3`, gives (\d+) zero bits: refused\.\)", text)
    expect("the Work schema holds a worked example", m is not None)
    if not m:
        return
    salt, bits, nonce, length, joined, digest, zeros, decoded = m.groups()
    bits, length, zeros, decoded = int(bits), int(length), int(zeros), int(decoded)
    expect("the example's hashed text is the salt followed by the nonce", joined == salt + nonce and
           length == len(joined))
    expect("the example's digest is SHA-256 of that text", sha256(joined.encode()).hexdigest() == digest)
    expect("the example's nonce shows the zero bits it states", shown_bits(salt, nonce) == zeros >= bits)
    expect("the example's nonce is the first decimal one", solve(salt, bits) == nonce)
    by_bytes = captcha_client.zero_bits(sha256(bytes.fromhex(salt) + nonce.encode()).digest())
    expect("the salt's decoded bytes give the bits stated, fewer than asked", by_bytes == decoded < bits)
    expect("the schema's example is the worked one", work["examples"][0] == {"salt": salt, "bits": bits})
    snippet = work["description"].split("In Python:\n", 1)[-1]
    found = {"salt": salt, "bits": bits}
    exec(textwrap.dedent(snippet), found)  # the document's own code, run as a reader would
    expect("the Python search of the document finds the example's nonce", found.get("nonce") == nonce,
           found.get("nonce"))


def consumed(captcha, picture_route):
    """Whether the captcha's answer reached the store: with answerOnce its picture is gone."""
    status, _, _ = captcha_client.get(picture_route(captcha), captcha_client.new_client())
    if status not in (200, 404):
        raise AssertionError(f"its picture answered {status}")
    return status == 404


def check_accepted_nonces(route, picture_route):
    client = captcha_client.new_client()
    probe = captcha_client.fetch(route, client)
    if "pow" not in probe:
        print(f"note   GET {route} asks for no work: its nonces are not checked")
        return
    bits = probe["pow"]["bits"]

    def decoded_only(salt):
        # Work for the salt's 32 decoded bytes that its text does not show.
        return next(n for n in map(str, range(1 << 24))
                    if captcha_client.zero_bits(sha256(bytes.fromhex(salt) + n.encode()).digest()) >= bits
                    and shown_bits(salt, n) < bits)

    def one_short(salt):
        return next(n for n in map(str, range(1 << 24)) if shown_bits(salt, n) == bits - 1)

    cases = [  # what, the nonce for a salt (None: no nonce key), whether the work is taken
        ("the recipe's first nonce", lambda salt: solve(salt, bits), True),
        ("a 32-byte nonce by the recipe", lambda salt: solve(salt, bits, width=32), True),
        ("a 33-byte nonce by the recipe", lambda salt: solve(salt, bits, width=33), False),
        ("a nonce one bit short", one_short, False),
        ("a nonce for the salt's decoded bytes", decoded_only, False),
        ("no nonce", None, False),
    ]
    for what, nonce_for, taken in cases:
        client = captcha_client.new_client()
        captcha = captcha_client.fetch(route, client)
        expect(f"GET {route} asks a new client for the same bits", captcha["pow"]["bits"] == bits)
        # A wrong answer: judged or not, its verdict is false.
        fields = {"captchaid": captcha["id"]}
        fields.update({"spoken": "000000"} if "audio" in captcha else {"selection": [0] * len(captcha["imgs"])})
        if nonce_for is not None:
            fields["nonce"] = nonce_for(captcha["pow"]["salt"])
        status, _, verdict = captcha_client.post("/answer", json.dumps(fields), client)
        expect(f"{route}, {what}: the answer is judged false", (status, verdict) == (200, b"false\n"),
               f"{status} {verdict!r}")
        expect(f"{route}, {what}: the work is {'taken' if taken else 'refused'}",
               consumed(captcha, picture_route) == taken)


def check_limits():
    responses = DOCUMENT["paths"]
    for route, method, body, limit in (("/captcha", "get", None, "TooManyCaptchas"),
                                       ("/answer", "post", "{}", "TooManyAnswers")):
        client = captcha_client.new_client()
        for _ in range(1000):  # far past the recommended 60
            if method == "get":
                status, headers, reply = captcha_client.get(route, client)
            else:
                status, headers, reply = captcha_client.post(route, body, client)
            if status == 429:
                break
        expect(f"{method.upper()} {route}: a client past its limit gets 429", status == 429, status)
        if status != 429:
            continue
        described = responses[route][method]["responses"]["429"]
        expect(f"{method.upper()} {route}: its 429 is {limit}", described == {"$ref": f"#/components/responses/{limit}"})
        schema = DOCUMENT["components"]["responses"][limit]
        try:
            jsonschema.validate(reply.decode(), schema["content"]["text/plain"]["schema"])
            retry = headers.get("Retry-After")
            expect(f"{method.upper()} {route}: the 429 carries Retry-After", retry is not None)
            jsonschema.validate(retry, DOCUMENT["components"]["headers"]["RetryAfter"]["schema"])
            expect(f"{method.upper()} {route}: the 429 is as described", True)
        except jsonschema.ValidationError as e:
            expect(f"{method.upper()} {route}: the 429 is as described", False, e.message)
        if route == "/captcha" and "/audio" in responses:
            status, headers, _ = captcha_client.get("/audio", client)
            expect("GET /audio counts against the same limit", status == 429 and "Retry-After" in headers, status)


check_worked_example()
check_accepted_nonces("/captcha", lambda c: "/image/" + c["imgs"][0])
check_accepted_nonces("/audio", lambda c: "/audio/" + c["audio"])
check_limits()
if failures:
    sys.exit(f"{len(failures)} failed")
