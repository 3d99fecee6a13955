"""deliver = after-answer: the message is in the spool before the visitor is
told it is sent, the answer comes at once, and the delivery follows it (a
CGI run's detached child, a FastCGI pool's sender) against the scripted
peer on 127.0.0.1:25: the relay accepting, slow, refusing and down; a burst
through a worker's pool on one kept connection; nothing lost or doubled.
Usage: after_answer_test.py VESTRANO."""

import json
import os
import subprocess
import sys
import tempfile
import time

from harness import CLOSING, HEADER, SENT, VIA_FASTCGI, Checks, run, template
from smtp_peer import Chunks, Peer

exe = sys.argv[1]
checks = Checks()
scratch = tempfile.mkdtemp(prefix="vestrano-after-")

G, OK = b"220 mx.test ESMTP\r\n", b"250 ok\r\n"
OFFER = b"250-mx.test\r\n250-PIPELINING\r\n250 CHUNKING\r\n"
ACCEPT = [G, OFFER, OK, OK, OK]
QUERY = "FROM=ann%40example.com&TO=bob%40example.org&SUBJECT=Hello&name=Ann"
LISTING = b"<b>name:</b> Ann<br>\n"


def settings(name, extra=""):
    spool = os.path.join(scratch, name + "-spool")
    os.mkdir(spool)
    log = os.path.join(scratch, name + ".log")
    path = os.path.join(scratch, name + ".conf")
    with open(path, "w") as f:
        f.write("relay = 127.0.0.1:25\ntls = off\ntimeout = 2\ndeliver = after-answer\n"
                "spool = %s\nlog = %s\n%s" % (spool, log, extra))
    return path, spool, log


def post(config, **extra):
    env = {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": str(len(QUERY)),
           "REMOTE_ADDR": "127.0.0.1", "VESTRANO_CONFIG": config}
    env.update(extra)
    started = time.monotonic()
    out, _ = run(exe, env, QUERY.encode())
    return out, time.monotonic() - started


def waiting(spool, folder="new"):
    path = os.path.join(spool, folder)
    return sorted(os.listdir(path)) if os.path.isdir(path) else []


def settle(condition, most=8.0):
    deadline = time.monotonic() + most
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.05)
    return condition()


def outcomes(log):
    if not os.path.exists(log):
        return []
    with open(log) as f:
        return [word.split("=", 1)[1] for line in f for word in line.split()
                if word.startswith("outcome=")]


SENT_PAGE = HEADER + template(SENT, LISTING) + CLOSING

# The relay takes it: the page is sent.html alone (the message is queued), at
# once; the delivery follows, once, and the spool is empty again.
config, spool, log = settings("accepting")
peer = Peer(ACCEPT)
out, _ = post(config)
checks.equal("accepting: the queued page", out, SENT_PAGE)
checks.true("accepting: delivered, the spool empty",
            settle(lambda: not waiting(spool) and b"BDAT" in peer.received), waiting(spool))
peer.finish()
checks.equal("accepting: one message", peer.received.count(b"BDAT "), 1)
checks.true("accepting: logged queued, then sent",
            settle(lambda: outcomes(log) == ["queued", "sent"]), outcomes(log))

# A relay slow to greet: the visitor does not wait for it.
config, spool, log = settings("slow")
peer = Peer([Chunks(b"", G, pause=1.5), OFFER, OK, OK, OK])
out, took = post(config)
checks.equal("slow relay: the page", out, SENT_PAGE)
checks.true("slow relay: answered before the delivery", took < 1.2, took)
checks.true("slow relay: still delivered", settle(lambda: not waiting(spool)), waiting(spool))
peer.finish()
checks.equal("slow relay: one message", peer.received.count(b"BDAT "), 1)

# JSON: 202 and queued.
config, spool, log = settings("json")
peer = Peer(ACCEPT)
out, _ = post(config, HTTP_ACCEPT="application/json")
head, _, body = out.partition(b"\r\n\r\n")
checks.true("JSON: 202", b"Status: 202" in head, head)
checks.equal("JSON: queued", json.loads(body), {"ok": True, "queued": True})
settle(lambda: not waiting(spool))
peer.finish()

# The relay refuses: the visitor was told it is sent (the site has it), and
# the owner finds it in failed/, the log saying so.
config, spool, log = settings("refusing")
peer = Peer([G, OFFER, OK, b"550 5.1.1 no such user\r\n", b"503 no recipients\r\n"])
out, _ = post(config)
checks.equal("refusing: the page", out, SENT_PAGE)
checks.true("refusing: in failed/", settle(lambda: len(waiting(spool, "failed")) == 1),
            waiting(spool, "failed"))
peer.finish()
checks.true("refusing: logged", settle(lambda: outcomes(log) == ["queued", "refused"]),
            outcomes(log))

# The relay down: the message waits in new/ for --flush, which then sends it.
config, spool, log = settings("down")
out, _ = post(config)
checks.equal("down: the page", out, SENT_PAGE)
checks.true("down: tried and kept", settle(lambda: len(outcomes(log)) == 2), outcomes(log))
checks.equal("down: waits in new/", len(waiting(spool)), 1)
peer = Peer(ACCEPT)
env = {k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")}

flushed = subprocess.run([exe, "--flush", config], capture_output=True, env=env, timeout=30)
peer.finish()
checks.equal("down: --flush sends it", (flushed.returncode, waiting(spool),
                                        peer.received.count(b"BDAT ")), (0, [], 1))

# Without a spool: a settings error, nothing sent.
bad = os.path.join(scratch, "no-spool.conf")
with open(bad, "w") as f:
    f.write("relay = 127.0.0.1:25\ntls = off\ndeliver = after-answer\n")
errors = []
env = {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": str(len(QUERY)), "VESTRANO_CONFIG": bad}
out, _ = run(exe, env, QUERY.encode(), errors=errors)
checks.true("no spool: a settings error", b"Settings error!" in out and
            b"deliver after-answer needs a spool" in b"".join(
                e if isinstance(e, bytes) else e.encode() for e in errors), (out[:200], errors))

if VIA_FASTCGI:
    # A burst through the pool: every visitor answered at once, the pool's
    # sender delivering them in order on one kept connection.
    config, spool, log = settings("burst", "relay_keep = 2\n")
    peer = Peer([G, OFFER] + [OK] * 3 + [OK] * 4 * 4)
    pages = [post(config)[0] for _ in range(5)]
    checks.equal("burst: every page", pages, [SENT_PAGE] * 5)
    checks.true("burst: all delivered", settle(lambda: peer.received.count(b"BDAT ") == 5 and
                                               not waiting(spool)), waiting(spool))
    checks.equal("burst: one connection", peer.connections, 1)
    peer.finish()

if checks.failed:
    sys.exit("%d failed: %s" % (len(checks.failed), ", ".join(checks.failed)))
print("after-answer: %d checks passed" % checks.passed)
