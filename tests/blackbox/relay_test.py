"""Sending through a relay as a mail provider's server meets it: the scripted
peer on 127.0.0.1:25 speaks TLS with certificates of a test CA made by the
openssl command, records every byte (what comes inside TLS decrypted), and
the page is compared byte for byte. The relay and its login come from a
settings file. Usage: relay_test.py VESTRANO VESTRANO_DEBUG (both with the
default settings; the files set a 2-second time-out)."""

import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

from harness import (BANNER, CLOSING, ERROR, HEADER, SENT, VIA_FASTCGI, Checks, page, run,
                     template)
from smtp_peer import SILENT, Chunks, Peer, StartTls

exe, debug_exe = sys.argv[1:3]
checks = Checks()
scratch = tempfile.mkdtemp(prefix="vestrano-relay-")


def openssl(*args):
    subprocess.run(["openssl"] + list(args), cwd=scratch, check=True, capture_output=True)


def make_certificates():
    """A test CA, a certificate it signs for 127.0.0.1 and mx.test, one for
    another name, and one that nobody signed."""
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *key, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=Vestrano test CA")
    for name, alt in (("good", "IP:127.0.0.1,DNS:mx.test"), ("other", "DNS:other.test"),
                      ("named", "DNS:localhost")):
        openssl("req", *key, "-keyout", name + ".key", "-out", name + ".csr", "-subj",
                "/CN=" + name)
        with open(os.path.join(scratch, name + ".ext"), "w") as f:
            f.write("subjectAltName=%s\n" % alt)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", name + ".pem", "-days", "2", "-extfile", name + ".ext")
    # The relay's name only as the subject's CN, no subjectAltName: what only
    # a private CA still issues.
    openssl("req", *key, "-keyout", "cn_only.key", "-out", "cn_only.csr", "-subj", "/CN=localhost")
    openssl("x509", "-req", "-in", "cn_only.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "cn_only.pem", "-days", "2")
    openssl("req", "-x509", *key, "-keyout", "stranger.key", "-out", "stranger.pem", "-days", "2",
            "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1")


def context(name):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(scratch, name + ".pem"), os.path.join(scratch, name + ".key"))
    return ctx


def settings(name, text, mode=0o600, timeout=2):
    path = os.path.join(scratch, name + ".conf")
    with open(path, "w") as f:
        f.write("timeout = %d\nca = %s/ca.pem\n%s" % (timeout, scratch, text))
    os.chmod(path, mode)
    return path


make_certificates()
GOOD, OTHER, STRANGER = context("good"), context("other"), context("stranger")
NAMED, CN_ONLY = context("named"), context("cn_only")
LOGIN = "relay = 127.0.0.1:25\nuser = ann\npassword = s3cret\n"
STARTTLS_FILE = settings("starttls", LOGIN)

QUERY = ("SERVER=evil.test&FROM=ann%40example.com&TO=bob%40example.org&SUBJECT=Hello"
         "&name=Ann&msg=Hi+there")
LISTING = b"<b>name:</b> Ann<br>\n<b>msg:</b> Hi there<br>\n"
host = socket.gethostname()
ATEXT = set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#$%&'*+/=?^_`{|}~-")
dot_atom = host and all(part and set(part) <= ATEXT for part in host.split("."))
EHLO = b"EHLO " + (host.encode() if dot_atom else b"[127.0.0.1]") + b"\r\n"
G, OK, GO, BYE = b"220 mx.test ESMTP\r\n", b"250 ok\r\n", b"354 go ahead\r\n", b"221 bye\r\n"
OFFERS_TLS = b"250-mx.test\r\n250-STARTTLS\r\n250 SIZE 10240000\r\n"
OFFERS_AUTH = b"250-mx.test\r\n250-8BITMIME\r\n250 AUTH PLAIN LOGIN\r\n"
PLAIN = b"AUTH PLAIN AGFubgBzM2NyZXQ=\r\n"
MAIL, RCPT, DATA, QUIT = (b"MAIL FROM:<ann@example.com>\r\n", b"RCPT TO:<bob@example.org>\r\n",
                          b"DATA\r\n", b"QUIT\r\n")
AFTER_LOGIN = [OK, OK, GO, OK, BYE]


def message(body=b"name: Ann\r\nmsg: Hi there\r\n", charset=b"us-ascii", encoding=b"7bit"):
    return (b"Subject: Hello\r\nTo: bob@example.org\r\nFrom: ann@example.com\r\nDate: DATE\r\n"
            b"Message-ID: ID\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=" +
            charset + b"\r\nContent-Transfer-Encoding: " + encoding + b"\r\n\r\n" + body +
            b"\r\n\r\n.\r\n")


def unstamped(data):
    import re
    data = re.sub(rb"(?<=\nDate: )[^\r]+", b"DATE", data)
    return re.sub(rb"(?<=\nMessage-ID: )[^\r]+", b"ID", data)


def request(query=QUERY, **extra):
    env = {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": str(len(query)),
           "REMOTE_ADDR": "127.0.0.1", "VESTRANO_CONFIG": STARTTLS_FILE}
    env.update(extra)
    return env, query.encode("latin-1")


def relay(name, script, client, middle, program=exe, tls=None, query=QUERY, most=None, **extra):
    """One request through the relay; the bytes the peer took and the page."""
    listener = Peer(script, tls=tls)
    env, body = request(query, **extra)
    start = time.monotonic()
    out, status = run(program, env, body, timeout=60)
    took = time.monotonic() - start
    received = listener.finish()
    if client is not None:
        checks.equal(name + ": client bytes", unstamped(received), client)
    if middle is not None:
        checks.equal(name + ": page", unstamped(out), HEADER + middle + CLOSING)
    if most is not None:
        checks.true(name + ": within %.1f s" % most, took < most, took)
    return out, listener


def sent():
    return template(SENT, LISTING)


def refused(line=""):
    return page(line) + template(ERROR, LISTING)


WHOLE = EHLO + b"STARTTLS\r\n" + EHLO + PLAIN + MAIL + RCPT + DATA + message() + QUIT
relay("STARTTLS, AUTH PLAIN, the form's SERVER ignored",
      [G, OFFERS_TLS, StartTls(GOOD), OFFERS_AUTH, b"235 ok\r\n"] + AFTER_LOGIN, WHOLE, sent())
relay("multi-line EHLO replies in pieces",
      [G, Chunks(b"250-mx.test\r\n250-STAR", b"TTLS\r\n250 SIZE 1\r\n"), StartTls(GOOD),
       Chunks(b"250-mx.test\r\n", b"250-AUTH LOGIN PLAIN\r", b"\n250 8BITMIME\r\n"),
       b"235 ok\r\n"] + AFTER_LOGIN, WHOLE, sent())
relay("an EHLO reply over 64 KiB says so",
      [G, b"250-mx.test\r\n" + b"250-X-" + b"y" * 70000 + b"\r\n250 STARTTLS\r\n", BYE],
      EHLO + QUIT, refused("Reply too long!<br>\n"))
relay("no STARTTLS offered: nothing more sent", [G, b"250-mx.test\r\n250 AUTH PLAIN\r\n", OK],
      EHLO, refused("TLS not offered!<br>\n"))
relay("STARTTLS refused", [G, OFFERS_TLS, b"454 not now\r\n", OK], EHLO + b"STARTTLS\r\n",
      refused("TLS failed!<br>\n"))
_, peer = relay("an untrusted certificate: no login", [G, OFFERS_TLS, StartTls(STRANGER), OK],
                EHLO + b"STARTTLS\r\n", refused("TLS failed!<br>\n"))
checks.true("an untrusted certificate: the handshake failed", peer.handshakes != [True],
            peer.handshakes)
# A persistent worker resumes the relay's session, but only for the same
# relay and login: another login makes a session of its own. A CGI run
# always starts afresh.
CAROL = settings("carol", "relay = 127.0.0.1:25\nuser = carol\npassword = s3cret\n")
resumed = []
for name, config, plain in [("the first", STARTTLS_FILE, PLAIN), ("the next", STARTTLS_FILE, PLAIN),
                            ("another login", CAROL, b"AUTH PLAIN AGNhcm9sAHMzY3JldA==\r\n"),
                            ("the first login again", STARTTLS_FILE, PLAIN)]:
    _, peer = relay("resumption, " + name,
                    [G, OFFERS_TLS, StartTls(GOOD), OFFERS_AUTH, b"235 ok\r\n"] + AFTER_LOGIN,
                    EHLO + b"STARTTLS\r\n" + EHLO + plain + MAIL + RCPT + DATA + message() + QUIT,
                    sent(), VESTRANO_CONFIG=config)
    resumed += peer.resumed
checks.equal("sessions resumed per relay and login", resumed[1:],
             [True, False, True] if VIA_FASTCGI else [False, False, False])
relay("a certificate for another name: no login", [G, OFFERS_TLS, StartTls(OTHER), OK],
      EHLO + b"STARTTLS\r\n", refused("TLS failed!<br>\n"))
# The relay by its name: a certificate that names it among its subjectAltNames
# passes, one that names it only in the subject's CN does not.
BY_NAME = settings("by-name", "relay = localhost:25\nuser = ann\npassword = s3cret\n")
relay("the relay's name in subjectAltName",
      [G, OFFERS_TLS, StartTls(NAMED), OFFERS_AUTH, b"235 ok\r\n"] + AFTER_LOGIN, WHOLE, sent(),
      VESTRANO_CONFIG=BY_NAME)
relay("the relay's name only in the CN: no login", [G, OFFERS_TLS, StartTls(CN_ONLY), OK],
      EHLO + b"STARTTLS\r\n", refused("TLS failed!<br>\n"), VESTRANO_CONFIG=BY_NAME)
_, peer = relay("a handshake that never comes: the time-out",
                [G, OFFERS_TLS, b"220 go on\r\n", SILENT], None, refused("TLS failed!<br>\n"),
                most=4.5)
after = peer.received[len(EHLO + b"STARTTLS\r\n"):]
checks.true("a handshake that never comes: only the client's hello after STARTTLS",
            peer.received.startswith(EHLO + b"STARTTLS\r\n") and after[:1] == b"\x16" and
            b"AUTH" not in after, peer.received[:200])
# A web server that gives up during the handshake: the wait ends at once.
listener = Peer([G, OFFERS_TLS, b"220 go on\r\n", SILENT])
env, body = request(VESTRANO_CONFIG=settings("slow", LOGIN, timeout=30))
start = time.monotonic()
out, status = run(exe, env, body, terminate_after=0.5)
took = time.monotonic() - start
received = listener.finish()
checks.true("SIGTERM in the handshake: ends long before the 30-s time-out", took < 3, took)
if not VIA_FASTCGI:  # a FastCGI web server that gives up reads no more page
    checks.equal("SIGTERM in the handshake: page", out,
                 HEADER + refused("TLS failed!<br>\n") + CLOSING)
checks.true("SIGTERM in the handshake: no login", b"AUTH" not in received, received[:200])
relay("535 to AUTH: no mail",
      [G, OFFERS_TLS, StartTls(GOOD), OFFERS_AUTH, b"535 5.7.8 bad credentials\r\n", OK],
      EHLO + b"STARTTLS\r\n" + EHLO + PLAIN, refused("Login refused!<br>\n"))
relay("AUTH LOGIN when PLAIN is not offered",
      [G, OFFERS_TLS, StartTls(GOOD), b"250-mx.test\r\n250 AUTH LOGIN\r\n", b"334 VXNlcm5hbWU6\r\n",
       b"334 UGFzc3dvcmQ6\r\n", b"235 ok\r\n"] + AFTER_LOGIN,
      EHLO + b"STARTTLS\r\n" + EHLO + b"AUTH LOGIN\r\nYW5u\r\nczNjcmV0\r\n" + MAIL + RCPT + DATA +
      message(body=b"name: Ann\r\nmsg: Hi there\r\n") + QUIT, sent())
relay("no login offered: nothing more sent",
      [G, OFFERS_TLS, StartTls(GOOD), b"250-mx.test\r\n250 AUTH CRAM-MD5\r\n", OK],
      EHLO + b"STARTTLS\r\n" + EHLO, refused("Login not offered!<br>\n"))

# An 8-bit body: BODY=8BITMIME where it is offered, else quoted-printable.
EIGHT = QUERY.replace("Ann&", "J%C3%BCrgen&")
listing = b"<b>name:</b> J\xc3\xbcrgen<br>\n<b>msg:</b> Hi there<br>\n"
relay("8BITMIME offered: an 8-bit body says so",
      [G, OFFERS_TLS, StartTls(GOOD), OFFERS_AUTH, b"235 ok\r\n"] + AFTER_LOGIN,
      EHLO + b"STARTTLS\r\n" + EHLO + PLAIN + b"MAIL FROM:<ann@example.com> BODY=8BITMIME\r\n" +
      RCPT + DATA + message(b"name: J\xc3\xbcrgen\r\nmsg: Hi there\r\n", b"UTF-8", b"8bit") + QUIT,
      template(SENT, listing), query=EIGHT)
relay("no 8BITMIME: the 8-bit body goes quoted-printable",
      [G, OFFERS_TLS, StartTls(GOOD), b"250-mx.test\r\n250 AUTH PLAIN\r\n", b"235 ok\r\n"] +
      AFTER_LOGIN,
      EHLO + b"STARTTLS\r\n" + EHLO + PLAIN + MAIL + RCPT + DATA +
      message(b"name: J=C3=BCrgen\r\nmsg: Hi there\r\n", b"UTF-8", b"quoted-printable") + QUIT,
      template(SENT, listing), query=EIGHT)

# TLS from the first byte, and no login.
IMPLICIT = settings("implicit", "relay = 127.0.0.1:25\ntls = implicit\n")
relay("implicit TLS without a login",
      [G, b"250-mx.test\r\n250 8BITMIME\r\n"] + AFTER_LOGIN,
      EHLO + MAIL + RCPT + DATA + message() + QUIT, sent(), tls=GOOD, VESTRANO_CONFIG=IMPLICIT)
relay("implicit TLS with an untrusted certificate", [G, OK], b"", refused("TLS failed!<br>\n"),
      tls=STRANGER, VESTRANO_CONFIG=IMPLICIT)

# The debug page shows the TLS session, never the login.
out, _ = relay("debug: the dialogue", [G, OFFERS_TLS, StartTls(GOOD), OFFERS_AUTH,
                                       b"235 ok\r\n"] + AFTER_LOGIN, WHOLE, None,
               program=debug_exe)
checks.true("debug: TLS version, cipher and name shown",
            b"<pre>TLS: TLSv1.3 " in out and b", certificate verified for 127.0.0.1</pre>" in out,
            out[:2000])
checks.true("debug: the login masked", b"AUTH PLAIN xxxxxx" in out and b"AGFubgBz" not in out
            and b"s3cret" not in out, out[:3000])
out, _ = relay("debug: an untrusted certificate", [G, OFFERS_TLS, StartTls(STRANGER), OK],
               EHLO + b"STARTTLS\r\n", None, program=debug_exe)
checks.true("debug: OpenSSL's reason shown", b"TLS failed: " in out, out[:2000])

# A login never goes out in the clear: the file is refused.
CLEAR = settings("clear", "relay = 127.0.0.1:25\ntls = off\nuser = ann\npassword = s3cret\n")
listener = Peer([G, OK])
env, body = request(VESTRANO_CONFIG=CLEAR)
errors = []
out, _ = run(exe, env, body, errors=errors)
checks.equal("a login with tls off: nothing sent", listener.finish(), b"")
checks.equal("a login with tls off: settings error", (out, errors),
             (HEADER + page("Settings error!<br>\n") + template(ERROR, LISTING) + CLOSING,
              [("Vestrano: settings error: %s: a login needs TLS: tls is off\n" % CLEAR).encode()]))

checks.finish()
