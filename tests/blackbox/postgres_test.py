"""The archive in a PostgreSQL that several web hosts share (Debian's
PostgreSQL 15, started here on 127.0.0.1:5440): the same forms kept in a
SQLite file and in PostgreSQL read back the same through every verb
(list, search, show with its files, the exports) and the owner's page;
a form kept through one host's settings is on the other's page; erase and
purge; the schema made once by many first forms at once, under its lock;
PostgreSQL killed in the middle of a burst: every form told "sent" is
mailed, and the log names each one the archive could not keep; forms are
kept again once it is back, without a restart. The URL's password kept
from --check, the mode rule, and the static program's refusal. Against
the scripted peer on 127.0.0.1:25.
Usage: postgres_test.py VESTRANO_SHARED VESTRANO_STATIC"""

import atexit
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from harness import Checks, encode, run
from smtp_peer import Peer

exe, static_exe = sys.argv[1], sys.argv[2]
checks = Checks()
scratch = tempfile.mkdtemp(prefix="vestrano-postgres-")
os.chmod(scratch, 0o755)
installed = os.path.join(scratch, "vestrano.cgi")
shutil.copy(exe, installed)
G, OK, GO, BYE = b"220 mx.test ready\r\n", b"250 ok\r\n", b"354 go ahead\r\n", b"221 bye\r\n"
HAPPY = [G, OK, OK, OK, GO, b"250 2.0.0 Ok: queued as 4XyZ\r\n", BYE]
BIN = "/usr/lib/postgresql/15/bin/"
DATA = os.path.join(scratch, "pg")
PORT = 5440
PASSWORD = "pg@secret"
URL = "postgresql://forms:pg%%40secret@127.0.0.1:%d/forms" % PORT
server = [None]


def as_postgres(*command, **options):
    return subprocess.run(["runuser", "-u", "postgres", "--"] + list(command),
                          capture_output=True, **options)


def psql(sql, database="postgres"):
    done = as_postgres("psql", "-h", DATA, "-p", str(PORT), "-U", "postgres", "-d", database,
                       "-Atc", sql)
    return done.stdout.decode().strip()


def start_postgres():
    server[0] = subprocess.Popen(
        ["runuser", "-u", "postgres", "--", BIN + "postgres", "-D", DATA, "-k", DATA, "-p",
         str(PORT), "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(300):
        if as_postgres(BIN + "pg_isready", "-h", DATA, "-p", str(PORT)).returncode == 0:
            return
        time.sleep(0.05)
    raise AssertionError("PostgreSQL did not start")


def kill_postgres():
    as_postgres(BIN + "pg_ctl", "-D", DATA, "stop", "-m", "immediate")
    server[0].wait(timeout=30)


os.mkdir(DATA)
shutil.chown(DATA, "postgres")
done = as_postgres(BIN + "initdb", "-D", DATA, "-U", "postgres", "--auth-local=trust",
                   "--auth-host=scram-sha-256")
if done.returncode != 0:
    raise AssertionError(done.stderr.decode())
start_postgres()
atexit.register(lambda: server[0].poll() is None and kill_postgres())
psql("CREATE ROLE forms LOGIN PASSWORD '%s'" % PASSWORD)
for database in ("forms", "fresh"):
    psql("CREATE DATABASE %s OWNER forms" % database)


def settings(name, archive, extra=""):
    path = os.path.join(scratch, name + ".conf")
    log = os.path.join(scratch, name + ".log")
    with open(path, "w") as f:
        f.write("relay = 127.0.0.1:25\ntls = off\ntimeout = 3\nlog = %s\narchive = %s\n"
                "archive_viewers = ada\narchive_days = 30\n%s" % (log, archive, extra))
    os.chmod(path, 0o640)
    return path, log


def post(config, body, content_type="application/x-www-form-urlencoded", program=exe):
    env = {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": str(len(body)),
           "CONTENT_TYPE": content_type, "REMOTE_ADDR": "192.0.2.7", "VESTRANO_CONFIG": config}
    return run(program, env, body)[0]


def page(config, query=""):
    env = {"REQUEST_METHOD": "GET", "PATH_INFO": "/submissions", "QUERY_STRING": query,
           "VESTRANO_CONFIG": config, "REMOTE_ADDR": "127.0.0.1", "REMOTE_USER": "ada"}
    return run(exe, env)[0]


def shell(config, *args):
    proc = subprocess.run([installed] + list(args), capture_output=True,
                          env={"VESTRANO_CONFIG": config, "PATH": "/usr/bin:/bin"}, timeout=60)
    return proc.returncode, proc.stdout, proc.stderr


def form(subject, *more, sender="ann@example.com"):
    return encode([("FROM", sender), ("TO", "bob@example.org"), ("SUBJECT", subject)] +
                  list(more))


def ids_in(listing):
    return [line.split(b"\t")[1] for line in listing.splitlines()]


def same_shape(text, ids):
    """The text with each id by its place and every time and token alike, so
    that two archives of the same forms compare."""
    for i, ident in enumerate(ids):
        text = text.replace(ident, b"ID%d" % i).replace(ident.replace(b"@", b"%40"), b"ID%d" % i)
    text = re.sub(rb"/[lp](\d+)/", rb"/DIR\1/", text)
    text = re.sub(rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", b"TIME", text)
    text = re.sub(rb"\d\d \w{3} \d{4} \d\d:\d\d|\d{4}-\d\d-\d\d \d\d:\d\d(:\d\d)?", b"TIME", text)
    text = re.sub(rb"(lite|pg)\.conf", b"SITE.conf", text)
    return re.sub(rb"before=\d+\.\d+", b"before=CURSOR", text)


lite, lite_log = settings("lite", os.path.join(scratch, "lite.sqlite"))
pg, pg_log = settings("pg", URL)
B = "----vestranoBoundary"
upload = bytes(range(256)) * 40
multipart = ("--%s\r\nContent-Disposition: form-data; name=\"FROM\"\r\n\r\nann@example.com\r\n"
             "--%s\r\nContent-Disposition: form-data; name=\"TO\"\r\n\r\nbob@example.org\r\n"
             "--%s\r\nContent-Disposition: form-data; name=\"cv\"; filename=\"c\xe9v.bin\"\r\n"
             "Content-Type: application/x-test\r\n\r\n" % (B, B, B)).encode("latin-1") + \
    upload + ("\r\n--%s--\r\n" % B).encode()
FORMS = [
    (form("Hello", ("name", "Ann"), ("message", b"caf\xe9 =1+2, \"q\"\r\nsecond\x00nul")),),
    (form("Second", ("name", "Zed"), ("email", "Zed.Quill@Example.com"),
          sender="zed.quill@example.com"),),
    (form("Big", ("big", "A" * 3000), ("note", "<script>alert(1)</script>")),),
    (multipart, "multipart/form-data; boundary=" + B),
]

# --- The same forms in both, read back alike ---------------------------------
peer = Peer(HAPPY, count=2 * len(FORMS))
for config in (lite, pg):
    for sent in FORMS:
        checks.true("parity: sent", b"SENT" in post(config, *sent))
        time.sleep(1.05)  # each its own second, so that the order is the same
peer.finish()
listings = {}
for name, config in (("lite", lite), ("pg", pg)):
    code, listed, err = shell(config, "--archive", "list")
    checks.equal("parity: %s list exits 0" % name, (code, err), (0, b""))
    listings[name] = (listed, ids_in(listed))
checks.equal("parity: as many forms", len(listings["pg"][1]), len(FORMS))
if len(listings["pg"][1]) != len(FORMS):
    print(open(pg_log).read()[-3000:])
lite_ids, pg_ids = listings["lite"][1], listings["pg"][1]
checks.equal("parity: list", same_shape(listings["pg"][0], pg_ids),
             same_shape(listings["lite"][0], lite_ids))


def both(*args, name=None):
    code_l, out_l, err_l = shell(lite, *args)
    code_p, out_p, err_p = shell(pg, *args)
    checks.equal("parity: %s" % (name or " ".join(args)),
                 (code_p, same_shape(out_p, pg_ids), err_p),
                 (code_l, same_shape(out_l, lite_ids), err_l))
    return out_p


for fmt in ("json", "csv", "ndjson"):
    both("--archive", "export", "--format", fmt)
both("--archive", "list", "--search", "QUILL@example")
both("--archive", "list", "--search", "caf\xe9")
both("--archive", "list", "--since", "2020-01-01", "--until", "2100-01-01")
for i in range(len(FORMS)):
    out_dir_l, out_dir_p = os.path.join(scratch, "l%d" % i), os.path.join(scratch, "p%d" % i)
    os.mkdir(out_dir_l)
    os.mkdir(out_dir_p)
    code_l, shown_l, _ = shell(lite, "--archive", "show", lite_ids[i].decode(), "--files", out_dir_l)
    code_p, shown_p, _ = shell(pg, "--archive", "show", pg_ids[i].decode(), "--files", out_dir_p)
    checks.equal("parity: show %d" % i, (code_p, same_shape(shown_p, pg_ids)),
                 (code_l, same_shape(shown_l, lite_ids)))
    checks.equal("parity: show %d's files" % i,
                 [open(os.path.join(out_dir_p, f), "rb").read() for f in sorted(os.listdir(out_dir_p))],
                 [open(os.path.join(out_dir_l, f), "rb").read() for f in sorted(os.listdir(out_dir_l))])
# Newest first: the upload is the first listed.
uploaded = os.listdir(os.path.join(scratch, "p0"))
checks.equal("parity: the upload's bytes",
             open(os.path.join(scratch, "p0", uploaded[0]), "rb").read() if uploaded else b"",
             upload)


def page_shape(config, ids, query=""):
    out = page(config, query)
    # The erase form's token is the archive's own key's.
    return same_shape(re.sub(rb'name="token" value="[0-9a-f]+"', b"TOKEN", out), ids)


checks.equal("parity: the owner's page", page_shape(pg, pg_ids), page_shape(lite, lite_ids))
checks.equal("parity: the owner's search", page_shape(pg, pg_ids, "q=quill"),
             page_shape(lite, lite_ids, "q=quill"))
checks.equal("parity: a form's page", page_shape(pg, pg_ids, "id=" + pg_ids[0].decode()),
             page_shape(lite, lite_ids, "id=" + lite_ids[0].decode()))
checks.equal("parity: the download", page(pg, "id=%s&file=1" % pg_ids[0].decode()).split(
    b"\r\n\r\n", 1)[1], upload)

# --- Another host: its own settings and log, the same PostgreSQL -------------
other, other_log = settings("other", URL)
peer = Peer(HAPPY)
post(other, form("From the other host"))
peer.finish()
checks.true("hosts: the first host's page shows the other's form",
            b"From the other host" in page(pg))
checks.equal("hosts: and its own count", shell(pg, "--archive", "list")[1].count(b"\n"),
             len(FORMS) + 1)

# --- Erase and purge ---------------------------------------------------------
both("--archive", "erase", "ZED.quill@example.com", name="erase by address")
checks.equal("erase: no row of it left", psql(
    "SELECT count(*) FROM fields WHERE position('Quill' in encode(value, 'escape')) > 0",
    "forms"), "0")
psql("UPDATE submissions SET received = received - 40 * 86400 WHERE position('Hello' in "
     "encode(subject, 'escape')) > 0", "forms")
code, said, _ = shell(pg, "--archive", "purge")
checks.equal("purge: the old form", (code, said), (0, b"vestrano --archive: purged 1 form older than 30 days\n"))
code, said, _ = shell(pg, "--check")
checks.true("--check: the archive is writable", b"forms kept, writable" in said, said)
checks.true("--check: the password is not shown",
            PASSWORD.encode() not in said and b"pg%40secret" not in said
            and b"forms:(not shown)@127.0.0.1" in said, said)

# --- The schema made once, by many first forms at once -----------------------
fresh, fresh_log = settings("fresh", URL.rsplit("/", 1)[0] + "/fresh")
peer = Peer(HAPPY, count=12)
with concurrent.futures.ThreadPoolExecutor(12) as pool:
    pages = list(pool.map(lambda i: post(fresh, form("First %d" % i)), range(12)))
peer.finish()
checks.equal("first forms: all sent", sum(b"SENT" in p for p in pages), 12)
checks.equal("first forms: all kept", psql("SELECT count(*) FROM submissions", "fresh"), "12")
checks.equal("first forms: one schema", psql("SELECT version FROM archive_schema", "fresh"), "1")
checks.true("first forms: no archive failure", "archive=failed" not in open(fresh_log).read(),
            open(fresh_log).read()[-2000:])

# --- PostgreSQL killed in the middle of a burst ------------------------------
BURST = 40
peer = Peer(HAPPY, count=BURST)


def burst_form(i):
    if i == BURST // 2:
        kill_postgres()
    return post(pg, form("Burst %d" % i))


before = open(pg_log).read().count("\n")
with concurrent.futures.ThreadPoolExecutor(4) as pool:
    pages = list(pool.map(burst_form, range(BURST)))
peer.finish()
lines = open(pg_log).read().splitlines()[before:]
sent_ids = set(re.findall(r"outcome=sent .*?message-id=<([^>]+)>", "\n".join(lines)))
unkept = set(re.findall(r"outcome=sent .*?message-id=<([^>]+)>.*archive=failed",
                        "\n".join(lines)))
unkept |= {m for line in lines if "archive=failed" in line
           for m in re.findall(r"message-id=<([^>]+)>", line)}
checks.equal("burst: every page is sent", sum(b"SENT" in p for p in pages), BURST)
checks.equal("burst: every sent form mailed",
             peer.received.count(b"Subject: Burst "), BURST)
checks.true("burst: some forms could not be kept", len(unkept) > 0)
start_postgres()
kept_ids = set(psql("SELECT id FROM submissions WHERE position('Burst' in encode(subject, "
                    "'escape')) > 0", "forms").split())
checks.equal("burst: each sent form is kept or named in the log", kept_ids | unkept, sent_ids)
checks.equal("burst: never both", kept_ids & unkept, set())
peer = Peer(HAPPY)
post(pg, form("After the restart"))
peer.finish()
checks.true("burst: kept again once it is back, nothing restarted",
            "After the restart" in psql("SELECT encode(subject, 'escape') FROM submissions",
                                        "forms"))

# --- Settings ----------------------------------------------------------------
os.chmod(pg, 0o644)
code, said, _ = shell(pg, "--check")
checks.true("mode: a password in the URL needs the file kept from others",
            code != 0 and b"password in its archive URL" in said, said)
os.chmod(pg, 0o640)
static_check = subprocess.run([static_exe, "--check", pg], capture_output=True)
code, said = static_check.returncode, static_check.stdout + static_check.stderr
# Under the sanitizers the program is linked to be shared, and has libpq.
if subprocess.run(["ldd", static_exe], capture_output=True).returncode != 0:
    checks.true("static: the program without libpq refuses it as a settings error",
                code != 0 and b"this build has no PostgreSQL" in said
                and PASSWORD.encode() not in said, said)
else:
    checks.equal("shared: the program has libpq", code, 0)

shutil.rmtree(scratch, ignore_errors=True)
checks.finish()
