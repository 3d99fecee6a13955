"""The spool and the log as a site meets them when mail fails: each failure
that may pass leaves the message in the spool and the visitor gets the sent
page; a refusal keeps it in failed/ and the visitor gets today's error page;
--flush delivers each spooled message once, byte for byte as stored, under a
lock, and gives up after spool_days; a spool that cannot be written gives
today's page; every outcome has its log line, none with a field's value.
Usage: spool_test.py VESTRANO."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from harness import CLOSING, ERROR, HEADER, SENT, Checks, page, run, template

from smtp_peer import CLOSE, SILENT, Chunks, Peer

exe = sys.argv[1]
checks = Checks()
scratch = tempfile.mkdtemp(prefix="vestrano-spool-")
# The program as installed, for --flush from the shell.
installed = os.path.join(scratch, "vestrano.cgi")
shutil.copy(exe, installed)

G, OK, GO, BYE = b"220 mx.test ready\r\n", b"250 ok\r\n", b"354 go ahead\r\n", b"221 bye\r\n"
HAPPY = [G, OK, OK, OK, GO, b"250 2.0.0 Ok: queued as 4XyZ\r\n", BYE]
SECRET = "Ann+Secretname"


def query(token):
    return ("SERVER=localhost&FROM=visitor%40example.net&TO=bob%40example.org&SUBJECT=Token+" +
            token + "&name=" + SECRET + "&msg=.a+line+with+a+dot%0D%0A..two")


LISTING_OF = lambda token: (b"<b>name:</b> Ann Secretname<br>\n"  # noqa: E731
                            b"<b>msg:</b> .a line with a dot\r\n..two<br>\n")


def spool_settings(name, extra=""):
    spool = os.path.join(scratch, name)
    os.mkdir(spool)
    log = os.path.join(scratch, name + ".log")
    path = os.path.join(scratch, name + ".conf")
    with open(path, "w") as f:
        f.write("timeout = 2\nspool = %s\nlog = %s\n%s" % (spool, log, extra))
    return path, spool, log


def folder(spool, name):
    d = os.path.join(spool, name)
    return sorted(os.listdir(d)) if os.path.isdir(d) else []


def post(config, token, script=None, **extra):
    body = query(token).encode()
    env = {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": str(len(body)),
           "REMOTE_ADDR": "192.0.2.7", "VESTRANO_CONFIG": config}
    env.update(extra)
    listener = Peer(script) if script is not None else None
    out, _ = run(exe, env, body, timeout=60)
    return (listener.finish() if listener else b""), out


def log_lines(log):
    if not os.path.exists(log):
        return []
    with open(log) as f:
        return f.read().splitlines()


def flush(config, wait=True):
    proc = subprocess.Popen([installed, "--flush", config], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env={"PATH": "/usr/bin:/bin"})
    if not wait:
        return proc
    out, err = proc.communicate(timeout=120)
    return proc.returncode, out.decode(), err.decode()


def data_of(received):
    """What the peer took after DATA, the dot rule undone and the end mark cut."""
    start = received.index(b"DATA\r\n") + 6
    end = received.index(b"\r\n.\r\n", start) + 2
    return re.sub(rb"(?m)^\.", b"", received[start:end].replace(b"\r\n", b"\n")).replace(
        b"\n", b"\r\n")


SENT_PAGE = lambda token: HEADER + template(SENT, LISTING_OF(token)) + CLOSING  # noqa: E731

# Each failure that may pass: the message waits, the visitor is told "sent".
config, spool, log = spool_settings("temporary")
for n, (name, script) in enumerate((
        ("no connection", None),
        ("a time-out", [G, OK, SILENT]),
        ("421 at the greeting", [b"421 mx.test busy, try later\r\n", CLOSE]),
        ("451 at RCPT", [G, OK, OK, b"451 4.3.0 try again later\r\n", BYE]),
        ("the connection dropped after DATA", [G, OK, OK, OK, GO, CLOSE]))):
    _, out = post(config, "temp%d" % n, script)
    checks.equal(name + ": the sent page", out, SENT_PAGE("temp%d" % n))
    checks.equal(name + ": spooled", len(folder(spool, "new")), n + 1)
    line = log_lines(log)[-1] if log_lines(log) else ""
    checks.true(name + ": logged as spooled", " outcome=spooled " in line and
                " queue=" in line and " client=192.0.2.7" in line, line)
checks.equal("each spooled message has its envelope", folder(spool, "envelope"),
             folder(spool, "new"))
checks.equal("nothing left in tmp/", folder(spool, "tmp"), [])

# A script that asks for JSON learns the message waits.
received, out = post(config, "json", None, HTTP_ACCEPT="application/json")
checks.true("JSON: 202 and queued", out.startswith(b"Status: 202 Accepted\r\n") and
            out.endswith(b'{"ok":true,"queued":true}'), out)
newest = max(folder(spool, "new"), key=lambda n: os.path.getmtime(os.path.join(spool, "new", n)))
for sub in ("new", "envelope"):  # out of the way of what follows
    os.unlink(os.path.join(spool, sub, newest))

# A refusal: today's error page, the message kept in failed/.
_, out = post(config, "refused", [G, OK, OK, b"550 5.1.1 no such user\r\n", BYE])
checks.equal("550 at RCPT: today's error page", out,
             HEADER + template(ERROR, LISTING_OF("refused")) + CLOSING)
checks.equal("550 at RCPT: kept in failed/", len(folder(spool, "failed")), 1)
checks.true("550 at RCPT: logged as refused", " outcome=refused " in log_lines(log)[-1] and
            " smtpstatus=550 " in log_lines(log)[-1], log_lines(log)[-1:])
with open(os.path.join(spool, "failed", folder(spool, "failed")[0]), "rb") as f:
    kept = f.read()
checks.true("failed/ holds a message a mail client opens",
            kept.startswith(b"Subject: Token refused\r\n") and not kept.endswith(b".\r\n"),
            kept[:80])

# --flush: every spooled message once, as stored, oldest first: by the
# second and the microsecond that begin a maildir name.
names = sorted(folder(spool, "new"), key=lambda n: (int(n.split(".")[0]),
                                                   int(re.search(r"\.M(\d+)", n).group(1))))
stored = {}
for name in names:
    with open(os.path.join(spool, "new", name), "rb") as f:
        stored[name] = f.read()
listener = Peer(HAPPY, count=len(names))
status, out, err = flush(config)
received = listener.finish()
checks.equal("flush: exit status", status, 0)
checks.equal("flush: summary", out, "vestrano --flush: 5 sent, 0 kept for later, "
             "0 moved to failed/\n")
checks.equal("flush: nothing on standard error", err, "")
checks.equal("flush: the spool emptied", (folder(spool, "new"), folder(spool, "envelope")),
             ([], [os.path.basename(n) for n in folder(spool, "envelope")
               if n in folder(spool, "failed")]))
each = listener.received_each
checks.equal("flush: one connection per message", len(each), len(names))
for i, name in enumerate(names):
    if i < len(each) and b"DATA\r\n" in each[i]:
        checks.equal("flush %d: the stored file is what the server got" % i, data_of(each[i]),
                     stored[name])
        checks.true("flush %d: oldest first" % i, b"Token temp%d" % i in each[i], each[i][:200])
        checks.true("flush %d: the envelope" % i,
                    each[i].startswith(b"HELO 192.0.2.7\r\nMAIL FROM: <visitor@example.net>\r\n"
                                       b"RCPT TO: <bob@example.org>\r\nDATA\r\n"), each[i][:120])
flushed = [line for line in log_lines(log) if " queue=" in line][-len(names):]
checks.true("flush: each attempt logged", all(" outcome=sent " in line and
                                              " smtpmsg='250 2.0.0 Ok: queued as 4XyZ'" in line
                                              for line in flushed), flushed)
# The line of the real delivery names the message as the provider's log does.
checks.equal("flush: each line has the message's Message-ID",
             [re.search(r" message-id=(\S+) ", line).group(1) if " message-id=" in line else None
              for line in flushed],
             [re.search(rb"\nMessage-ID: (\S+)\r?\n", stored[name]).group(1).decode()
              for name in names[-len(flushed):]])

# A temporary failure at --flush keeps the message, counted.
post(config, "again", None)
status, out, _ = flush(config)
checks.equal("flush, no server: exit 75", status, 75)
checks.equal("flush, no server: kept", len(folder(spool, "new")), 1)
with open(os.path.join(spool, "envelope", folder(spool, "new")[0])) as f:
    envelope = f.read()
checks.true("flush, no server: the attempt counted", "\nattempts 2\n" in envelope, envelope)

# spool_days: a message older than that goes to failed/.
with open(os.path.join(spool, "envelope", folder(spool, "new")[0]), "w") as f:
    f.write(re.sub(r"\nfirst \d+", "\nfirst 1000", envelope))  # 1970: long past any spool_days
status, out, _ = flush(config)
checks.equal("flush, expired: exit 1", status, 1)
checks.equal("flush, expired: moved to failed/", (len(folder(spool, "new")),
                                                   len(folder(spool, "failed"))), (0, 2))
checks.true("flush, expired: logged", " outcome=expired " in log_lines(log)[-1], log_lines(log)[-1:])

# Two runs at once send each message once.
config2, spool2, log2 = spool_settings("twice")
for n in range(3):
    post(config2, "twice%d" % n, None)
slow = [Chunks(b"220 mx.test", b" ready\r\n", pause=0.4)] + HAPPY[1:]
listener = Peer(slow, count=3)
first, second = flush(config2, wait=False), flush(config2, wait=False)
outs = [p.communicate(timeout=120)[0].decode() for p in (first, second)]
received = listener.finish()
for n in range(3):
    checks.equal("two runs: message %d sent once" % n, received.count(b"Subject: Token twice%d\r\n"
                                                                        % n), 1)
checks.true("two runs: the second leaves it to the first",
            any("another run is flushing" in o for o in outs), outs)
checks.equal("two runs: the spool emptied", folder(spool2, "new"), [])

# A spool that cannot take the message: today's page, and the log says why.
config3, spool3, log3 = spool_settings("full", "spool_max = 1\n")
post(config3, "fills", None)
_, out = post(config3, "over", None)
checks.equal("a full spool: today's page", out, HEADER + page("Error connecting to socket!<br>") +
             CLOSING)
checks.true("a full spool: logged", " outcome=failed " in log_lines(log3)[-1] and
            "error=spool-not-written" in log_lines(log3)[-1], log_lines(log3)[-1:])
config4, spool4, log4 = spool_settings("gone")
os.rmdir(spool4)
_, out = post(config4, "gone", [G, OK, OK, b"452 4.3.1 out of room\r\n", BYE])
checks.equal("a missing spool: today's error page", out,
             HEADER + template(ERROR, LISTING_OF("gone")) + CLOSING)

# The log line of each outcome, and never a field's value in any.
config5, spool5, log5 = spool_settings("outcomes", "honeypot = website\nmax_form = 300\n"
                                       "recipients = bob@example.org\nreferers = example.com\n")
OUTCOMES = [
    ("sent", dict(script=HAPPY, HTTP_ORIGIN="https://example.com")),
    ("robot", dict(query_extra="&website=x", HTTP_ORIGIN="https://example.com")),
    ("not-allowed", dict(HTTP_ORIGIN="https://evil.example")),
    ("too-large", dict(query_extra="&pad=" + "x" * 400, HTTP_ORIGIN="https://example.com")),
]
for outcome, extra in OUTCOMES:
    tail = extra.pop("query_extra", "")
    body = (query(outcome) + tail).encode()
    env = {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": str(len(body)), "REMOTE_ADDR": "192.0.2.7",
           "VESTRANO_CONFIG": config5}
    script = extra.pop("script", None)
    env.update(extra)
    listener = Peer(script) if script else None
    run(exe, env, body, timeout=60)
    if listener:
        listener.finish()
    line = log_lines(log5)[-1]
    checks.true("log: " + outcome, line.split()[1] == "outcome=" + outcome, line)
run(exe, {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": "10", "CONTENT_TYPE":
          "multipart/form-data; boundary=b", "VESTRANO_CONFIG": config5,
          "HTTP_ORIGIN": "https://example.com"}, b"--b\r\n\r\nx\r\n")
checks.true("log: unreadable", " outcome=unreadable " in log_lines(log5)[-1], log_lines(log5)[-1])
broken = os.path.join(scratch, "broken.conf")
with open(broken, "w") as f:
    f.write("log = %s\nrecipient = typo\n" % log5)
run(exe, {"REQUEST_METHOD": "GET", "QUERY_STRING": "a=b", "VESTRANO_CONFIG": broken},
    errors=[])
checks.true("log: settings-error", " outcome=settings-error " in log_lines(log5)[-1],
            log_lines(log5)[-1])
sent_line = [line for line in log_lines(log5) if "outcome=sent" in line][0]
checks.true("log: sent has its fields", re.search(
    r"^\S+ outcome=sent settings=\S+ server=localhost tls=off auth=off recipients=bob@example.org "
    r"size=\d+ message-id=<[^ ]+> smtpstatus=250 smtpmsg='250 2.0.0 Ok: queued as 4XyZ' "
    r"duration=\d+\.\d{3} client=192\.0\.2\.7$", sent_line), sent_line)
# The fail2ban filter the README gives finds the robot's address.
with open(os.path.join(os.path.dirname(__file__), "..", "..", "deploy", "fail2ban-filter.conf")) as f:
    failregex = re.search(r"^failregex = (.*)$", f.read(), re.M).group(1)
pattern = failregex.replace("<HOST>", r"(?P<host>\S+)")
robots = [m.group("host") for m in map(re.compile(pattern).search, log_lines(log5)) if m]
checks.equal("fail2ban: the robot and the foreign page, by address", robots,
             ["192.0.2.7", "192.0.2.7"])
everything = "\n".join(log_lines(log) + log_lines(log3) + log_lines(log5))
for value in ("Secretname", "visitor@example.net", "Token", "line with a dot"):
    checks.true("no log line holds %r" % value, value not in everything,
                [line for line in everything.splitlines() if value in line][:2])

checks.finish()
