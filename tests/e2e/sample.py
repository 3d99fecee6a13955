"""The sample form as the end-to-end tests fill it in, send it through a web
server and find it again among the messages Postfix stored."""

import http.client
import urllib.parse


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
