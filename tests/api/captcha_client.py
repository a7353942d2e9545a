"""What the API tests ask the service for outside schemathesis's own cases:
fresh captchas, each as a client of its own, and the work their answers
need, computed by the recipe of docs/openapi.yaml's Work schema.
TESSALY_TEST_URL names the service."""
import itertools
import json
import os
import urllib.request
from hashlib import sha256

SERVICE = os.environ.get("TESSALY_TEST_URL", "")

# Each fetch comes as another client: a service that trusts the loopback
# proxy counts it by the forwarded address, so the per-client limits and
# the raised work of the generator's own requests (from 127.0.0.1) do not
# touch it; any other service ignores the header. Consecutive clients are
# in /24s of their own, since the raised work and the work that rises
# with volume also count a client's /24: a client's wrong answers, which
# the checks send on purpose, do not raise the next client's work.
# Programs that test one service at once set NETWORK apart.
NETWORK = "198.18"
_clients = itertools.count(1)


def new_client():
    """A client address of its own, in a /24 of its own among the next 256:
    the raised work also follows a client's network, which the wrong
    answers of a few clients of one /24 would otherwise raise for all."""
    n = next(_clients)
    return f"{NETWORK}.{n & 255}.{(n >> 8) % 254 + 1}"


def get(route, client):
    """The status, headers and body of GET `route` as `client`; an error status is no exception."""
    request = urllib.request.Request(SERVICE + route, headers={"X-Forwarded-For": client})
    try:
        with urllib.request.urlopen(request, timeout=10) as reply:
            return reply.status, reply.headers, reply.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def post(route, body, client):
    """The status, headers and body of POST `route` with the text `body` as `client`."""
    request = urllib.request.Request(SERVICE + route, data=body.encode(), method="POST",
                                     headers={"X-Forwarded-For": client, "Content-Type": "text/plain"})
    try:
        with urllib.request.urlopen(request, timeout=10) as reply:
            return reply.status, reply.headers, reply.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def fetch(route, client=None):
    """A new captcha from GET `route` (/captcha or /audio) as `client` (a new one by default)."""
    status, _, body = get(route, client or new_client())
    if status != 200:
        raise AssertionError(f"GET {route} answered {status}: {body[:80]!r}")
    return json.loads(body)


def zero_bits(digest):
    """Leading zero bits of `digest`, from its first byte's most significant bit."""
    return len(digest) * 8 - int.from_bytes(digest, "big").bit_length()


def shown_bits(salt, nonce):
    """The work `nonce` shows for `salt`: the salt's text, then the nonce's, hashed together."""
    return zero_bits(sha256((salt + nonce).encode()).digest())


def solve(salt, bits, width=0):
    """The first decimal nonce (zero-padded to `width`) that shows `bits` for `salt`."""
    return next(n for n in (f"{i:0{width}d}" for i in itertools.count()) if shown_bits(salt, n) >= bits)
