#!/usr/bin/python3
"""The contact form as a Python programmer would write it: the posted fields
through urllib.parse, the mail through smtplib, the answer from sent.html.
With BENCH_RELAY=host:port in the environment it submits there instead, with
STARTTLS (trusting BENCH_CA) and a login (BENCH_USER, BENCH_PASSWORD)."""

import email.utils
import html
import os
import smtplib
import ssl
import sys
import urllib.parse

CONTROL = ("SERVER", "FROM", "TO", "SUBJECT")
length = int(os.environ.get("CONTENT_LENGTH") or 0)
fields = urllib.parse.parse_qsl(sys.stdin.buffer.read(length).decode("utf-8", "replace"),
                                keep_blank_values=True)
form = {name.upper(): value.replace("\r", "").replace("\n", "")
        for name, value in fields if name.upper() in CONTROL}
free = [(name, value) for name, value in fields if name.upper() not in CONTROL]
message = (
    "Subject: %s\r\nTo: %s\r\nFrom: %s\r\nDate: %s\r\nMessage-ID: %s\r\nMIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n%s"
    % (form.get("SUBJECT", ""), form.get("TO", ""), form.get("FROM", ""),
       email.utils.formatdate(localtime=True), email.utils.make_msgid(),
       "".join("%s: %s\n" % field for field in free)))
relay = os.environ.get("BENCH_RELAY")
try:
    host, port = relay.rsplit(":", 1) if relay else (form.get("SERVER", ""), 25)
    with smtplib.SMTP(host, int(port), timeout=60,
                      local_hostname=os.environ.get("REMOTE_ADDR", "no")) as smtp:
        if relay:
            smtp.starttls(context=ssl.create_default_context(cafile=os.environ["BENCH_CA"]))
            smtp.login(os.environ["BENCH_USER"], os.environ["BENCH_PASSWORD"])
        smtp.sendmail(form.get("FROM", ""), [form.get("TO", "")], message.encode())
    template = "sent.html"
except (OSError, smtplib.SMTPException):
    template = "error.html"
listing = "".join("<b>%s:</b> %s<br>\n" % (html.escape(name), html.escape(value))
                  for name, value in free)
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), template)) as f:
    page = f.read().replace("$DATASENT$\n", listing)
sys.stdout.write("Content-Type: text/html\r\n\r\n" + page)
