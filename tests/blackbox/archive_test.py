"""The archive as its owner meets it: every accepted form kept whole (its
fields as bytes, its files, how its mail and its webhook went, kept up to
date by the deliveries), nothing of a refused form or a robot's, the page of
a form exactly as it is without an archive, and a broken archive that never
stops the mail. From the shell: list, show with the files written out,
export (CSV that Python's csv reads back, JSON as the webhook's data),
erase that leaves no byte of the address in the database or its WAL, purge.
The owner's page: a 404 to anyone but its viewers, every hostile value
inert, paging, a download, the exports, and an erasure that needs its token
and its confirmation. Against the scripted peer on 127.0.0.1:25.
Usage: archive_test.py VESTRANO"""

import csv
import http.server
import io
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

from harness import Checks, encode, run
from smtp_peer import Peer

exe = sys.argv[1]
checks = Checks()
scratch = tempfile.mkdtemp(prefix="vestrano-archive-")
installed = os.path.join(scratch, "vestrano.cgi")
shutil.copy(exe, installed)
G, OK, GO, BYE = b"220 mx.test ready\r\n", b"250 ok\r\n", b"354 go ahead\r\n", b"221 bye\r\n"
QUEUED = b"250 2.0.0 Ok: queued as 4XyZ\r\n"
HAPPY = [G, OK, OK, OK, GO, QUEUED, BYE]
ADDRESS = "Zed.Quill@Example.com"
HOSTILE = [("note", "<script>alert(1)</script>"), ("quote", '"onmouseover=alert(1) x="'),
           ("link", "javascript:alert(1)"), ("big", "A" * 1_000_000)]


def settings(name, extra=""):
    path = os.path.join(scratch, name + ".conf")
    archive = os.path.join(scratch, name + ".sqlite")
    log = os.path.join(scratch, name + ".log")
    with open(path, "w") as f:
        f.write("relay = 127.0.0.1:25\ntls = off\ntimeout = 3\nlog = %s\narchive = %s\n%s"
                % (log, archive, extra))
    return path, archive, log


def post(config, fields, **extra):
    body = encode(fields)
    env = {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": str(len(body)),
           "CONTENT_TYPE": "application/x-www-form-urlencoded", "REMOTE_ADDR": "192.0.2.7",
           "VESTRANO_CONFIG": config}
    env.update(extra)
    return run(exe, env, body)[0]


def page(config, user=None, query="", method="GET", body=b"", path="/submissions"):
    env = {"REQUEST_METHOD": method, "PATH_INFO": path, "QUERY_STRING": query,
           "VESTRANO_CONFIG": config, "REMOTE_ADDR": "127.0.0.1"}
    if user is not None:
        env["REMOTE_USER"] = user
    if body:
        env["CONTENT_LENGTH"] = str(len(body))
        env["CONTENT_TYPE"] = "application/x-www-form-urlencoded"
    out = run(exe, env, body)[0]
    head, _, rest = out.partition(b"\r\n\r\n")
    return head.decode(), rest


def shell(config, *args):
    proc = subprocess.run([installed, "--archive"] + list(args), capture_output=True,
                          env={"VESTRANO_CONFIG": config, "PATH": "/usr/bin:/bin"}, timeout=60)
    return proc.returncode, proc.stdout, proc.stderr


def form(subject, *more, sender="ann@example.com"):
    return [("FROM", sender), ("TO", "bob@example.org"), ("SUBJECT", subject)] + list(more)


def rows(archive, sql):
    with sqlite3.connect(archive) as db:
        return db.execute(sql).fetchall()


def log_lines(log):
    return open(log).read().splitlines() if os.path.exists(log) else []


# One accepted form: kept whole, its page byte for byte the page without an
# archive, its mail sent, the reply kept.
config, archive, log = settings("kept")
plain_config = os.path.join(scratch, "plain.conf")
with open(plain_config, "w") as f:
    f.write("relay = 127.0.0.1:25\ntls = off\ntimeout = 3\n")
odd = b"caf\xe9 =1+2, \"quoted\"\r\nsecond line"
fields = form("Hello", ("name", "Ann"), ("message", odd), ("name", "again"))
peer = Peer(HAPPY, count=2)
with_archive = post(config, fields)
without = post(plain_config, fields)
peer.finish()
checks.equal("kept: the page is the page without an archive", with_archive, without)
code, listed, _ = shell(config, "list")
checks.equal("kept: list exits 0", code, 0)
line = listed.decode("utf-8", "replace").rstrip("\n").split("\t")
checks.equal("kept: list has one line", listed.count(b"\n"), 1)
checks.equal("kept: the line's from, subject, delivery", line[2:], ["ann@example.com", "Hello",
                                                                     "mail=sent"])
ident = line[1]
checks.true("kept: the id is the mail's Message-ID", ("<" + ident + ">").encode() in peer.received,
            ident)
code, data, _ = shell(config, "export", "--format", "json")
exported = json.loads(data)
checks.equal("kept: JSON is the webhook's data", exported,
             [{"id": ident, "to": "bob@example.org", "from": "ann@example.com",
               "subject": "Hello", "fields": [["name", "Ann"],
                                              ["message", odd.decode("utf-8", "replace")],
                                              ["name", "again"]], "files": []}])
kept = rows(archive, "SELECT value FROM fields ORDER BY position")
checks.equal("kept: the fields' bytes as sent", [v for (v,) in kept], [b"Ann", odd, b"again"])
checks.equal("kept: the mail's reply",
             rows(archive, "SELECT state, reply FROM deliveries"),
             [("sent", "250 2.0.0 Ok: queued as 4XyZ")])
checks.equal("kept: no client address unless asked", rows(archive, "SELECT client FROM submissions"),
             [("",)])
checks.equal("kept: the file is the web server's alone",
             oct(os.stat(archive).st_mode & 0o777), "0o600")
checks.true("kept: no archive line in the log", "archive=" not in open(log).read())

# The archive moved away between two forms (a responder's worker keeps
# it open): the second form goes into a new file at the setting's path.
config, archive, log = settings("moved")
peer = Peer(HAPPY, count=2)
post(config, form("Before"))
os.rename(archive, archive + ".old")
for suffix in ("-wal", "-shm"):
    if os.path.exists(archive + suffix):
        os.rename(archive + suffix, archive + ".old" + suffix)
post(config, form("After"))
peer.finish()
checks.equal("moved: the next form in the new file", rows(archive, "SELECT subject FROM submissions"),
             [(b"After",)])
checks.equal("moved: the old file keeps its own", rows(archive + ".old",
                                                       "SELECT subject FROM submissions"),
             [(b"Before",)])

# Refused forms and robots are not kept; a form kept with the client's
# address when the site says so.
config, archive, log = settings("refused", "honeypot = website\narchive_addresses = yes\n")
peer = Peer([G, OK, OK, b"550 5.1.1 no such user\r\n", b"503 no recipients\r\n", BYE])
post(config, form("Refused"))
peer.finish()
post(config, form("Robot", ("website", "http://spam.example")))
post(config, [("FROM", "ann@example.com"), ("SUBJECT", "no TO")])
peer = Peer(HAPPY)
post(config, form("Taken"))
peer.finish()
checks.equal("refused: only the accepted form is kept",
             rows(archive, "SELECT subject, client FROM submissions"), [(b"Taken", "192.0.2.7")])

# A file: kept whole, written out by show --files, downloaded from the page.
config, archive, log = settings("files", "archive_viewers = ada\n")
B = "----vestranoBoundary"
upload = bytes(range(256)) * 40
body = ("--%s\r\nContent-Disposition: form-data; name=\"FROM\"\r\n\r\nann@example.com\r\n"
        "--%s\r\nContent-Disposition: form-data; name=\"TO\"\r\n\r\nbob@example.org\r\n"
        "--%s\r\nContent-Disposition: form-data; name=\"cv\"; filename=\"c\xe9v \\\"1\\\".bin\"\r\n"
        "Content-Type: application/x-test\r\n\r\n" % (B, B, B)).encode("latin-1") + upload + \
    ("\r\n--%s--\r\n" % B).encode()
peer = Peer(HAPPY)
run(exe, {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": str(len(body)),
          "CONTENT_TYPE": "multipart/form-data; boundary=" + B, "VESTRANO_CONFIG": config}, body)
peer.finish()
ident = rows(archive, "SELECT id FROM submissions")[0][0]
out_dir = os.path.join(scratch, "files-out")
os.mkdir(out_dir)
code, shown, err = shell(config, "show", "<" + ident + ">", "--files", out_dir)
checks.equal("files: show exits 0", (code, err), (0, b""))
written = os.listdir(out_dir)
checks.equal("files: one file written", len(written), 1)
if written:
    checks.equal("files: its bytes", open(os.path.join(out_dir, written[0]), "rb").read(), upload)
checks.true("files: show names it", b"10240 bytes" in shown, shown)
head, got = page(config, "ada", "id=%s&file=1" % ident)
checks.equal("files: the download's bytes", got, upload)
checks.true("files: an attachment", 'Content-Disposition: attachment; filename="c_v _1_.bin"'
            in head, head)
checks.true("files: never sniffed", "X-Content-Type-Options: nosniff" in head, head)
checks.true("files: its type", "Content-Type: application/x-test" in head, head)
code, data, _ = shell(config, "export", "--format", "ndjson")
record = json.loads(data.splitlines()[0])
checks.equal("files: the export names it with its hash", record["files"][0]["size"], len(upload))

# A message the relay could not take yet: queued in the archive, then sent
# by --flush; a webhook's delivery the same, by its receiver's answer.
hits = []


class Receiver(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        hits.append(self.rfile.read(int(self.headers["Content-Length"])))
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


receiver = http.server.HTTPServer(("127.0.0.1", 8099), Receiver)
threading.Thread(target=receiver.serve_forever, daemon=True).start()
spool = os.path.join(scratch, "later-spool")
os.mkdir(spool)
config, archive, log = settings("later", "spool = %s\nwebhooks = ntfy http://127.0.0.1:8099/t\n"
                                % spool)
post(config, form("Later"))  # nobody on port 25
states = lambda: rows(archive, "SELECT kind, state FROM deliveries ORDER BY rowid")  # noqa: E731
checks.equal("later: queued before the answer", states()[0], ("mail", "queued"))
deadline = time.monotonic() + 10
while states()[1:] != [("ntfy", "sent")] and time.monotonic() < deadline:
    time.sleep(0.1)
checks.equal("later: the webhook sent after the answer", states()[1:], [("ntfy", "sent")])
peer = Peer(HAPPY)
subprocess.run([installed, "--flush", config], capture_output=True, timeout=30)
peer.finish()
checks.equal("later: --flush sent the mail", states()[0], ("mail", "sent"))
receiver.shutdown()

# An archive that cannot be written: the mail goes, the page is the same,
# the log says archive=failed, --check says so.
config, archive, log = settings("broken")
with open(config, "a") as f:
    f.write("")
broken_config = os.path.join(scratch, "broken2.conf")
with open(broken_config, "w") as f:
    f.write("relay = 127.0.0.1:25\ntls = off\ntimeout = 3\nlog = %s\narchive = %s/no/such/dir/a.sqlite\n"
            % (log, scratch))
peer = Peer(HAPPY, count=2)
broken = post(broken_config, fields)
peer.finish()
checks.equal("broken: the page is the page without an archive", broken, without)
checks.equal("broken: the mail went", peer.received.count(b"\r\n.\r\n"), 1)
checks.true("broken: the log says archive=failed",
            any("outcome=sent" in l and "archive=failed" in l for l in log_lines(log)),
            log_lines(log))
proc = subprocess.run([installed, "--check", broken_config], capture_output=True)
checks.equal("broken: --check fails", proc.returncode, 1)
checks.true("broken: --check says why", b"archive error: " in proc.stdout, proc.stdout[-300:])

# Settings that cannot work are refused before anything is sent.
for name, extra, words in [("relative", "archive = kept.sqlite\n", b"archive \"kept.sqlite\""),
                           ("viewers", "archive_viewers = ada\n", b"archive_viewers need an archive"),
                           ("days", "archive = /tmp/x.sqlite\narchive_days = soon\n", b"archive_days"),
                           ("addresses", "archive = /tmp/x.sqlite\narchive_addresses = 1\n",
                            b"archive_addresses")]:
    path = os.path.join(scratch, name + "-bad.conf")
    with open(path, "w") as f:
        f.write(extra)
    proc = subprocess.run([installed, "--check", path], capture_output=True)
    checks.true("settings error: " + name, proc.returncode == 1 and words in proc.stdout,
                proc.stdout)

# CSV: Python's csv reads back every value, formulas disarmed.
config, archive, log = settings("csv")
values = [("comma", "a, b"), ("quote", 'say "hi"'), ("lines", "one\r\ntwo\nthree"),
          ("bytes", b"\xff\xfe raw"), ("formula", "=HYPERLINK(\"http://x\")"), ("plus", "+1"),
          ("minus", "-1"), ("at", "@SUM(1)"), ("plain", "text")]
peer = Peer(HAPPY, count=2)
post(config, form("=cmd", *values))
post(config, form("Second", ("later", "only here"), ("comma", "x")))
peer.finish()
code, data, _ = shell(config, "export", "--format", "csv")
table = list(csv.reader(io.StringIO(data.decode("utf-8", "surrogateescape"), newline="")))
checks.equal("csv: the header, fields in order of first appearance", table[0],
             ["id", "received", "to", "from", "subject"] + [k for k, _ in values] +
             ["later", "files"])
expected = [v.decode("utf-8", "surrogateescape") if isinstance(v, bytes) else v for _, v in values]
expected = ["'" + v if v[:1] in "=+-@" else v for v in expected]
checks.equal("csv: the values read back", table[1][5:14], expected)
checks.equal("csv: the subject disarmed", table[1][4], "'=cmd")
checks.equal("csv: a later form's columns", table[2][5:], ["x"] + [""] * 8 + ["only here", ""])
checks.true("csv: RFC 4180 line ends", data.endswith(b"\r\n") and data.count(b"\r\n") >= 3)

# Erase: every form of the address (its FROM, or a field), letter case
# aside; nothing of it left in the file or its WAL, the log without it.
config, archive, log = settings("erase")
peer = Peer(HAPPY, count=4)
post(config, form("One", ("name", "Zed"), sender=ADDRESS))
post(config, form("Two", ("email", ADDRESS.lower())))
post(config, form("Three", ("name", "Other")))
post(config, form("Four", ("name", "Other")))
peer.finish()
third = rows(archive, "SELECT id FROM submissions WHERE subject = x'5468726565'")[0][0]
held = sqlite3.connect(archive)  # a reader that keeps the WAL from going away
held.execute("SELECT count(*) FROM submissions").fetchall()
code, said, _ = shell(config, "erase", ADDRESS.upper())
checks.equal("erase: two forms of the address", (code, said),
             (0, b"vestrano --archive: erased 2 forms\n"))
code, said, _ = shell(config, "erase", third)
checks.equal("erase: one form by its id", said, b"vestrano --archive: erased 1 form\n")
held.close()
for suffix in ("", "-wal"):
    path = archive + suffix
    grep = subprocess.run(["grep", "-c", "-a", "-i", "quill", path], capture_output=True) \
        if os.path.exists(path) else None
    checks.true("erase: nothing of the address in " + os.path.basename(path),
                grep is None or grep.stdout.strip() == b"0", grep and grep.stdout)
checks.equal("erase: one form left", [s for (s,) in rows(archive, "SELECT subject FROM submissions")],
             [b"Four"])
erasures = [l for l in log_lines(log) if "archive-erased" in l]
checks.equal("erase: logged twice, with counts", [l.split("removed=")[1].split()[0] for l in erasures],
             ["2", "1"])
checks.true("erase: never the address in the log", "quill" not in open(log).read().lower())

# Purge: with archive_days = 1, exactly the forms older than a day go, by
# the verb and by --flush.
config, archive, log = settings("purge", "archive_days = 1\n")
peer = Peer(HAPPY, count=4)
for subject in ("Old1", "Old2", "New1", "Old3"):
    post(config, form(subject))
peer.finish()
with sqlite3.connect(archive) as db:
    db.execute("UPDATE submissions SET received = received - 2 * 86400 "
               "WHERE CAST(subject AS TEXT) LIKE 'Old%'")
    db.execute("UPDATE submissions SET received = received - 86400 + 60 "
               "WHERE CAST(subject AS TEXT) = 'New1'")
code, said, _ = shell(config, "purge")
checks.equal("purge: the old ones", (code, said),
             (0, b"vestrano --archive: purged 3 forms older than 1 days\n"))
checks.equal("purge: the new one stays", rows(archive, "SELECT subject FROM submissions"),
             [(b"New1",)])
with sqlite3.connect(archive) as db:
    db.execute("UPDATE submissions SET received = received - 120")
subprocess.run([installed, "--flush", config], capture_output=True, timeout=30)
checks.equal("purge: --flush applies it too", rows(archive, "SELECT count(*) FROM submissions"),
             [(0,)])

# The owner's page.
config, archive, log = settings("page", "archive_viewers = ada  bob\n")
peer = Peer(HAPPY, count=61)
post(config, form("<b>Hostile</b>", *HOSTILE))
for i in range(60):
    post(config, form("Form %02d" % i, ("n", str(i))))
peer.finish()
for who in (None, "", "eve", "ada2"):
    head, got = page(config, who)
    checks.true("page: a 404 for %r" % who, head.startswith("Status: 404") and got == b"Not Found\r\n"
                or got == b"Not Found\n", (head, got[:100]))
    checks.true("page: nothing of the archive for %r" % who, b"Form" not in got, got[:200])
head, listing = page(config, "bob")
checks.true("page: served to a viewer", head.startswith("Status: 200 OK"), head)
for header in ("Content-Security-Policy: default-src 'none'; style-src 'self' 'unsafe-inline'; "
               "img-src 'self'", "X-Content-Type-Options: nosniff", "Cache-Control: no-store"):
    checks.true("page: " + header.split(":")[0], header in head, head)
text = listing.decode()
checks.equal("page: 50 forms on the first page", text.count("<tr><td class=\"when\">"), 50)
checks.true("page: newest first", text.index("Form 59") < text.index("Form 58"))
older = re.search(r'href="\?before=([0-9.]+)"', text)
checks.true("page: a link to the older ones", older)
if older:
    _, second = page(config, "bob", "before=" + older.group(1))
    checks.equal("page: the rest on the second page", second.decode().count("<tr><td class=\"when\">"), 11)
    checks.true("page: the hostile form there", b"&lt;b&gt;Hostile&lt;/b&gt;" in second)
hostile_id = rows(archive, "SELECT id FROM submissions WHERE instr(subject, 'Hostile')")[0][0]
head, detail = page(config, "ada", "id=" + hostile_id)
text = detail.decode()
checks.true("page: no script anywhere", "<script" not in text.lower())
checks.true("page: the script shown as text", "&lt;script&gt;alert(1)&lt;/script&gt;" in text)
checks.true("page: the quote cannot open an attribute",
            "&quot;onmouseover=alert(1) x=&quot;" in text and 'onmouseover=alert' not in
            text.replace("&quot;onmouseover=", ""))
checks.true("page: a javascript: value is no link", 'href="javascript' not in text)
checks.true("page: the 1 MB field whole", "A" * 1_000_000 in text)
for href in re.findall(r'href="([^"]*)"', text):
    checks.true("page: a link of its own " + href[:40], href.startswith("?"), href)
token = re.search(r'name="token" value="([0-9a-f]+)"', text).group(1)
head, export = page(config, "ada", "export=csv")
checks.true("page: the CSV export an attachment",
            'Content-Disposition: attachment; filename="submissions.csv"' in head, head)
checks.equal("page: the CSV export is the shell's", export, shell(config, "export", "--format",
                                                                   "csv")[1])
head, export = page(config, "ada", "export=json&q=hostile")
checks.equal("page: the searched JSON export", [f["subject"] for f in json.loads(export)],
             ["<b>Hostile</b>"])
erase = lambda **f: page(config, "ada", "id=" + hostile_id, "POST", encode(f.items()))  # noqa
head, _ = erase(erase=hostile_id, confirm="yes")
checks.true("page: no erasure without the token", head.startswith("Status: 403"), head)
head, _ = erase(erase=hostile_id, token="0" * 64, confirm="yes")
checks.true("page: none with a wrong token", head.startswith("Status: 403"), head)
head, _ = page(config, "bob", "id=" + hostile_id, "POST",
               encode([("erase", hostile_id), ("token", token), ("confirm", "yes")]))
checks.true("page: none with another viewer's token", head.startswith("Status: 403"), head)
head, _ = erase(erase=hostile_id, token=token)
checks.true("page: none without the confirmation", head.startswith("Status: 400"), head)
checks.equal("page: still kept", rows(archive, "SELECT count(*) FROM submissions"), [(61,)])
head, done = erase(erase=hostile_id, token=token, confirm="yes")
checks.true("page: erased", head.startswith("Status: 200") and b"is erased" in done, done[:300])
checks.equal("page: one fewer", rows(archive, "SELECT count(*) FROM submissions"), [(60,)])
checks.true("page: the erasure logged", any("archive-erased" in l and "removed=1" in l
                                            for l in log_lines(log)))
# Without viewers the path is a form's as ever.
config, archive, log = settings("noviewers")
head, got = page(config, "ada")
checks.true("page: without viewers, answered as ever", b"Submissions" not in got, got[:200])

shutil.rmtree(scratch, ignore_errors=True)
checks.finish()
