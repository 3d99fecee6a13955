"""Fewer round trips to the relay, as a scripted peer on 127.0.0.1:25 that
offers PIPELINING and CHUNKING meets them: which commands arrive in one read,
the replies checked in order, no message after a refusal, QUIT not waited
for; a worker's connection kept between forms (relay_keep) with RSET first,
closed once its time is up, replaced when the relay closed it, and never a
message sent twice; every TLS session ticket kept. Usage:
pipelining_test.py VESTRANO."""

import os
import re
import ssl
import sys
import tempfile
import time

from harness import CLOSING, ERROR, HEADER, SENT, VIA_FASTCGI, Checks, page, run, template
from smtp_peer import CLOSE, CloseAfter, Peer
from verify_service import make_certificates

exe = sys.argv[1]
checks = Checks()
scratch = tempfile.mkdtemp(prefix="vestrano-pipelining-")

G, OK, GO = b"220 mx.test ESMTP\r\n", b"250 ok\r\n", b"354 go ahead\r\n"
BOTH = b"250-mx.test\r\n250-PIPELINING\r\n250-8BITMIME\r\n250 CHUNKING\r\n"
PIPELINING = b"250-mx.test\r\n250-PIPELINING\r\n250 8BITMIME\r\n"
EHLO = re.compile(rb"^EHLO [^\r]+\r\n")
MAIL, RCPT = b"MAIL FROM:<ann@example.com>\r\n", b"RCPT TO:<bob@example.org>\r\n"
COPY = b"RCPT TO:<office@example.com>\r\n"
QUERY = ("FROM=ann%40example.com&TO=bob%40example.org&SUBJECT=Hello&name=Ann"
         "&msg=Hi%0D%0A.dotted")
LISTING = b"<b>name:</b> Ann<br>\n<b>msg:</b> Hi\r\n.dotted<br>\n"
TEXT = (b"Subject: Hello\r\nTo: bob@example.org\r\nFrom: ann@example.com\r\nDate: DATE\r\n"
        b"Message-ID: ID\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n"
        b"Content-Transfer-Encoding: 7bit\r\n\r\nname: Ann\r\nmsg: Hi\r\n.dotted\r\n\r\n\r\n")
WIRE = TEXT.replace(b"\r\n.dotted", b"\r\n..dotted") + b".\r\n"


def settings(name, text="", tls="off"):
    path = os.path.join(scratch, name + ".conf")
    with open(path, "w") as f:
        f.write("relay = 127.0.0.1:25\ntls = %s\ntimeout = 2\n%s" % (tls, text))
    return path


def counted(match):
    """A BDAT's count, checked against what follows it in the read."""
    size = int(match.group(1))
    return b"BDAT %s LAST\r\n" % (b"N" if len(match.group(2)) == size else b"WRONG") + \
        match.group(2)


def unstamped(data):
    data = re.sub(rb"BDAT (\d+) LAST\r\n(.*)", counted, data, flags=re.S)
    data = re.sub(rb"(?<=\nDate: )[^\r]+", b"DATE", data)
    return re.sub(rb"(?<=\nMessage-ID: )[^\r]+", b"ID", data)


def bdat(text):
    return b"BDAT N LAST\r\n" + text


def post(config, query=QUERY):
    env = {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": str(len(query)),
           "REMOTE_ADDR": "127.0.0.1", "VESTRANO_CONFIG": config}
    out, _ = run(exe, env, query.encode())
    return out


def talk(config, scripts, posts=None):
    """Posts the form once for each entry of scripts (a list of connection
    scripts for the peer), or posts times; the peer, the pages and each
    connection's reads after EHLO, unstamped."""
    peer = Peer([], scripts=scripts)
    pages = [post(config) for _ in range(posts or len(scripts))]
    peer.finish()
    reads = [[unstamped(EHLO.sub(b"", r)) for r in each if not r.startswith(b"EHLO ")]
             for each in peer.reads_each]
    return peer, pages, reads


def sent():
    return HEADER + template(SENT, LISTING) + CLOSING


def refused(line=""):
    return HEADER + page(line) + template(ERROR, LISTING) + CLOSING


PLAIN = settings("plain")
# Both offered, one recipient: one write holds the envelope and the message
# (no dot rule), one wait for its replies; QUIT goes after and is not waited for.
_, pages, reads = talk(PLAIN, [[G, BOTH, OK, OK, OK, b"221 bye\r\n"]])
checks.equal("CHUNKING: the page", unstamped(pages[0]), sent())
checks.equal("CHUNKING: one read for MAIL, RCPT and BDAT LAST, then QUIT", reads,
             [[MAIL + RCPT + bdat(TEXT), b"QUIT\r\n"]])
# PIPELINING alone: MAIL, RCPT and DATA as one group, then the text.
_, pages, reads = talk(PLAIN, [[G, PIPELINING, OK, OK, GO, OK]])
checks.equal("PIPELINING: the page", unstamped(pages[0]), sent())
checks.equal("PIPELINING: one read for MAIL, RCPT and DATA, then the text", reads,
             [[MAIL + RCPT + b"DATA\r\n", WIRE, b"QUIT\r\n"]])
# Several recipients: the message waits for every RCPT's reply, so that it
# never reaches one after another was refused.
COPIES = settings("copies", "cc = office@example.com\n")
_, pages, reads = talk(COPIES, [[G, BOTH, OK, OK, OK, GO, OK]])
checks.true("two recipients: DATA in the group", reads and reads[0][:1] == [
    MAIL + RCPT + COPY + b"DATA\r\n"], reads)
# Replies are checked in order: a 550 at the second RCPT refuses the form,
# and the DATA the server may have taken is answered by a reset, no text.
peer, pages, reads = talk(COPIES, [[G, BOTH, OK, OK, b"550 5.1.1 no such user\r\n", GO]])
checks.equal("550 at the second RCPT: the page", unstamped(pages[0]), refused())
checks.equal("550 at the second RCPT: nothing after the group", reads,
             [[MAIL + RCPT + COPY + b"DATA\r\n"]])
_, pages, reads = talk(PLAIN, [[G, BOTH, b"550 5.7.1 sender refused\r\n",
                                b"503 5.5.1 no recipients\r\n", b"503 5.5.1 no recipients\r\n"]])
checks.equal("MAIL refused: the page", unstamped(pages[0]), refused())
checks.equal("MAIL refused: the group, then QUIT", reads,
             [[MAIL + RCPT + bdat(TEXT), b"QUIT\r\n"]])
# A 4xx after BDAT: the spool keeps it, once.
SPOOL = os.path.join(scratch, "spool")
os.mkdir(SPOOL)
SPOOLED = settings("spooled", "spool = %s\n" % SPOOL)
_, pages, _ = talk(SPOOLED, [[G, BOTH, OK, OK, b"451 4.3.0 try again later\r\n"]])
checks.equal("451 after BDAT: the page", unstamped(pages[0]), sent())
checks.equal("451 after BDAT: spooled once", len(os.listdir(os.path.join(SPOOL, "new"))), 1)
# The relay path's MAIL FROM has no space after the colon even without
# PIPELINING, each command then waiting for its reply.
_, pages, reads = talk(PLAIN, [[G, b"250 mx.test\r\n", OK, OK, GO, OK]])
checks.equal("neither offered: one command per read", reads,
             [[MAIL, RCPT, b"DATA\r\n", WIRE, b"QUIT\r\n"]])

# A worker keeps its connection for the next form: RSET leads that group,
# and nothing waits for a QUIT in between. A CGI run has no next form.
KEEP = settings("keep", "relay_keep = 1\n")
ONE = [MAIL + RCPT + bdat(TEXT)]
peer, pages, reads = talk(KEEP, [[G, BOTH, OK, OK, OK, OK, OK, OK, OK]] if VIA_FASTCGI else
                          [[G, BOTH, OK, OK, OK], [G, BOTH, OK, OK, OK]], posts=2)
checks.equal("relay_keep: both pages", [unstamped(p) for p in pages], [sent(), sent()])
if VIA_FASTCGI:
    # The second form pays one write and one wait; the idle second passes
    # and the worker says QUIT while it waits for a request.
    checks.equal("relay_keep: one connection, RSET first, QUIT once idle", reads,
                 [ONE + [b"RSET\r\n" + MAIL + RCPT + bdat(TEXT), b"QUIT\r\n"]])
else:
    checks.equal("relay_keep in a CGI run: a connection each", reads,
                 [ONE + [b"QUIT\r\n"], ONE + [b"QUIT\r\n"]])
if VIA_FASTCGI:
    # The relay closed the kept connection meanwhile: a new one, sent once.
    peer, pages, reads = talk(KEEP, [[G, BOTH, OK, OK, OK, CloseAfter(0)],
                                     [G, BOTH, OK, OK, OK]])
    checks.equal("closed by the relay: sent once on a new connection", reads,
                 [ONE, ONE + [b"QUIT\r\n"]])
    # A kept connection that fails before the message's end (421 at RSET):
    # the message goes on a new one.
    peer = Peer([], scripts=[[G, BOTH, OK, OK, OK, b"421 4.4.2 closing\r\n", CLOSE],
                             [G, BOTH, OK, OK, OK]])
    pages = [post(KEEP), post(KEEP)]
    peer.finish()
    messages = peer.received.count(b"BDAT ")
    checks.equal("421 at RSET: both pages", [unstamped(p) for p in pages], [sent(), sent()])
    checks.equal("421 at RSET: the second message sent again once", messages, 3)
    checks.equal("421 at RSET: taken twice in all",
                 sum(unstamped(r).count(b"BDAT") for r in peer.received_each[1:]), 1)
    # After the message's end has gone out it is never sent again: the
    # relay closing then leaves it to the spool.
    KEPT_SPOOL = os.path.join(scratch, "kept-spool")
    os.mkdir(KEPT_SPOOL)
    KEPT_SPOOLED = settings("kept-spooled", "relay_keep = 1\nspool = %s\n" % KEPT_SPOOL)
    peer = Peer([], scripts=[[G, BOTH, OK, OK, OK, OK, OK, OK, CLOSE], [G, BOTH, OK, OK, OK]])
    pages = [post(KEPT_SPOOLED), post(KEPT_SPOOLED)]
    time.sleep(0.3)
    peer.stopped = True
    peer.join(5)
    checks.equal("closed after BDAT: both pages", [unstamped(p) for p in pages], [sent(), sent()])
    checks.equal("closed after BDAT: one connection, nothing sent again", peer.connections, 1)
    checks.equal("closed after BDAT: spooled",
                 len(os.listdir(os.path.join(KEPT_SPOOL, "new"))), 1)


# Every ticket the relay issues is kept, and one that resumed is kept again:
# a relay that issues one ticket on a full handshake and none on a resumed
# one (as Postfix) is resumed every time after the first, not every other
# time; one that issues two is resumed with the newest.
make_certificates(scratch)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(os.path.join(scratch, "service.pem"),
                        os.path.join(scratch, "service.key"))
TLS = settings("tls", "ca = %s/ca.pem\n" % scratch, tls="implicit")
resumed = []
for issued in (1, 0, 0, 0, 2, 0):
    context.num_tickets = issued
    peer = Peer([G, BOTH, OK, OK, OK], tls=context)
    post(TLS)
    peer.finish()
    resumed += peer.resumed
checks.equal("TLS: every ticket kept", resumed,
             [False, True, True, True, True, True] if VIA_FASTCGI else [False] * 6)

if checks.failed:
    sys.exit("%d failed: %s" % (len(checks.failed), ", ".join(checks.failed)))
print("pipelining: %d checks passed" % checks.passed)
