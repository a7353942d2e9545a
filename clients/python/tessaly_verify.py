"""Asks the captcha service, from a site's back end, whether a captcha was passed.

    from tessaly_verify import verify
    passed, reason = verify(form["captchaid"], url="http://captcha.internal:8080", secret=SITE_SECRET)
    if not passed:
        log.info("captcha refused: %s", reason)

Needs only the standard library (Python 3.8 or newer). As a command:
    python3 tessaly_verify.py URL SECRET CAPTCHAID   (prints "true" or "false", a tab and the reason)
or, installed with pip (pip install ./clients/python), tessaly-verify URL SECRET CAPTCHAID.
"""
import json
import socket
import sys
import urllib.error
import urllib.request

TIMEOUT_SECONDS = 2.0


def verify(captcha_id, *, url, secret, timeout=TIMEOUT_SECONDS):
    """(True, "passed") exactly once for a captcha passed; (False, why) for anything else."""
    if not captcha_id:
        return False, "the form carries no captcha identifier"
    body = json.dumps({"captchaid": captcha_id, "secret": secret}).encode()
    request = urllib.request.Request(url.rstrip("/") + "/verify", data=body, method="POST",
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as reply:
            verdict = reply.read(16).strip()
    except urllib.error.HTTPError as e:
        if e.code == 403:
            return False, "the service refused the secret (403)"
        if e.code == 404:
            return False, "the service has no /verify (404): is siteSecret set there?"
        return False, f"the service answered {e.code}"
    except (socket.timeout, TimeoutError):
        return False, f"the service did not answer within {timeout:g} s"
    except (urllib.error.URLError, OSError) as e:
        return False, f"the service cannot be reached: {getattr(e, 'reason', e)}"
    if verdict == b"true":
        return True, "passed"
    if verdict == b"false":
        return False, "not passed: answered wrong, never answered, expired or already verified"
    return False, "the service sent a reply that is not a verdict"


def main(argv=None):
    """The command: prints the verdict and the reason; exits 2 on a wrong use."""
    args = sys.argv[1:] if argv is None else argv
    if len(args) != 3:
        print("usage: tessaly-verify URL SECRET CAPTCHAID", file=sys.stderr)
        sys.exit(2)
    passed, reason = verify(args[2], url=args[0], secret=args[1])
    print(f"{'true' if passed else 'false'}\t{reason}")


if __name__ == "__main__":
    main()
