"""Answers for today's front ends, as a script and a browser meet them: the
JSON answer and status of every failure line, the Accept header's variants,
CORS for an allowed, a refused and a missing Origin, OPTIONS, a JSON body,
the redirect of a sent form, and required fields. With none of it asked for,
the page is today's byte for byte. Usage: answers_test.py VESTRANO."""

import json
import os
import sys
import tempfile

from harness import CLOSING, ERROR, HEADER, SENT, Checks, page, run, template

from smtp_peer import RESET, SILENT, Peer

exe = sys.argv[1]
checks = Checks()
scratch = tempfile.mkdtemp(prefix="vestrano-answers-")

G, OK, GO, BYE = b"220 mx.test ready\r\n", b"250 ok\r\n", b"354 go ahead\r\n", b"221 bye\r\n"
HAPPY = [G, OK, OK, OK, GO, OK, BYE]
QUERY = ("SERVER=localhost&FROM=ann%40example.com&TO=bob%40example.org&SUBJECT=Hello"
         "&name=Ann&message=Hi+there")
LISTING = b"<b>name:</b> Ann<br>\n<b>message:</b> Hi there<br>\n"
JSON = "application/json"


def settings(name, text):
    path = os.path.join(scratch, name + ".conf")
    with open(path, "w") as f:
        f.write("timeout = 2\n" + text)
    return path


PLAIN = settings("plain", "")
LOCKED = settings("locked", "servers = localhost\nrecipients = bob@example.org\n"
                  "referers = www.example.com\n")
GUARDED = settings("guarded", "honeypot = website\n")
SMALL = settings("small", "max_form = 50\n")
REQUIRED = settings("required", "required = name; FROM; message\n")
REDIRECT = settings("redirect", "redirect = /thanks.html?from=form&x=1\nhoneypot = website\n")
RELAY = settings("relay", "relay = 127.0.0.1:25\n")
BROKEN = settings("broken", "recipient = typo@example.org\n")


def post(query=QUERY, config=PLAIN, script=None, method="POST", content_type=None, errors=None,
         **headers):
    """One request; the peer's bytes and the answer split at its blank line."""
    body = (query or "").encode("latin-1")
    env = {"REQUEST_METHOD": method, "REMOTE_ADDR": "127.0.0.1", "VESTRANO_CONFIG": config}
    if method == "POST":
        env["CONTENT_LENGTH"] = str(len(body))
    else:
        if query is not None:
            env["QUERY_STRING"] = query
        body = b""
    if content_type:
        env["CONTENT_TYPE"] = content_type
    env.update(headers)
    listener = Peer(script) if script is not None else None
    out, status = run(exe, env, body, timeout=60, errors=errors)
    received = listener.finish() if listener else b""
    head, _, rest = out.partition(b"\r\n\r\n")
    return received, out, head.split(b"\r\n"), rest


def json_answer(name, status, answer, **kwargs):
    """The request asks for JSON; its status line and body must be these."""
    received, out, head, body = post(HTTP_ACCEPT=JSON, **kwargs)
    checks.equal(name + ": status", head[0], b"Status: " + status.encode())
    checks.true(name + ": JSON type", b"Content-Type: application/json; charset=utf-8" in head,
                head)
    try:
        checks.equal(name + ": body", json.loads(body.decode("utf-8")), answer)
    except ValueError as e:
        checks.true(name + ": valid JSON", False, "%s %r" % (e, body[:200]))
    checks.true(name + ": no template", b"SENT" not in body and b"ERR" not in body, body[:200])
    return received, head


def failed(code, message, **more):
    return dict(ok=False, error=code, message=message, **more)


# Every line, with its status and code.
json_answer("sent", "200 OK", {"ok": True}, script=HAPPY)
json_answer("the honeypot's robot", "200 OK", {"ok": True}, config=GUARDED,
            query=QUERY + "&website=spam")
json_answer("no recipient", "400 Bad Request", failed("no-recipient", "No recipet!"),
            query=QUERY.replace("TO=", "XX="))
json_answer("multipart not readable", "400 Bad Request", failed("unreadable", "Form not readable!"),
            query="--b\r\n", content_type="multipart/form-data; boundary=b")
json_answer("a JSON body", "415 Unsupported Media Type", failed("not-a-form", "Form not readable!"),
            query='{"TO": "bob@example.org"}', content_type="application/json")
json_answer("recipient not allowed", "403 Forbidden",
            failed("recipient-not-allowed", "Recipient not allowed!"), config=LOCKED,
            query=QUERY.replace("bob%40", "eve%40"), HTTP_ORIGIN="https://www.example.com")
json_answer("server not allowed", "403 Forbidden",
            failed("server-not-allowed", "Server not allowed!"), config=LOCKED,
            query=QUERY.replace("localhost", "mx.evil.test"), HTTP_ORIGIN="https://www.example.com")
json_answer("referer not allowed", "403 Forbidden",
            failed("referer-not-allowed", "Referer not allowed!"), config=LOCKED,
            HTTP_ORIGIN="https://evil.example.net")
json_answer("too large", "413 Content Too Large", failed("too-large", "Form too large!"),
            config=SMALL)
json_answer("settings error", "500 Internal Server Error",
            failed("settings-error", "Settings error!"), config=BROKEN, errors=[])
json_answer("no form", "400 Bad Request", failed("no-form", "No form!"), method="GET",
            query=None)
json_answer("required fields missing", "422 Unprocessable Content",
            failed("required-missing", "Required field missing: name, message!",
                   fields=["name", "message"]),
            config=REQUIRED, query=QUERY.replace("name=Ann", "name=+%09").replace("Hi+there", ""))
json_answer("FROM no address", "422 Unprocessable Content",
            failed("sender-not-valid", "Sender not valid!"), config=REQUIRED,
            query=QUERY.replace("ann%40example.com", "ann+at+example.com"))
json_answer("not resolved", "502 Bad Gateway", failed("not-resolved", "Could not get IP address"),
            query=QUERY.replace("localhost", "nowhere.invalid"))
json_answer("no connection", "502 Bad Gateway",
            failed("no-connection", "Error connecting to socket!"))
json_answer("refused at RCPT", "502 Bad Gateway", failed("refused", "Mail server refused!"),
            script=[G, OK, OK, b"550 no such user\r\n", BYE])
json_answer("a broken connection", "502 Bad Gateway",
            failed("connection-failed", "Socket error!"), script=[G, OK, RESET])
json_answer("the server's time-out", "504 Gateway Timeout",
            failed("timeout", "Mail server timed out!"), script=[G, OK, SILENT])
json_answer("the relay offers no TLS", "502 Bad Gateway",
            failed("tls-not-offered", "TLS not offered!"), config=RELAY,
            script=[G, b"250-mx.test\r\n250 AUTH PLAIN\r\n", BYE])
_, _, _, body = post(HTTP_ACCEPT=JSON, query=QUERY.replace("TO=", "XX=") + "&%FF%FE=%C3",
                     config=REQUIRED)
checks.true("no field's value in a JSON answer", b"Ann" not in body and b"Hi there" not in body,
            body)

# Accept: only a script that asks for JSON gets it; everyone else today's page.
TODAY = HEADER + template(SENT, LISTING) + CLOSING
for accept, wanted in (("application/json", True), ("text/plain, application/json", True),
                       ("*/*", False), ("text/html,application/json;q=0.9", False),
                       ("application/json;q=0", False), (None, False)):
    extra = {"HTTP_ACCEPT": accept} if accept else {}
    _, out, head, _ = post(script=HAPPY, **extra)
    if wanted:
        checks.equal("Accept %r: JSON" % accept, head[0], b"Status: 200 OK")
    else:
        checks.equal("Accept %r: the page as today" % accept, out, TODAY)

# CORS: the origin echoed where the referers allow it.
_, head = json_answer("an allowed Origin", "200 OK", {"ok": True}, script=HAPPY,
                      HTTP_ORIGIN="https://www.example.com")
checks.true("an allowed Origin: echoed", b"Access-Control-Allow-Origin: https://www.example.com"
            in head and b"Vary: Origin" in head, head)
_, head = json_answer("a listed Origin", "200 OK", {"ok": True}, script=HAPPY, config=LOCKED,
                      HTTP_ORIGIN="https://www.example.com")
checks.true("a listed Origin: echoed",
            b"Access-Control-Allow-Origin: https://www.example.com" in head, head)
_, head = json_answer("a refused Origin", "403 Forbidden",
                      failed("referer-not-allowed", "Referer not allowed!"), config=LOCKED,
                      HTTP_ORIGIN="https://evil.example.net")
checks.true("a refused Origin: not echoed", not any(b"Access-Control" in h for h in head), head)
_, head = json_answer("no Origin", "200 OK", {"ok": True}, script=HAPPY)
checks.true("no Origin: nothing echoed", not any(b"Access-Control" in h for h in head), head)

# OPTIONS, the preflight of a request that is not a simple one.
_, out, head, body = post(method="OPTIONS", query="", config=LOCKED,
                          HTTP_ORIGIN="https://www.example.com",
                          HTTP_ACCESS_CONTROL_REQUEST_METHOD="POST")
checks.equal("OPTIONS allowed: 204", head[0], b"Status: 204 No Content")
checks.true("OPTIONS allowed: the allow lines",
            b"Access-Control-Allow-Origin: https://www.example.com" in head and
            any(h.startswith(b"Access-Control-Allow-Methods: ") and b"POST" in h for h in head),
            head)
checks.equal("OPTIONS allowed: no body", body, b"")
_, out, head, body = post(method="OPTIONS", query="", config=LOCKED,
                          HTTP_ORIGIN="https://evil.example.net")
checks.equal("OPTIONS refused: 403", head[0], b"Status: 403 Forbidden")
checks.true("OPTIONS refused: no allow lines", not any(b"Access-Control" in h for h in head), head)

# A JSON body in an HTML answer.
_, out, _, _ = post(query='{"TO":"bob@example.org"}', content_type="application/json")
checks.equal("a JSON body: the page", out,
             HEADER + page("Form not readable!<br>\n") + template(ERROR) + CLOSING)

# redirect: a sent form and the robot go on to the thank-you page; a failure
# keeps today's error page, the fields listed; JSON ignores it.
for name, extra in (("sent", dict(script=HAPPY)), ("the robot", dict(query=QUERY + "&website=1"))):
    received, out, head, body = post(config=REDIRECT, **extra)
    checks.equal("redirect, %s: 303" % name, head[0], b"Status: 303 See Other")
    checks.true("redirect, %s: Location" % name,
                b"Location: /thanks.html?from=form&x=1" in head, head)
    checks.true("redirect, %s: a link" % name,
                b'<a href="/thanks.html?from=form&amp;x=1">' in body, body)
received, out, _, _ = post(config=REDIRECT, script=HAPPY)
checks.true("redirect: the mail went out", received.endswith(b"\r\n.\r\nQUIT\r\n"), received[-40:])
_, out, _, _ = post(config=REDIRECT, query=QUERY.replace("TO=", "XX="))
checks.equal("redirect, a failure: today's page", out,
             HEADER + page("No recipet!<br>\n") +
             template(ERROR, b"<b>XX:</b> bob@example.org<br>\n" + LISTING) + CLOSING)
_, out, _, _ = post(config=REDIRECT, script=[G, OK, OK, b"550 no\r\n", BYE])
checks.equal("redirect, a refusal: today's page", out, HEADER + template(ERROR, LISTING) + CLOSING)
json_answer("redirect with JSON", "200 OK", {"ok": True}, config=REDIRECT, script=HAPPY)

# required: missing, blank, present, and FROM no address; nothing connects
# unless all are there.
MESSAGE_ONLY = b"<b>message:</b> Hi there<br>\n"
for name, query, line, listing in (
        ("missing", QUERY.replace("&name=Ann", ""), "Required field missing: name!<br>\n",
         MESSAGE_ONLY),
        ("blank", QUERY.replace("name=Ann", "name=+++").replace("FROM=ann%40example.com", "FROM="),
         "Required field missing: name, FROM!<br>\n", b"<b>name:</b>    <br>\n" + MESSAGE_ONLY),
        ("FROM no address", QUERY.replace("%40", "%3C%40%3E"), "Sender not valid!<br>\n",
         LISTING)):
    received, out, _, _ = post(config=REQUIRED, query=query, script=[])
    checks.equal("required, %s: nothing sent" % name, received, b"")
    checks.equal("required, %s: page" % name, out,
                 HEADER + page(line) + template(ERROR, listing) + CLOSING)
received, out, _, _ = post(config=REQUIRED, script=HAPPY)
checks.equal("required, present: sent", out, TODAY)

checks.finish()
