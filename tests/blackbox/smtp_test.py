"""The mail dialogue as a mail server meets it: a scripted peer on port 25 of
a private network namespace records every byte, the page is compared byte
for byte. Usage: smtp_test.py VESTRANO VESTRANO_TEST VESTRANO_DEBUG VESTRANO_LOCKED
(the test builds with a 2-second server time-out; VESTRANO_TEST takes forms of
20,000 bytes at most)."""

import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

from harness import (BANNER, CLOSING, ERROR, HEADER, SENT, VIA_FASTCGI, Checks, page, run,
                     template)

from smtp_peer import CLOSE, RESET, SILENT, Chunks, CloseAfter, Peer, Stall

exe, quick_exe, debug_exe, locked_exe, sender_exe, guarded_exe = sys.argv[1:7]
checks = Checks()
scratch = tempfile.mkdtemp(prefix="vestrano-settings-")


def settings_file(name, text, mode=0o644):
    path = os.path.join(scratch, name)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


# Each built-in setting can come from a settings file instead: the default
# build with these files answers as the builds that have them built in.
LOCKED_FILE = settings_file("locked.conf", "# the allow-lists\ntimeout = 2\n"
                            "servers = localhost;Mail.Example.org\n"
                            "recipients = ann@example.com;@example.org\n")
SENDER_FILE = settings_file("sender.conf", "timeout = 2\nsender = forms@example.com\n")
GUARDED_FILE = settings_file("guarded.conf", "timeout = 2\nreferers = Example.com;[::1];127.0.0.1\n"
                             "honeypot = website\n")

# Each message carries its time and a unique identifier: their formats are
# checked wherever they appear, then they stand as DATE and ID.
DATE = (rb"(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)"
        rb" \d{4} \d\d:\d\d:\d\d [+-]\d{4}")
ATOM = rb"[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+"
ID_CORE = rb"\d+\.\d+\.[0-9a-f]{16}@" + ATOM + rb"(?:\." + ATOM + rb")*"
MESSAGE_ID = b"<" + ID_CORE + b">"


def unstamped(data):
    """The bytes with DATE and ID in place of valid values (escaped in a trace)."""
    data = re.sub(rb"(?<=\nDate: )" + DATE + rb"(?=\r)", b"DATE", data)
    return re.sub(rb"(?<=\nMessage-ID: )(?:" + MESSAGE_ID + rb"|&lt;" + ID_CORE + rb"&gt;)(?=\r)",
                  b"ID", data)


def mime(charset=b"us-ascii", encoding=b"7bit"):
    """The header lines after From, as unstamped() leaves them."""
    return (b"Date: DATE\r\nMessage-ID: ID\r\nMIME-Version: 1.0\r\n"
            b"Content-Type: text/plain; charset=" + charset + b"\r\n"
            b"Content-Transfer-Encoding: " + encoding + b"\r\n")


def soft_broken(line):
    """A line of characters that stand for themselves, as quoted-printable."""
    pieces = []
    while len(line) > 76:
        pieces.append(line[:75] + b"=\r\n")
        line = line[75:]
    return b"".join(pieces) + line + b"\r\n"


def message_ids(data):
    return re.findall(rb"\nMessage-ID: (" + MESSAGE_ID + rb")\r", data)

G, OK, GO, BYE = b"220 mx.test ready\r\n", b"250 ok\r\n", b"354 go ahead\r\n", b"221 bye\r\n"
HAPPY = [G, OK, OK, OK, GO, OK, BYE]

QUERY = ("SERVER=localhost&FROM=ann%40example.com&TO=bob%40example.org&SUBJECT=Hello"
         "&name=Ann&msg=Hi+there")
LISTING = b"<b>name:</b> Ann<br>\n<b>msg:</b> Hi there<br>\n"
HELO = b"HELO 127.0.0.1\r\n"
MAIL = b"MAIL FROM: <ann@example.com>\r\n"
RCPT = b"RCPT TO: <bob@example.org>\r\n"
DATA = b"DATA\r\n"
MESSAGE = (b"Subject: Hello\r\nTo: bob@example.org\r\nFrom: ann@example.com\r\n" + mime() +
           b"\r\nname: Ann\r\nmsg: Hi there\r\n\r\n\r\n.\r\n")
QUIT = b"QUIT\r\n"
WHOLE = HELO + MAIL + RCPT + DATA + MESSAGE + QUIT


def sent(listing=LISTING):
    return template(SENT, listing)


def refused(listing=LISTING):
    return template(ERROR, listing)


def request(query, remote="127.0.0.1", **extra):
    env = {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": str(len(query)), "REMOTE_ADDR": remote}
    env.update(extra)
    return env, query.encode("latin-1")


def converse(name, program, script, query, client, middle, peer=True, check_page=True, **extra):
    """Runs one request against the script; checks the bytes and the page."""
    listener = Peer(script) if peer else None
    env, body = request(query, **extra)
    start = time.monotonic()
    out, status = run(program, env, body, timeout=120)
    received = listener.finish() if listener else b""
    print("%5.1f s  %s" % (time.monotonic() - start, name))
    checks.equal(name + ": client bytes", unstamped(received), client)
    if check_page:
        checks.equal(name + ": page", unstamped(out), HEADER + middle + CLOSING)
    checks.equal(name + ": exit status", status, 0)
    return listener


def row(name, script, client, middle, program=exe, query=QUERY, bounded=None, **extra):
    """One dialogue: the server's script, the client bytes and the page
    expected between header and closing comment; bounded: seconds it may take."""
    return dict(name=name, script=script, client=client, middle=middle, program=program,
                query=query, bounded=bounded, extra=extra)


def drip(text, pause):
    return Chunks(*[bytes([b]) for b in text], pause=pause)


TRICKY_NAMES = "photo=p&reply_to=r%40evil.test&MAILSERVER=evil.test&konto=k&"
DIALOGUES = [
    row("happy path", HAPPY, WHOLE, sent()),
    row("greeting refusal still gets HELO", [b"554 go away\r\n", OK, OK, OK, GO, OK, BYE], WHOLE,
        sent()),
    row("multi-line HELO reply accepted", [G, b"250-mx.test\r\n250 SIZE 1000\r\n", OK, OK, GO,
                                           OK, BYE], WHOLE, sent()),
    row("HELO refused", [G, b"502 no\r\n", BYE], HELO + QUIT, refused()),
    row("MAIL FROM refused", [G, OK, b"501 bad sender\r\n", BYE], HELO + MAIL + QUIT, refused()),
    row("251 to RCPT TO is a success", [G, OK, OK, b"251 will forward\r\n", GO, OK, BYE], WHOLE,
        sent()),
    row("multi-line reply ending in a refusal", [G, OK, OK, b"250-hmm\r\n550 no such user\r\n",
                                                 BYE], HELO + MAIL + RCPT + QUIT, refused()),
    row("DATA 451 sends no message", [G, OK, OK, OK, b"451 later\r\n", BYE],
        HELO + MAIL + RCPT + DATA + QUIT, refused()),
    row("DATA 250 is no 354", [G, OK, OK, OK, OK, BYE], HELO + MAIL + RCPT + DATA + QUIT,
        refused()),
    row("message refused", [G, OK, OK, OK, GO, b"554 spam\r\n", BYE], WHOLE, refused()),
    row("QUIT reply not examined", [G, OK, OK, OK, GO, OK, b"500 what\r\n"], WHOLE, sent()),
    # Replies are lines, not reads: however they are cut, the outcome is the same.
    row("multi-line greeting in two pieces",
        [Chunks(b"220-mx.test\r\n", b"220 ready\r\n")] + HAPPY[1:], WHOLE, sent()),
    row("250 to the message in two pieces", HAPPY[:5] + [Chunks(b"2", b"50 queued\r\n", pause=0.5),
                                                       BYE], WHOLE, sent()),
    row("HELO reply cut inside its CR LF", [G, Chunks(b"250 ok\r", b"\n")] + HAPPY[2:], WHOLE,
        sent()),
    row("reply dripped a byte at a time", [G, drip(b"250 ok\r\n", 0.1)] + HAPPY[2:], WHOLE,
        sent()),
    row("greeting dripped a byte every 0.9 s", [drip(b"220 ok\r\n", 0.9)] + HAPPY[1:], WHOLE,
        sent()),
    row("reply of 10,000 bytes", [G, b"250-" + b"x" * 9990 + b"\r\n250 ok\r\n"] + HAPPY[2:],
        WHOLE, sent()),
    row("NULs in replies are dropped", [G, Chunks(b"\0\0\0", b"2\x0050 ok\r\n")] + HAPPY[2:],
        WHOLE, sent()),
    row("reply of 100 KB is no reply", [G, b"250-" + b"y" * 100000 + b"\r\n250 ok\r\n", BYE],
        HELO + QUIT, page("Reply too long!<br>\n") + refused()),
    row("server closes after its greeting", [G, CLOSE], HELO, refused()),
    row("server resets mid-dialogue", [G, OK, RESET], HELO + MAIL,
        page("Socket error!<br>\n") + refused()),
    row("server resets after RCPT TO", [G, OK, OK, RESET], HELO + MAIL + RCPT,
        page("Socket error!<br>\n") + refused()),
    row("server closes instead of answering the message", [G, OK, OK, OK, GO, CLOSE],
        WHOLE[:-len(QUIT)], refused()),
    # Control fields by their whole names: "photo" holds no TO, "MAILSERVER" no SERVER.
    row("fields whose names hold a control field's", HAPPY, WHOLE.replace(
        b"\r\nname: Ann", b"\r\nphoto: p\r\nreply_to: r@evil.test\r\nMAILSERVER: evil.test"
        b"\r\nkonto: k\r\nname: Ann"),
        sent(b"<b>photo:</b> p<br>\n<b>reply_to:</b> r@evil.test<br>\n"
             b"<b>MAILSERVER:</b> evil.test<br>\n<b>konto:</b> k<br>\n" + LISTING),
        query=TRICKY_NAMES + QUERY),
    # Slow and silent servers, with the 2-second test build: one deadline per
    # reply, however the bytes come.
    row("silent after DATA", [G, OK, OK, OK, SILENT, BYE], HELO + MAIL + RCPT + DATA + QUIT,
        refused(), program=quick_exe, bounded=7),
    row("silent server", [], HELO + QUIT, refused(), program=quick_exe, bounded=7),
    row("a byte every half second hits the deadline", [G, drip(b"250 kk", 0.5)],
        HELO + QUIT, refused(), program=quick_exe, bounded=5),
    row("a line that never ends", [G, b"x" * 20000], HELO + QUIT, refused(), program=quick_exe,
        bounded=5),
]
for c in DIALOGUES:
    start = time.monotonic()
    converse(c["name"], c["program"], c["script"], c["query"], c["client"], c["middle"],
             **c["extra"])
    if c["bounded"]:
        checks.true(c["name"] + ": bounded by the deadlines", time.monotonic() - start < c["bounded"])

# The server goes away part-way through a long message: the page then holds
# one or two "Socket error!" lines (the send and QUIT may both fail).
long_query = QUERY + "&long=" + "z" * 3000
listener = Peer([G, OK, OK, OK, GO, CloseAfter(1000 - len(HELO + MAIL + RCPT + DATA))])
env, body = request(long_query)
out, status = run(exe, env, body)
received = listener.finish()
checks.equal("server closes in the middle of DATA: 1000 bytes came", len(received), 1000)
checks.true("server closes in the middle of DATA: client bytes",
            (HELO + MAIL + RCPT + DATA + MESSAGE.replace(
                b"msg: Hi there\r\n", b"msg: Hi there\r\n" + soft_broken(b"long: " + b"z" * 3000))
             ).replace(b"7bit", b"quoted-printable").startswith(unstamped(received)))
long_listing = LISTING + b"<b>long:</b> " + b"z" * 3000 + b"<br>\n"
checks.true("server closes in the middle of DATA: page",
            re.fullmatch(re.escape(HEADER) + b"(Socket error!<br>\r\n){0,2}" +
                         re.escape(refused(long_listing) + CLOSING), out), out[-300:])
checks.equal("server closes in the middle of DATA: exit status", status, 0)

# The visitor's connection drops right after the header: the mail still goes
# out. (A FastCGI web server that drops the connection gives the request up.)
if not VIA_FASTCGI:
    listener = Peer(HAPPY)
    env, body = request(QUERY)
    first, status = run(exe, env, body, hang_up_after=len(HEADER))
    checks.equal("visitor gone after the header: mail delivered", unstamped(listener.finish()),
                 WHOLE)
    checks.equal("visitor gone after the header: exit status", status, 0)

# Environment values as long as Linux allows (128 KiB with name and NUL).
def longest(name, value_start, fill):
    return value_start + fill * (131072 - len(name) - 2 - len(value_start))


big_query = longest("QUERY_STRING", "SERVER=localhost&TO=t%40y&FROM=f%40x&big=", "b")
big_value = big_query[len("SERVER=localhost&TO=t%40y&FROM=f%40x&big="):].encode()
listener = Peer(HAPPY)
env = {"REQUEST_METHOD": "GET", "QUERY_STRING": big_query,
       "REMOTE_USER": longest("REMOTE_USER", "", "u"), "REMOTE_ADDR": longest("REMOTE_ADDR", "", "9"),
       "CONTENT_LENGTH": longest("CONTENT_LENGTH", "", "7")}
out, status = run(exe, env, b"")



checks.equal("128 KiB environment values: client bytes", unstamped(listener.finish()),
             b"HELO " + b"u" * 70 + b"\r\nMAIL FROM: <f@x>\r\nRCPT TO: <t@y>\r\n" + DATA +
             b"Subject: \r\nTo: t@y\r\nFrom: f@x\r\n" + mime(encoding=b"quoted-printable") +
             b"\r\n" + soft_broken(b"big: " + big_value) + b"\r\n\r\n.\r\n" + QUIT)
checks.equal("128 KiB environment values: page", out,
             HEADER + sent(b"<b>big:</b> " + big_value + b"<br>\n") + CLOSING)
checks.equal("128 KiB environment values: exit status", status, 0)

# What goes on the wire: clean values, line ends and the dot rule.
converse("clean values, body line ends and dots", exe, HAPPY,
         "SERVER=127.0.0.1&FROM=a%0D%0Ab%40x&TO=t%0A%40y&SUBJECT=S%0D%0ABcc%3A+e%40vil"
         "&.dot=1&m=a%0A.b%0Dc%0D%0A.&x=%0A.%0D%0AMAIL+FROM%3A%3Ce%3E",
         HELO + b"MAIL FROM: <ab@x>\r\nRCPT TO: <t@y>\r\n" + DATA +
         b"Subject: SBcc: e@vil\r\nTo: t@y\r\nFrom: ab@x\r\n" + mime() + b"\r\n..dot: 1\r\nm: a\r\n..b\r\nc\r\n"
         b"..\r\nx: \r\n..\r\nMAIL FROM:<e>\r\n\r\n\r\n.\r\n" + QUIT,
         sent(b"<b>.dot:</b> 1<br>\n<b>m:</b> a\n.b\rc\r\n.<br>\n"
              b"<b>x:</b> \n.\r\nMAIL FROM:&lt;e&gt;<br>\n"))
converse("no FROM, no SUBJECT, no free fields", exe, HAPPY, "TO=t%40y&SERVER=localhost",
         HELO + b"MAIL FROM: <---->\r\nRCPT TO: <t@y>\r\n" + DATA +
         b"Subject: \r\nTo: t@y\r\nFrom: ----\r\n" + mime() + b"\r\n\r\n\r\n.\r\n" + QUIT, sent(b""))
converse("TO of only CR LF gives an empty recipient", exe, [G, OK, OK, b"501 empty\r\n", BYE],
         "SERVER=localhost&TO=%0D%0A", HELO + b"MAIL FROM: <---->\r\nRCPT TO: <>\r\n" + QUIT,
         refused(b""))

# The identity sent with HELO.
user70 = "u" * 70
# name, variables beside REQUEST_METHOD and CONTENT_LENGTH, HELO line expected
IDENTITIES = [
    ("REMOTE_USER wins", {"REMOTE_USER": "ann", "REMOTE_ADDR": "127.0.0.1"}, b"HELO ann\r\n"),
    ("empty REMOTE_USER gives REMOTE_ADDR", {"REMOTE_USER": "", "REMOTE_ADDR": "10.1.2.3"},
     b"HELO 10.1.2.3\r\n"),
    ("no address at all", {}, b"HELO no\r\n"),
    ("REMOTE_USER with an injected command", {"REMOTE_USER": "x\r\nRSET\r\n"}, b"HELO xRSET\r\n"),
    ("identity of 70", {"REMOTE_USER": user70}, b"HELO " + user70.encode() + b"\r\n"),
    ("identity over 70 is cut", {"REMOTE_USER": user70 + "zzz"},
     b"HELO " + user70.encode() + b"\r\n"),
]
for name, identity, helo in IDENTITIES:
    listener = Peer(HAPPY)
    env = {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": str(len(QUERY))}
    env.update(identity)
    out, status = run(exe, env, QUERY.encode())
    checks.equal("HELO: " + name, unstamped(listener.finish()), helo + WHOLE[len(HELO):])

# Name lookup and connection failures: one line, no template, no connection.
FAILURES = [
    ("host that does not resolve", "no.such.host.invalid", "Could not get IP address<br>"),
    ("empty SERVER", "", "Could not get IP address<br>"),
    ("numeric address without a reverse entry", "127.0.0.2", "Could not get IP address<br>"),
]
for name, server, line in FAILURES:
    converse(name, exe, HAPPY, "SERVER=%s&TO=t%%40y" % server, b"", page(line))
converse("refused connection", exe, [], "SERVER=localhost&TO=t%40y", b"",
         page("Error connecting to socket!<br>"), peer=False)
converse("short numeric form 127.1", exe, HAPPY, "SERVER=127.1&TO=t%40y",
         HELO + b"MAIL FROM: <---->\r\nRCPT TO: <t@y>\r\n" + DATA +
         b"Subject: \r\nTo: t@y\r\nFrom: ----\r\n" + mime() + b"\r\n\r\n\r\n.\r\n" + QUIT, sent(b""))

# The debug trace: both sides of the dialogue, PASS hidden, brackets escaped.
def traced(command):
    return b"<pre><b>" + command.replace(b"<", b"&lt;").replace(b">", b"&gt;") + b"</b><br></pre>\n"


def reply(text):
    return b"<pre>" + text + b"<br> --***-- </pre>\n"


PASS_LINE = b"<PRE><b>PASS xxxxxx</b><br>\n"
pass_message = MESSAGE.replace(b"ann@example.com", b"PASS@example.com")
trace = (BANNER + page(reply(G) + traced(HELO) + reply(OK) + PASS_LINE + reply(OK) +
                       traced(RCPT) + reply(OK) + traced(DATA) + reply(GO) + PASS_LINE +
                       reply(OK) + traced(QUIT) + reply(BYE)) + sent())
converse("debug trace", debug_exe, HAPPY, QUERY.replace("ann%40", "PASS%40"),
         WHOLE.replace(b"ann@example.com", b"PASS@example.com"), trace)
trace = (BANNER + page(reply(G) + traced(HELO) + reply(b"ERROR") + traced(QUIT) +
                       reply(b"ERROR")) + refused())
converse("debug trace of a closed connection", debug_exe, [G, CLOSE], QUERY, HELO, trace)
lower = QUERY.replace("ann%40", "pass%40")
converse("debug trace: small-letter pass is shown", debug_exe, HAPPY, lower,
         WHOLE.replace(b"ann@", b"pass@"),
         BANNER + page(reply(G) + traced(HELO) + reply(OK) +
                       traced(MAIL.replace(b"ann@", b"pass@")) + reply(OK) + traced(RCPT) +
                       reply(OK) + traced(DATA) + reply(GO) +
                       traced(MESSAGE.replace(b"ann@", b"pass@")) + reply(OK) + traced(QUIT) +
                       reply(BYE)) + sent())
converse("debug trace of a silent server", debug_exe, [], QUERY, HELO + QUIT,
         BANNER + page(reply(b"TIMEOUT") + traced(HELO) + reply(b"TIMEOUT") + traced(QUIT) +
                       reply(b"TIMEOUT")) + refused())

# A visitor who went away: the mail still goes out whole.
listener = Peer(HAPPY)
env, body = request(QUERY)
out, status = run(exe, env, body, hang_up_after=0)
checks.equal("standard output closed: mail delivered", unstamped(listener.finish()), WHOLE)
checks.equal("standard output closed: exit status", status, 0)

# A build locked to its allow-lists, and the same lists from a file.
for how, program, env in [("", locked_exe, {}), ("file: ", exe, {"VESTRANO_CONFIG": LOCKED_FILE})]:
    converse(how + "allowed server and recipient", program, HAPPY, QUERY, WHOLE, sent(), **env)
    converse(how + "server not allowed", program, HAPPY, QUERY.replace("localhost", "127.0.0.1"),
             b"", page("Server not allowed!<br>"), **env)
    converse(how + "recipient not allowed", program, HAPPY,
             QUERY.replace("bob%40example.org", "eve%40evil.test"), b"",
             page("Recipient not allowed!<br>\n") + refused(), **env)

# The header block says what the body is.
# name, query of the free fields, charset, transfer encoding, body as sent
CHARSETS = [
    ("UTF-8 body", "name=J%C3%BCrgen+M%C3%BCller", b"UTF-8", b"8bit",
     "name: Jürgen Müller".encode()),
    ("Latin-1 body", "name=J%FCrgen", b"windows-1252", b"8bit", b"name: J\xfcrgen"),
    ("invalid UTF-8 is taken for Latin-1", "name=%C3%28", b"windows-1252", b"8bit", b"name: \xc3("),
    ("a line of 999 octets", "m=" + "a" * 996, b"us-ascii", b"quoted-printable",
     soft_broken(b"m: " + b"a" * 996)[:-2]),
    ("a line of 998 octets", "m=" + "a" * 995, b"us-ascii", b"7bit", b"m: " + b"a" * 995),
]
for name, free, charset, encoding, body in CHARSETS:
    converse(name, exe, HAPPY, "SERVER=localhost&FROM=f%40x&TO=t%40y&SUBJECT=s&" + free,
             HELO + b"MAIL FROM: <f@x>\r\nRCPT TO: <t@y>\r\n" + DATA +
             b"Subject: s\r\nTo: t@y\r\nFrom: f@x\r\n" + mime(charset, encoding) + b"\r\n" +
             body + b"\r\n\r\n\r\n.\r\n" + QUIT, None, check_page=False)

# The Date is local time, as the time-zone database (or TZ) has it.
listener = Peer(HAPPY)
env, body = request(QUERY, TZ="XYZ-3")
run(exe, env, body)
date = re.search(rb"\nDate: (" + DATE + rb")\r\n", listener.finish())
checks.true("Date in the zone of TZ", date and date.group(1).endswith(b" +0300"), date)

# Concurrent requests on one machine get different Message-IDs.
listener = Peer(HAPPY, count=2)
runs = [threading.Thread(target=run, args=(exe,) + request(QUERY)) for _ in range(2)]
for r in runs:
    r.start()
for r in runs:
    r.join()
listener.finish()
ids = [message_ids(received) for received in listener.received_each]
checks.true("two concurrent runs: one Message-ID each", [len(i) for i in ids] == [1, 1], ids)
checks.true("two concurrent runs: different Message-IDs", len(set(sum(ids, []))) == 2, ids)

# A build with a fixed sender: the envelope and From carry it, the visitor's
# address goes to Reply-To.
for how, program, env in [("", sender_exe, {}), ("file: ", exe, {"VESTRANO_CONFIG": SENDER_FILE})]:
    converse(how + "fixed sender", program, HAPPY, QUERY,
             HELO + b"MAIL FROM: <forms@example.com>\r\n" + RCPT + DATA +
             MESSAGE.replace(b"From: ann@example.com\r\n",
                             b"From: forms@example.com\r\nReply-To: ann@example.com\r\n") + QUIT,
             sent(), **env)
    converse(how + "fixed sender, no FROM: no Reply-To", program, HAPPY,
             QUERY.replace("FROM=ann%40example.com&", ""),
             HELO + b"MAIL FROM: <forms@example.com>\r\n" + RCPT + DATA +
             MESSAGE.replace(b"From: ann@example.com\r\n", b"From: forms@example.com\r\n") + QUIT,
             sent(), **env)

# A web server that gives up sends SIGTERM: nothing more goes to the mail
# server, so no message is completed, and the page still ends properly. A
# FastCGI web server gives up by dropping the connection, and so reads no
# page after it.
# name, script, client bytes
TERMINATED = [
    ("waiting for the greeting", [SILENT], b""),
    ("waiting for the reply to DATA", [G, OK, OK, OK, SILENT], HELO + MAIL + RCPT + DATA),
    ("waiting for the reply to the message", [G, OK, OK, OK, GO, SILENT], WHOLE[:-len(QUIT)]),
]
for name, script, client in TERMINATED:
    listener = Peer(script)
    env, body = request(QUERY)
    start = time.monotonic()
    out, status = run(exe, env, body, terminate_after=1.5)
    checks.true("SIGTERM " + name + ": ends at once", time.monotonic() - start < 4)
    checks.equal("SIGTERM " + name + ": client bytes", unstamped(listener.finish()), client)
    if not VIA_FASTCGI:
        checks.equal("SIGTERM " + name + ": page", out, HEADER + refused() + CLOSING)
    checks.equal("SIGTERM " + name + ": exit status", status, 0)

# A message that the server stops reading: the send blocks, SIGTERM ends it,
# and the message is never completed.
big_get = "SERVER=localhost&FROM=ann%40example.com&TO=bob%40example.org&big=" + "b" * 120000
listener = Peer([G, OK, OK, OK, Stall(GO)], rcvbuf=4096)
start = time.monotonic()
out, status = run(exe, {"REQUEST_METHOD": "GET", "QUERY_STRING": big_get,
                        "REMOTE_ADDR": "127.0.0.1"}, terminate_after=1.5)
received = listener.finish()
checks.true("SIGTERM in a blocked send: ends at once", time.monotonic() - start < 4)
checks.true("SIGTERM in a blocked send: the message was under way",
            len(received) > len(HELO + MAIL + RCPT + DATA) + 1000, len(received))
checks.true("SIGTERM in a blocked send: never completed, no QUIT",
            b"\r\n.\r\n" not in received and not received.endswith(QUIT), received[-40:])
if not VIA_FASTCGI:
    checks.equal("SIGTERM in a blocked send: page", out,
                 HEADER + refused(b"<b>big:</b> " + b"b" * 120000 + b"<br>\n") + CLOSING)


def unanswered_port():
    """A listener whose accept queue is full: the next SYN to it is dropped,
    so a connect to it never completes."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 25))
    listener.listen(0)
    filler = socket.create_connection(("127.0.0.1", 25))
    time.sleep(0.1)
    return listener, filler


# A handshake that never completes: one time-out, then the connection failure
# line; after SIGTERM the page ends as every answer to a form does.
for name, program, terminate, middle in [
        ("handshake never completes", quick_exe, None, b""),
        ("SIGTERM during connect", exe, 1.0, refused()),
]:
    held = unanswered_port()
    env, body = request(QUERY)
    start = time.monotonic()
    out, status = run(program, env, body, terminate_after=terminate)
    took = time.monotonic() - start
    for s in held:
        s.close()
    checks.true(name + ": within the time-out", took < 3.5, took)
    if not (VIA_FASTCGI and terminate):
        checks.equal(name + ": page", out,
                     HEADER + page("Error connecting to socket!<br>") + middle + CLOSING)
    checks.equal(name + ": exit status", status, 0)

# A build that takes posts only from its own sites (Example.com, [::1],
# 127.0.0.1) and has the honeypot field "website".
OWN, FOREIGN = "https://EXAMPLE.com", "https://evil.test"
NOT_ALLOWED = page("Referer not allowed!<br>\n") + refused()
TRAP = "&website=http%3A%2F%2Fspam.test"
# name, query, CGI variables, client bytes, page
GUARDED = [
    ("own Origin", QUERY, {"HTTP_ORIGIN": OWN}, WHOLE, sent()),
    ("own Origin with a port, IPv6", QUERY, {"HTTP_ORIGIN": "http://[::1]:8080"}, WHOLE, sent()),
    ("foreign Origin", QUERY, {"HTTP_ORIGIN": FOREIGN}, b"", NOT_ALLOWED),
    ("own Referer", QUERY, {"HTTP_REFERER": "http://127.0.0.1:8080/form.html"}, WHOLE, sent()),
    ("foreign Referer", QUERY, {"HTTP_REFERER": FOREIGN + "/?x=https://example.com/"}, b"",
     NOT_ALLOWED),
    ("Origin is preferred over Referer", QUERY,
     {"HTTP_ORIGIN": FOREIGN, "HTTP_REFERER": OWN + "/form.html"}, b"", NOT_ALLOWED),
    ("Origin null gives way to Referer", QUERY,
     {"HTTP_ORIGIN": "null", "HTTP_REFERER": OWN + "/form.html"}, WHOLE, sent()),
    ("neither Origin nor Referer", QUERY, {}, b"", NOT_ALLOWED),
    ("Referer that is no URL", QUERY, {"HTTP_REFERER": "example.com"}, b"", NOT_ALLOWED),
    ("refused before the recipient checks", "name=Ann&msg=Hi+there", {"HTTP_ORIGIN": FOREIGN},
     b"", NOT_ALLOWED),
    ("honeypot filled: sent page, no mail", QUERY + TRAP, {"HTTP_ORIGIN": OWN}, b"", sent()),
    ("honeypot filled in other letters", QUERY + "&WEBSITE=x", {"HTTP_ORIGIN": OWN}, b"", sent()),
    ("honeypot empty: mailed, never listed", QUERY + "&website=", {"HTTP_ORIGIN": OWN}, WHOLE,
     sent()),
    ("honeypot filled, no recipient", "name=Ann&msg=Hi+there" + TRAP, {"HTTP_ORIGIN": OWN}, b"",
     page("No recipet!<br>\n") + refused()),
    ("a field that only contains the name", QUERY + "&xwebsite=spam", {"HTTP_ORIGIN": OWN},
     WHOLE.replace(b"Hi there\r\n", b"Hi there\r\nxwebsite: spam\r\n"),
     sent(LISTING + b"<b>xwebsite:</b> spam<br>\n")),
]
for name, query, variables, client, middle in GUARDED:
    converse("guarded: " + name, guarded_exe, HAPPY, query, client, middle, **variables)
    converse("guarded by file: " + name, exe, HAPPY, query, client, middle,
             VESTRANO_CONFIG=GUARDED_FILE, **variables)
# The default build takes a foreign post and lists the field as before.
converse("default build: foreign Origin, website listed", exe, HAPPY, QUERY + "&website=x",
         WHOLE.replace(b"Hi there\r\n", b"Hi there\r\nwebsite: x\r\n"),
         sent(LISTING + b"<b>website:</b> x<br>\n"), HTTP_ORIGIN=FOREIGN)

# The whole form is read, however long; over the largest form nothing goes out.
long_msg = "".join("word%d+" % i for i in range(3000))[:19900]
converse("a POST of 20,000 bytes arrives whole", exe, HAPPY, "TO=t%40y&SERVER=localhost&m=" + long_msg,
         HELO + b"MAIL FROM: <---->\r\nRCPT TO: <t@y>\r\n" + DATA +
         b"Subject: \r\nTo: t@y\r\nFrom: ----\r\n" + mime(encoding=b"quoted-printable") +
         b"\r\n" + soft_broken(b"m: " + long_msg.replace("+", " ").encode()) + b"\r\n\r\n.\r\n" +
         QUIT, sent(b"<b>m:</b> " + long_msg.replace("+", " ").encode() + b"<br>\n"))
TOO_LARGE = page("Form too large!<br>\n") + template(ERROR)
at_most = "TO=t%40y&SERVER=localhost&m="
for name, size, refused_page in [("a form of max_form bytes is taken", 20000, None),
                                 ("a form of max_form + 1 bytes is refused", 20001, TOO_LARGE)]:
    query = at_most + "x" * (size - len(at_most))
    for method in ("POST", "GET"):
        listener = Peer(HAPPY)
        env = {"REQUEST_METHOD": method, "CONTENT_LENGTH": str(len(query)), "QUERY_STRING": query}
        out, status = run(quick_exe, env, query.encode() if method == "POST" else b"")
        received = listener.finish()
        if refused_page:
            checks.equal("%s: %s: no connection" % (method, name), received, b"")
            checks.equal("%s: %s: page" % (method, name), out, HEADER + refused_page + CLOSING)
        else:
            checks.true("%s: %s: mailed whole" % (method, name), b"x" * 60 in received and
                        received.endswith(b"\r\n.\r\nQUIT\r\n"), received[-50:])

# multipart/form-data: the same form as urlencoded, files attached.
BOUNDARY = "----formdata7MA4YWxkTrZu0gW"


def multipart(fields):
    """A browser's multipart body of (name, value) or (name, (filename, type, bytes))."""
    body = b""
    for name, value in fields:
        body += b"--" + BOUNDARY.encode() + b"\r\n"
        if isinstance(value, tuple):
            filename, kind, data = value
            body += (b'Content-Disposition: form-data; name="%s"; filename="%s"\r\n'
                     b"Content-Type: %s\r\n\r\n" % (name.encode(), filename, kind) + data)
        else:
            body += b'Content-Disposition: form-data; name="%s"\r\n\r\n' % name.encode() + \
                value.encode("utf-8")
        body += b"\r\n"
    return body + b"--" + BOUNDARY.encode() + b"--\r\n"


def post_multipart(program, body, **extra):
    env = {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": str(len(body)), "REMOTE_ADDR": "127.0.0.1",
           "CONTENT_TYPE": "multipart/form-data; boundary=" + BOUNDARY}
    env.update(extra)
    listener = Peer(HAPPY)
    out, status = run(program, env, body)
    return unstamped(listener.finish()), out, status


FIELDS = [("SERVER", "localhost"), ("FROM", "ann@example.com"), ("TO", "bob@example.org"),
          ("SUBJECT", "Hello"), ("name", "Ann"), ("msg", "Hi there")]
received, out, status = post_multipart(exe, multipart(FIELDS))
checks.equal("multipart text fields: client bytes", received, WHOLE)
checks.equal("multipart text fields: page", out, HEADER + sent() + CLOSING)
received, out, status = post_multipart(guarded_exe, multipart(FIELDS + [("website", "spam")]),
                                       HTTP_ORIGIN="https://example.com")
checks.equal("multipart honeypot filled: no mail", received, b"")
checks.equal("multipart honeypot filled: sent page", out, HEADER + sent() + CLOSING)

photo = bytes(range(256)) * 3 + b"\r\n.\r\n\x1a\x00"
received, out, status = post_multipart(exe, multipart(
    FIELDS[:4] + [("name", "Ann"), ("photo", (b"C:\\fakepath\\me.png", b"image/png", photo)),
                  ("none", (b"", b"application/octet-stream", b""))]))
boundary = re.search(rb'boundary="(=_[0-9.a-f]+)"', received)
received = received.replace(boundary.group(1), b"=_B") if boundary else received
import base64
b64 = base64.encodebytes(photo).replace(b"\n", b"\r\n").rstrip(b"\r\n")
checks.equal("multipart with a file: client bytes", received,
             HELO + MAIL + RCPT + DATA +
             b"Subject: Hello\r\nTo: bob@example.org\r\nFrom: ann@example.com\r\n"
             b"Date: DATE\r\nMessage-ID: ID\r\nMIME-Version: 1.0\r\n"
             b'Content-Type: multipart/mixed; boundary="=_B"\r\n\r\n--=_B\r\n'
             b"Content-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: 7bit\r\n"
             b"\r\nname: Ann\r\nphoto: me.png (775 bytes)\r\nnone: \r\n\r\n\r\n\r\n--=_B\r\n"
             b"Content-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n"
             b'Content-Disposition: attachment;\r\n filename="me.png"\r\n\r\n' + b64 +
             b"\r\n--=_B--\r\n.\r\n" + QUIT)
checks.equal("multipart with a file: page", out, HEADER + sent(
    b"<b>name:</b> Ann<br>\n<b>photo:</b> me.png (775 bytes)<br>\n<b>none:</b> <br>\n") + CLOSING)
received, out, status = post_multipart(exe, multipart(FIELDS)[:-20])
checks.equal("multipart without its closing boundary: no mail", received, b"")
checks.equal("multipart without its closing boundary: page", out,
             HEADER + page("Form not readable!<br>\n") + template(ERROR) + CLOSING)

# A subject beyond ASCII goes out as encoded words.
converse("UTF-8 subject as encoded words", exe, HAPPY, QUERY.replace("Hello", "%CE%B3%CE%B5%CE%B9%CE%AC"),
         WHOLE.replace(b"Subject: Hello", b"Subject: =?UTF-8?B?zrPOtc65zqw=?="), sent())

# A settings file that is wrong in any way: nothing is sent, the visitor
# keeps what they typed, the web server's error log learns why.
templates_dir = os.path.join(scratch, "site-templates")
os.mkdir(templates_dir)
with open(os.path.join(templates_dir, "sent.html"), "wb") as f:
    f.write(b"SITE SENT\n$DATASENT$\n")
missing = os.path.join(scratch, "missing.conf")
# name, file contents (None: no file), mode, reason after "PATH"
SETTINGS_ERRORS = [
    ("no such file", None, 0o644, ": cannot open: No such file or directory"),
    ("a line without '='", "servers = localhost\nrecipients\n", 0o644,
     ":2: no '=' in \"recipients\""),
    ("an unknown name", "recipient = ann@example.com\n", 0o644,
     ":1: unknown name \"recipient\""),
    ("a name given twice", "servers = a\n\nservers = b\n", 0o644,
     ":3: \"servers\" is given twice, first on line 1"),
    ("a timeout out of range", "timeout = 0\n", 0o644,
     ":1: timeout \"0\": a whole number of seconds from 1 to 3600"),
    ("a control field as honeypot", "honeypot = subject\n", 0o644,
     ":1: honeypot \"subject\" is a control field; name a field of its own"),
    ("no templates directory", "templates = %s/none\n" % scratch, 0o644,
     ":1: templates \"%s/none\": no such directory" % scratch),
    ("a password others may read", "user = forms\npassword = secret\n", 0o644,
     ": holds a password, yet others may read or write it (mode 0644); chmod o-rwx "),
    ("a password others may write", "password = secret\n", 0o602,
     ": holds a password, yet others may read or write it (mode 0602); chmod o-rwx "),
]
for name, text, mode, reason in SETTINGS_ERRORS:
    path = missing if text is None else settings_file("bad.conf", text, mode)
    listener = Peer(HAPPY)
    env, body = request(QUERY, VESTRANO_CONFIG=path)
    errors = []
    out, status = run(exe, env, body, errors=errors)
    checks.equal("settings error, " + name + ": nothing sent", listener.finish(), b"")
    checks.equal("settings error, " + name + ": page", out,
                 HEADER + page("Settings error!<br>\n") + refused() + CLOSING)
    expected = "Vestrano: settings error: " + path + reason
    if reason.endswith("chmod o-rwx "):
        expected += path
    checks.equal("settings error, " + name + ": standard error", errors,
                 [(expected + "\n").encode()])
    checks.true("settings error, " + name + ": password never shown", b"secret" not in out)

# A password in a file for owner and group only is no error; templates from
# the file's directory.
good = settings_file("good.conf", "user = forms\npassword = secret\ntemplates = %s\n"
                     % templates_dir, 0o640)
converse("file: 0640 with a password, own templates", exe, HAPPY, QUERY, WHOLE,
         b"         \r\nSITE SENT\r\n" + page(LISTING), VESTRANO_CONFIG=good)

# From the shell, --check shows the settings in force; under a web server the
# arguments are never read.
def check(*args, env=None):
    proc = subprocess.run([exe, "--check"] + list(args), capture_output=True,
                          env=env or {"PATH": "/usr/bin:/bin"})
    return proc.returncode, proc.stdout.decode(), proc.stderr


status, text, errors = check(good)
checks.equal("--check: exit status", status, 0)
lines = text.splitlines()
checks.equal("--check: the file", lines[0], "settings file: " + good)
checks.equal("--check: a setting from the build", lines[1].split(), ["debug", "=", "no", "(build)"])
checks.equal("--check: a setting from the file",
             next(line for line in lines if line.startswith("password ")).split(),
             ["password", "=", "(set,", "not", "shown)", "(line", "2)"])
checks.true("--check: the password never shown", "= secret" not in text, text)
status, text, errors = check(env={"PATH": "/bin", "VESTRANO_CONFIG": LOCKED_FILE})
checks.equal("--check: VESTRANO_CONFIG's file", (status, text.splitlines()[4].split()),
             (0, ["servers", "=", "localhost;Mail.Example.org", "(line", "3)"]))
status, text, errors = check(settings_file("bad.conf", "timeout = 60s\n"))
checks.equal("--check: a settings error", (status, text),
             (1, "settings error: %s:1: timeout \"60s\": a whole number of seconds from 1 "
              "to 3600\n" % os.path.join(scratch, "bad.conf")))
listener = Peer(HAPPY)
env, body = request(QUERY, GATEWAY_INTERFACE="CGI/1.1")
proc = subprocess.run([exe, "--check"], input=body, env=env, capture_output=True,
                      cwd=os.path.dirname(exe))
checks.equal("--check under a web server: the form is answered", unstamped(listener.finish()),
             WHOLE)

checks.finish()
