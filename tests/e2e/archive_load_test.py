"""The archive under load, in a private network namespace: 16 visitors
each sending PER_VISITOR forms through lighttpd running the installed
program as a CGI, then as many through nginx handing them to the
program's FastCGI responder, all into one SQLite archive, each form mailed
to Postfix. Every form answered as sent is archived exactly once, and the
archive's export (--archive export --format json, as www-data) is the
mails received: the same ids, subjects and fields. Then the program killed
with SIGKILL at random points of KILLS runs (a form of many fields and a
file, the spool and the archive written before the answer): the archive
stays sound, and each form in it is whole, every field, the file's bytes
and its delivery, never half of one.
Usage: archive_load_test.py BUILD_DIR [PER_VISITOR] [KILLS]"""

import concurrent.futures
import hashlib
import json
import os
import pwd
import random
import re
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "blackbox"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
from harness import Checks  # noqa: E402
from servers import Postfix, Site, post_form, settings_file, wait_until  # noqa: E402

build = os.path.abspath(sys.argv[1])
PER_VISITOR = int(sys.argv[2]) if len(sys.argv) > 2 else 500
KILLS = int(sys.argv[3]) if len(sys.argv) > 3 else 400
VISITORS = 16
LIGHTTPD, NGINX = 8111, 8112
AS_WWW = ["setpriv", "--reuid=www-data", "--regid=www-data", "--init-groups"]
checks = Checks()


def post(port, run, n):
    return post_form(port, [("SERVER", "127.0.0.1"), ("FROM", "ann@example.org"),
                            ("TO", "bob@example.com"), ("SUBJECT", "%s %d" % (run, n)),
                            ("n", str(n)), ("note", "tr\u00e8s \"quoted\", x")])


def mailed(postfix, run):
    """The run's mails by Message-ID (without its brackets): subject and n."""
    found = {}
    for raw in postfix.messages():
        head, _, body = raw.partition(b"\n\n")
        headers = dict(re.findall(rb"^([A-Za-z-]+): (.*)$", head, re.M))
        subject = headers.get(b"Subject", b"").decode()
        if not subject.startswith(run + " "):
            continue
        ident = headers[b"Message-ID"].decode().strip("<>")
        n = re.search(rb"^n: (\d+)\r?$", body, re.M)
        found.setdefault(ident, []).append((subject, n and n.group(1).decode()))
    return found


def export(program, conf):
    proc = subprocess.run(AS_WWW + [program, "--archive", "export", "--format", "json"],
                          capture_output=True, env={"VESTRANO_CONFIG": conf, "PATH": "/usr/bin:/bin"},
                          timeout=300)
    checks.equal("export: exit status 0", (proc.returncode, proc.stderr), (0, b""))
    return json.loads(proc.stdout or b"[]")


def burst(run, port, postfix, program, conf):
    count = VISITORS * PER_VISITOR
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(VISITORS) as pool:
        answered = list(pool.map(lambda n: post(port, run, n), range(count)))
    took = time.monotonic() - started
    checks.equal("%s: every visitor told sent" % run, answered.count(False), 0)
    wait_until(lambda: len(mailed(postfix, run)) >= count, 180, 1)
    mails = mailed(postfix, run)
    checks.equal("%s: every form mailed once" % run,
                 (len(mails), sorted({len(m) for m in mails.values()})), (count, [1]))
    kept = [f for f in export(program, conf) if f["subject"].startswith(run + " ")]
    ids = [f["id"] for f in kept]
    checks.equal("%s: every form archived exactly once" % run, (len(ids), len(set(ids))),
                 (count, count))
    as_kept = {f["id"]: [(f["subject"], dict(f["fields"]).get("n"))] for f in kept}
    checks.equal("%s: the export is the mails received" % run, as_kept == mails, True)
    checks.true("%s: every field as sent" % run, all(
        f["fields"] == [["n", f["subject"].split()[1]], ["note", "tr\u00e8s \"quoted\", x"]]
        for f in kept), kept[:1])
    print("%s: %d forms in %.1f s (%.0f/s), each archived and mailed" % (run, count, took,
                                                                        count / took))


def killed_at_random(program, root, postfix):
    """KILLS runs of the CGI, each killed with SIGKILL after a random
    moment; what the archive holds is then each form whole, or nothing."""
    www = pwd.getpwnam("www-data")
    spool = os.path.join(root, "kill-spool")
    os.mkdir(spool, 0o700)
    os.chown(spool, www.pw_uid, www.pw_gid)
    archive = os.path.join(root, "state", "killed.sqlite")
    conf = settings_file(root, "killed", "spool = %s\ndeliver = after-answer\narchive = %s\n"
                         "timeout = 5\n" % (spool, archive))
    upload = os.urandom(256 * 1024)
    boundary = "----killTest"
    fields = [("SERVER", "127.0.0.1"), ("FROM", "ann@example.org"), ("TO", "bob@example.com"),
              ("SUBJECT", "Killed")] + [("field%02d" % i, "value %d " % i * 40) for i in range(30)]
    body = b"".join(("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n"
                     % (boundary, k, v)).encode() for k, v in fields)
    body += ("--%s\r\nContent-Disposition: form-data; name=\"cv\"; filename=\"cv.bin\"\r\n"
             "Content-Type: application/octet-stream\r\n\r\n" % boundary).encode() + upload + \
        ("\r\n--%s--\r\n" % boundary).encode()
    env = {"GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": "POST",
           "CONTENT_TYPE": "multipart/form-data; boundary=" + boundary,
           "CONTENT_LENGTH": str(len(body)), "VESTRANO_CONFIG": conf, "REMOTE_ADDR": "127.0.0.1"}
    chance = random.Random(20270104)
    finished = 0

    def one(delay):
        proc = subprocess.Popen(AS_WWW + [program], stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
                                cwd=root)
        try:
            proc.stdin.write(body)
            proc.stdin.close()
        except BrokenPipeError:
            pass
        time.sleep(delay)
        proc.send_signal(signal.SIGKILL)
        return proc.wait() == 0

    delays = [chance.uniform(0.0, 0.015) for _ in range(KILLS)]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        finished = sum(pool.map(one, delays))
    db = sqlite3.connect(archive)
    checks.equal("killed: the archive is sound", db.execute("PRAGMA integrity_check").fetchall(),
                 [("ok",)])
    kept = db.execute("SELECT number FROM submissions").fetchall()
    whole = db.execute(
        "SELECT count(*) FROM submissions s WHERE"
        " (SELECT count(*) FROM fields WHERE submission = s.number) = 31 AND"
        " (SELECT count(*) FROM files WHERE submission = s.number AND sha256 = ?"
        "  AND content = ?) = 1 AND"
        " (SELECT count(*) FROM deliveries WHERE submission = s.number AND channel = 'mail') = 1",
        (hashlib.sha256(upload).hexdigest(), upload)).fetchone()[0]
    checks.equal("killed: every form kept is whole", whole, len(kept))
    orphans = db.execute(
        "SELECT (SELECT count(*) FROM fields WHERE submission NOT IN (SELECT number FROM"
        " submissions)) + (SELECT count(*) FROM files WHERE submission NOT IN (SELECT number"
        " FROM submissions)) + (SELECT count(*) FROM deliveries WHERE submission NOT IN"
        " (SELECT number FROM submissions))").fetchone()[0]
    checks.equal("killed: no part of a form without its form", orphans, 0)
    print("killed: %d runs, %d ended before their kill, %d forms kept whole, none half"
          % (KILLS, finished, whole))
    checks.true("killed: some killed before the archive, some after",
                0 < len(kept) < KILLS, len(kept))


def main():
    root = tempfile.mkdtemp(prefix="vestrano-archive-load-")
    os.chmod(root, 0o755)
    www = pwd.getpwnam("www-data")
    state = os.path.join(root, "state")
    os.mkdir(state, 0o700)
    os.chown(state, www.pw_uid, www.pw_gid)
    log = os.path.join(root, "site.log")
    open(log, "w").close()
    os.chown(log, www.pw_uid, www.pw_gid)
    conf = settings_file(root, "site", "timeout = 20\nlog = %s\narchive = %s\n"
                         % (log, os.path.join(state, "submissions.sqlite")))
    postfix = Postfix(os.path.join(root, "postfix"), settings="default_process_limit = 200\n")
    cgi = Site(os.path.join(root, "lighttpd"), build)
    fcgi = Site(os.path.join(root, "nginx"), build)
    setting = "fastcgi_param VESTRANO_CONFIG %s;" % conf
    try:
        postfix.start()
        cgi.lighttpd(LIGHTTPD, 'server.modules += ( "mod_setenv" )\n'
                     'setenv.add-environment = ( "VESTRANO_CONFIG" => "%s" )\n' % conf)
        sock = fcgi.responder(["--workers", "4"])
        fcgi.fastcgi_server("nginx", NGINX, sock, edit=lambda text: text.replace(
            "# fastcgi_param VESTRANO_CONFIG /etc/vestrano/vestrano.conf;", setting))
        program = os.path.join(cgi.cgi_bin, "vestrano.cgi")
        burst("CGI", LIGHTTPD, postfix, program, conf)
        burst("FastCGI", NGINX, postfix, program, conf)
        with open(log) as f:
            failed = [line for line in f if "archive=failed" in line]
        checks.equal("no archive write failed", failed[:3], [])
        killed_at_random(program, root, postfix)
    except Exception:
        traceback.print_exc()
        checks.failed.append("setup")
        print("postfix log:\n" + postfix.log())
    finally:
        cgi.stop()
        fcgi.stop()
        postfix.stop()
        subprocess.run(["rm", "-rf", root])
    checks.finish()


main()
