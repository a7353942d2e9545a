"""A sign-up form behind the captcha, in Flask: the page loads the widget from the service, the back end verifies with tessaly_verify.

    pip install ./clients/python flask
    CAPTCHA_URL=http://127.0.0.1:8080 SITE_SECRET=… flask --app clients/python/examples/flask_signup run --port 8082

The service needs the "widget" setting (it serves widget.js and widget.css)
and "siteSecret" set to SITE_SECRET.
"""
import logging
import os

from flask import Flask, request
from markupsafe import escape

from tessaly_verify import verify

PAGE = """<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Sign up</title>
<link rel="stylesheet" href="{service}/widget.css"><script src="{service}/widget.js" defer></script></head>
<body><main><h1>Sign up</h1><form method="post" action="/signup">
<label for="email">E-mail</label> <input id="email" name="email" type="email" required>
<div class="tessaly" data-field="captchaid"></div>
<button type="submit">Sign up</button></form></main></body></html>"""


def create_app(captcha_url=None, secret=None):
    """The site; the service's address and the secret default to CAPTCHA_URL and SITE_SECRET."""
    service = (captcha_url or os.environ["CAPTCHA_URL"]).rstrip("/")
    site_secret = secret or os.environ["SITE_SECRET"]
    app = Flask(__name__)
    log = logging.getLogger("signup")

    @app.get("/")
    def form():
        return PAGE.format(service=escape(service))

    @app.post("/signup")
    def signup():
        email = request.form.get("email", "")
        passed, reason = verify(request.form.get("captchaid", ""), url=service, secret=site_secret)
        if not passed:
            # The reason is for the log; the visitor is told only that the check failed.
            log.info("sign-up of %r refused: %s", email, reason)
            return "<h1>Sign-up refused</h1><p>The captcha was not passed. Please try again.</p>", 403
        return f"<h1>Welcome</h1><p>{escape(email)} is signed up.</p>"

    return app
