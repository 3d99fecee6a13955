"""The sample form as the end-to-end tests fill it in, send it through a web
server and find it again among the messages Postfix stored."""

import http.client
import os
import urllib.parse

from harness import answer_page


def fields(tag, to="bob@example.com", msg="line one\r\n.line two"):
    return [("SERVER", "127.0.0.1"), ("FROM", "ann@example.com"), ("TO", to),
            ("SUBJECT", "Hello from " + tag), ("name", "Ann <Admin>"), (".dot", "x"),
            ("msg", msg)]


def expected_stored_body(form):
    free = [(k, v) for k, v in form if k not in ("SERVER", "FROM", "TO", "SUBJECT")]
    text = "".join("%s: %s\n" % (k, v) for k, v in free).replace("\r\n", "\n")
    return text.encode() + b"\n\n"


def ask(port, method, form, program="vestrano.cgi"):
    query = urllib.parse.urlencode(form)
    path = program if program.startswith("/") else "/cgi-bin/" + program
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    if method == "GET":
        conn.request("GET", "%s?%s" % (path, query))
    else:
        conn.request("POST", path, body=query,
                     headers={"Content-Type": "application/x-www-form-urlencoded"})
    resp = conn.getresponse()
    body = resp.read()
    conn.close()
    return resp.status, resp.getheader("Content-Type"), body


def split_message(raw):
    head, _, body = raw.partition(b"\n\n")
    return head.split(b"\n"), body


def stored_as_sent(checks, name, messages, form):
    """The one message of the form's subject among those stored, as it was sent."""
    subject = ("Subject: " + dict(form)["SUBJECT"]).encode()
    found = [m for m in messages if subject in split_message(m)[0]]
    checks.equal(name + ": stored once", len(found), 1)
    if not found:
        return
    head, body = split_message(found[0])
    ours = [line for line in head if line.startswith((b"Subject:", b"To:", b"From:"))]
    checks.equal(name + ": header lines as sent", ours,
                 [subject, b"To: " + dict(form)["TO"].encode(),
                  b"From: " + dict(form)["FROM"].encode()])
    checks.equal(name + ": body", body, expected_stored_body(form))


def send_by_get_and_post(checks, servers, sent, postfix):
    """The sample form by GET and by POST to each web server (name: port):
    each page is sent.html's with the listing, each message stored once as
    sent. The forms by their names."""
    forms = {}
    for server, port in servers.items():
        for method in ("GET", "POST"):
            name = "%s %s" % (server, method)
            # lighttpd refuses control characters in a URL, as a browser's
            # GET form never sends a textarea's line ends anyway.
            form = fields(name, msg="one line" if method == "GET" else "line one\r\n.line two")
            forms[name] = form
            status, ctype, body = ask(port, method, form)
            checks.equal(name + ": status", status, 200)
            checks.equal(name + ": Content-type", ctype, "text/html")
            checks.equal(name + ": page", body, answer_page(sent, form))
    messages = postfix.wait_messages(len(forms))
    for name, form in forms.items():
        stored_as_sent(checks, name, messages, form)
    return forms


# What docs/spam.md has a site put beside its form (the ALTCHA widget, its
# styles), and the type a browser needs each served with: Chromium runs no
# module script served as application/octet-stream.
BESIDE_THE_FORM = {"js": "text/javascript", "mjs": "text/javascript", "css": "text/css",
                   "json": "application/json", "svg": "image/svg+xml"}


def serves_beside_the_form(checks, servers, htdocs):
    """Each server, as its shipped settings stand, serves those files with
    their types."""
    for ext in BESIDE_THE_FORM:
        with open(os.path.join(htdocs, "beside." + ext), "w") as f:
            f.write("{}\n")
    for name, port in servers.items():
        served = {}
        for ext in BESIDE_THE_FORM:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            conn.request("GET", "/beside." + ext)
            resp = conn.getresponse()
            resp.read()
            conn.close()
            kind = (resp.getheader("Content-Type") or "").split(";")[0].strip()
            served[ext] = kind if resp.status == 200 else "status %d" % resp.status
        checks.equal("%s serves the files beside the form with their types" % name, served,
                     BESIDE_THE_FORM)
