"""What receivers make of the message, with real programs from Debian's
packages, in a private network namespace: lighttpd runs the installed
vestrano.cgi; Postfix, told to add no header of its own, stores an ASCII, a
UTF-8 and a Latin-1 form, which Python's email parser must read without a
defect and with the exact text; a build with a fixed sender delivers with
the visitor in Reply-To; aiosmtpd, which refuses lines over 1,000 bytes,
takes a 3,000-character paragraph, and a 2,000-character Greek subject on a
form with a Greek message and a 1 MB file; SpamAssassin scores the sample
form.
Usage: receivers_test.py BUILD_DIR SENDER_CGI"""

import email
import hashlib
import email.policy
import http.client
import os
import re
import shutil
import subprocess
import sys
import tempfile
import traceback
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "blackbox"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
from harness import Checks  # noqa: E402
from servers import Catcher, Postfix, Site  # noqa: E402

build = os.path.abspath(sys.argv[1])
sender_cgi = os.path.abspath(sys.argv[2])
checks = Checks()
PORT = 8086
CONTROL = ("SERVER", "FROM", "TO", "SUBJECT")
SPAM_RULES = ("MISSING_DATE", "MISSING_MID", "PP_MIME_FAKE_ASCII_TEXT")


def post(form, encoding="utf-8", program="vestrano.cgi"):
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
    conn.request("POST", "/cgi-bin/" + program, body=urllib.parse.urlencode(form, encoding=encoding),
                 headers={"Content-Type": "application/x-www-form-urlencoded"})
    page = conn.getresponse().read()
    conn.close()
    return page


def body_text(form):
    """The body as the visitor wrote it, once decoded."""
    free = "".join("%s: %s\n" % (k, v) for k, v in form if k not in CONTROL)
    return free.replace("\r\n", "\n") + "\n\n"


def stored(messages, subject):
    found = [email.message_from_bytes(raw, policy=email.policy.default) for raw in messages]
    found = [m for m in found if m["Subject"] == subject]
    checks.equal(subject + ": stored once", len(found), 1)
    return found[0] if found else None


def check_message(name, msg, form, charset, encoding):
    """No defect anywhere, our header block, and the exact text."""
    defects = list(msg.defects) + [d for key in msg.keys() for d in msg[key].defects]
    checks.equal(name + ": no defects", defects, [])
    checks.true(name + ": Date parses", msg["Date"] is not None and msg["Date"].datetime, msg["Date"])
    checks.true(name + ": Message-ID", re.fullmatch(r"<[^<>@\s]+@[^<>@\s]+>", msg["Message-ID"] or ""),
                msg["Message-ID"])
    checks.equal(name + ": MIME-Version", msg["MIME-Version"], "1.0")
    checks.equal(name + ": charset", msg.get_content_charset(), charset)
    checks.equal(name + ": transfer encoding", msg["Content-Transfer-Encoding"], encoding)
    checks.equal(name + ": text", msg.get_content(), body_text(form))


def form_of(subject, **free):
    return [("SERVER", "127.0.0.1"), ("FROM", "ann@example.org"), ("TO", "bob@example.com"),
            ("SUBJECT", subject)] + list(free.items())


GERMAN = "Guten Tag,\r\nich hätte gern ein Angebot für zwölf Stühle.\r\nViele Grüße aus Köln"


def through_postfix(site, postfix):
    cases = [
        ("ASCII form", form_of("ascii", name="Ann <Admin>", msg="line one\r\n.line two"), "utf-8",
         "us-ascii", "7bit"),
        ("UTF-8 form", form_of("utf8", name="Jürgen Müller", msg=GERMAN), "utf-8", "utf-8", "8bit"),
        ("Latin-1 form", form_of("latin1", name="Jürgen Müller", msg=GERMAN), "latin-1",
         "windows-1252", "8bit"),
    ]
    for name, form, form_encoding, charset, encoding in cases:
        post(form, form_encoding)
    messages = postfix.wait_messages(len(cases))
    for name, form, _, charset, encoding in cases:
        msg = stored(messages, dict(form)["SUBJECT"])
        if msg:
            check_message(name, msg, form, charset, encoding)

    shutil.copy(sender_cgi, os.path.join(site.cgi_bin, "sender.cgi"))
    form = form_of("fixed sender", name="Ann")
    post(form, program="sender.cgi")
    msg = stored(postfix.wait_messages(len(cases) + 1), "fixed sender")
    if msg:
        checks.equal("fixed sender: From", msg["From"], "forms@example.com")
        checks.equal("fixed sender: Reply-To", msg["Reply-To"], "ann@example.org")
        checks.equal("fixed sender: envelope", msg["Return-Path"], "<forms@example.com>")
        check_message("fixed sender", msg, form, "us-ascii", "7bit")


def paragraph(size):
    words = "Sehr geehrte Damen und Herren wir möchten zwölf Stühle bestellen bitte".split()
    text, i = "", 0
    while len(text) < size:
        text += words[i % len(words)] + (", " if i % 9 == 8 else " ")
        i += 1
    return text[:size - 1] + "!"


def spam_score(raw):
    out = subprocess.run(["spamassassin", "-L", "-t"], input=raw, capture_output=True).stdout
    head = email.message_from_bytes(out.partition(b"\n\n")[0] + b"\n\n")
    status = re.sub(r"\s+", " ", str(head.get("X-Spam-Status", "")))
    score = re.search(r"score=(-?[\d.]+)", status)
    return (float(score.group(1)) if score else None), status


def through_aiosmtpd(catcher):
    form = form_of("long paragraph", message=paragraph(3000))
    page = post(form)
    checks.true("3,000-character paragraph: page says sent", b"message has been sent" in page,
                page[-300:])
    messages = catcher.wait_messages(1)
    msg = stored(messages, "long paragraph")
    if msg:
        check_message("3,000-character paragraph", msg, form, "utf-8", "quoted-printable")

    # A subject of 2,000 characters beyond ASCII, and a Greek message of 6,000
    # with a 1 MB file, sent as a browser sends a form with a file field.
    subject = ("Ερώτηση για την παραγγελία " * 80)[:2000]
    greek = ("Καλημέρα σας, θα ήθελα να ρωτήσω για την παραγγελία μου. " * 120)[:6000]
    upload = hashlib.sha256(b"seed").digest() * 32768
    boundary = "----WebKitFormBoundaryq1w2e3r4t5y6u7i8"
    body = b""
    for name, value in form_of(subject, message=greek):
        body += ("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n"
                 % (boundary, name, value)).encode()
    body += ("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"δεδομένα.bin\"\r\n"
             "Content-Type: application/octet-stream\r\n\r\n" % boundary).encode() + upload
    body += ("\r\n--%s--\r\n" % boundary).encode()
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
    conn.request("POST", "/cgi-bin/vestrano.cgi", body=body,
                 headers={"Content-Type": "multipart/form-data; boundary=" + boundary})
    page = conn.getresponse().read()
    conn.close()
    checks.true("upload: page says sent", b"message has been sent" in page, page[-300:])
    messages = catcher.wait_messages(2)
    msg = stored(messages, subject)
    if msg:
        defects = list(msg.defects) + [d for part in msg.walk() for d in part.defects]
        checks.equal("upload: no defects", defects, [])
        text, attachment = list(msg.iter_parts())
        checks.equal("upload: text", text.get_content(),
                     "message: %s\nfile: δεδομένα.bin (%d bytes)\n\n\n" % (greek, len(upload)))
        checks.equal("upload: file name", attachment.get_filename(), "δεδομένα.bin")
        checks.equal("upload: file bytes", hashlib.sha256(attachment.get_content()).hexdigest(),
                     hashlib.sha256(upload).hexdigest())

    # The sample form as a visitor fills it in.
    sample = [("SERVER", "127.0.0.1"), ("TO", "webmaster@example.com"),
              ("FROM", "juergen.mueller@example.org"), ("SUBJECT", "Contact form"),
              ("name", "Jürgen Müller"), ("phone", "+49 221 123456"), ("message", GERMAN)]
    post(sample)
    messages = catcher.wait_messages(3)
    raw = [m for m in messages if b"Subject: Contact form" in m]
    checks.equal("sample form: stored", len(raw), 1)
    if raw:
        score, status = spam_score(raw[0])
        print("SpamAssassin: " + status)
        checks.true("sample form: scored", score is not None, status)
        checks.true("sample form: below 1.0 points", score is not None and score < 1.0, status)
        for rule in SPAM_RULES:
            checks.true("sample form: no " + rule, rule not in status, status)


def main():
    root = tempfile.mkdtemp(prefix="vestrano-receivers-")
    os.chmod(root, 0o755)
    postfix = Postfix(os.path.join(root, "postfix"))
    catcher = Catcher(os.path.join(root, "catcher"))
    site = Site(os.path.join(root, "site"), build)
    try:
        site.lighttpd(PORT)
        postfix.start()
        through_postfix(site, postfix)
        postfix.stop()
        catcher.start()
        through_aiosmtpd(catcher)
    except Exception:
        traceback.print_exc()
        checks.failed.append("setup")
        print("postfix log:\n" + postfix.log())
    finally:
        site.stop()
        catcher.stop()
        postfix.stop()
        shutil.rmtree(root, ignore_errors=True)
    checks.finish()


main()
