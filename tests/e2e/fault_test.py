"""Nothing lost when things break: real lighttpd and Postfix, in private
network and pid namespaces, and forms that each carry a unique token in
their subject and body. Every visitor told "sent" must have their mail stored
exactly once; no stored message may be cut short or doubled; every visitor
who waits gets a whole page (header to closing comment); no process is left.

Cases: the mail server restarts (killed hard, twice) during a burst; the web
server gives up on requests (SIGTERM, then SIGKILL) while the mail server
stalls after DATA and in mid-message; visitors hang up at random moments;
the mail server is slow; the mail server is missing or refuses at greeting;
and the restarts again with a spool, straight to Postfix and through a relay
with TLS and a login: every visitor is told "sent", and --flush, once the
mail server is back, delivers what waited, each message once; and those
restarts once more with deliver = after-answer, through lighttpd's CGI and
through nginx and the responder's pool.
Each case prints one row. Usage: fault_test.py BUILD_DIR"""

import concurrent.futures
import hashlib
import http.client
import os
import random
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "blackbox"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
from harness import CLOSING, Checks  # noqa: E402
from servers import (Postfix, Site, Submission, certificates, port_free,  # noqa: E402
                     wait_for_port, wait_until)

build = os.path.abspath(sys.argv[1])
checks = Checks()
PORT = 8087
SENT = b"message has been sent"  # sent.html
ERROR = b"could not be sent"  # error.html
FAILURE_LINES = (b"Could not get IP address<br>", b"Error connecting to socket!<br>",
                 b"Invalid Socket!<br>", b"Socket error!")
# Postfix drains its queue fast after a restart.
QUICK_QUEUE = """queue_run_delay = 1s
minimal_backoff_time = 1s
maximal_backoff_time = 2s
"""
COLUMNS = ["forms", "sent", "error", "failure", "stored", "once", "lost", "truncated",
           "unanswered", "left", "stored+error", "spooled", "failed/", "killed"]
HEADINGS = ["forms", "pages sent", "pages error", "failure line", "stored", "stored once",
            "lost", "truncated", "unanswered", "processes left", "stored, page error",
            "spooled", "in failed/", "twice: reply killed"]
SPOOL_PORT = 8088
RELAY_USER, RELAY_PASSWORD = "forms@example.com", "fault-Pa55"


def form(case, i):
    token = hashlib.sha256(("%s %d" % (case, i)).encode()).hexdigest()[:16]
    return token, [("SERVER", "127.0.0.1"), ("FROM", "visitor%d@example.org" % i),
                   ("TO", "sales@example.com"), ("SUBJECT", "Fault %s %d %s" % (case, i, token)),
                   ("token", token), ("msg", "Order %d\r\n.line %s & <more>" % (i, token))]


def body_of(fields):
    free = [(k, v) for k, v in fields if k not in ("SERVER", "FROM", "TO", "SUBJECT")]
    return ("".join("%s: %s\n" % (k, v) for k, v in free).replace("\r\n", "\n") + "\n\n").encode()


def post(fields, hang_up_after=None):
    """The page, or None when no answer came. With hang_up_after the visitor
    closes the connection after that many seconds, before the answer."""
    body = urllib.parse.urlencode(fields)
    try:
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=180)
        conn.request("POST", "/cgi-bin/vestrano.cgi", body=body,
                     headers={"Content-Type": "application/x-www-form-urlencoded"})
        if hang_up_after is not None:
            time.sleep(hang_up_after)
            conn.sock.close()
            return None
        resp = conn.getresponse()
        page = resp.read()
        conn.close()
        return page if resp.status == 200 else None
    except OSError:
        return None


def stored_messages(postfix):
    """token -> list of stored bodies."""
    found = {}
    for raw in postfix.messages():
        head, _, body = raw.partition(b"\n\n")
        for line in head.split(b"\n"):
            if line.startswith(b"Subject: Fault "):
                found.setdefault(line.split()[-1].decode(), []).append(body)
    return found


def unanswered_by_a_kill(postfix, token):
    """Whether the first copy of the token's message was queued in a session
    that a kill ended before it said goodbye: Postfix had the message, and
    perhaps never sent its 250 (RFC 1047's duplicate, which no client can
    avoid: it must try again)."""
    log = postfix.log(None)
    ids = [re.search(rb"^Message-ID: (<[^>]+>)", raw, re.M) for raw in postfix.messages()
           if token.encode() in raw.split(b"\n\n")[0]]
    ids = {m.group(1).decode() for m in ids if m}
    queued = [m for i in ids for m in re.finditer(r"cleanup\[\d+\]: (\w+): message-id=%s" %
                                                   re.escape(i), log)]
    if not queued:
        return False
    first = min(queued, key=lambda m: m.start()).group(1)
    session = re.search(r"smtpd\[(\d+)\]: %s: client=" % first, log)
    if not session:
        return False
    after = log[session.end():]
    restart = after.find("starting the Postfix mail system")
    before_restart = after if restart < 0 else after[:restart]
    return restart >= 0 and "smtpd[%s]: disconnect from" % session.group(1) not in before_restart


def cgi_processes():
    count = 0
    for pid in os.listdir("/proc"):
        try:
            with open("/proc/%s/comm" % pid) as f:
                count += f.read().strip() == "vestrano.cgi"
        except OSError:
            pass
    return count


def processes_left(seconds=30):
    wait_until(lambda: cgi_processes() == 0, seconds)
    return cgi_processes()


def row(name, forms, pages, postfix, waited=None, drain=True, spooled=0, failed=0):
    """Counts one case once its programs have ended and Postfix has delivered
    what it took; pages maps a token to its page (None: no answer). waited:
    the tokens whose visitor waited for the answer (default: all)."""
    left = processes_left()
    if drain:
        checks.true(name + ": queue drained", postfix.wait_queue_empty(), postfix.log())
    stored = stored_messages(postfix)
    waited = set(pages) if waited is None else waited
    whole = {t: p for t, p in pages.items() if p is not None and p.endswith(CLOSING)}
    counts = dict.fromkeys(COLUMNS, 0)
    counts["forms"] = len(forms)
    for token, fields in forms.items():
        page = whole.get(token)
        copies = stored.get(token, [])
        counts["sent"] += page is not None and SENT in page
        counts["error"] += page is not None and ERROR in page
        counts["failure"] += page is not None and any(line in page for line in FAILURE_LINES)
        counts["stored"] += len(copies)
        counts["once"] += len(copies) == 1
        counts["lost"] += page is not None and SENT in page and not copies
        counts["truncated"] += sum(body != body_of(fields) for body in copies)
        counts["unanswered"] += token in waited and page is None
        counts["stored+error"] += bool(copies) and page is not None and SENT not in page
        counts["killed"] += len(copies) == 2 and unanswered_by_a_kill(postfix, token)
    counts["left"] = left
    counts["spooled"], counts["failed/"] = spooled, failed
    mute = [p for p in whole.values() if SENT not in p and ERROR not in p and
            not any(line in p for line in FAILURE_LINES)]
    checks.equal(name + ": every page says what happened", mute, [])
    print("%-34s" % name + "".join("%*d" % (len(h) + 2, counts[c])
                                   for h, c in zip(HEADINGS, COLUMNS)))
    sys.stdout.flush()
    for column in ("lost", "truncated", "unanswered", "left"):
        checks.equal("%s: %s" % (name, column), counts[column], 0)
    # A message is stored twice only where Postfix was killed between taking
    # it and answering: each such one has exactly two copies.
    checks.equal(name + ": none doubled", counts["stored"], counts["once"] + 2 * counts["killed"])
    return counts


def burst(case, count, concurrency, hang_up=None, pace=0.0):
    """Posts count forms, concurrency at a time, the i-th not before i * pace
    seconds. Returns forms, pages, durations and who waited."""
    forms = dict(form(case, i) for i in range(count))
    pages, durations, waited = {}, {}, set()
    lock = threading.Lock()
    begin = time.monotonic()

    def one(item):
        i, (token, fields) = item
        time.sleep(max(0.0, begin + i * pace - time.monotonic()))
        delay = hang_up(token) if hang_up else None
        start = time.monotonic()
        page = post(fields, delay)
        with lock:
            pages[token], durations[token] = page, time.monotonic() - start
            if delay is None:
                waited.add(token)

    with concurrent.futures.ThreadPoolExecutor(concurrency) as pool:
        list(pool.map(one, enumerate(forms.items())))
    return forms, pages, durations, waited


def restarted_burst(case, postfix):
    """400 forms, 16 at a time, one every 20 ms; Postfix killed hard and
    started again at 2.5 s and at 5.5 s."""

    def strikes():
        begin = time.monotonic()
        for at in (2.5, 5.5):
            time.sleep(max(0.0, begin + at - time.monotonic()))
            postfix.kill_hard()
            time.sleep(0.5)
            postfix.restart()

    striker = threading.Thread(target=strikes)
    striker.start()
    forms, pages, _, _ = burst(case, 400, 16, pace=0.02)
    striker.join()
    return forms, pages


def restarts(postfix):
    forms, pages = restarted_burst("restart", postfix)
    counts = row("1 mail server restarts", forms, pages, postfix)
    checks.true("restarts: some forms met the restarts", counts["sent"] < 400, counts)


class Port25(threading.Thread):
    """A mail server of the test's own on 127.0.0.1:25: serve(conn) runs for
    each connection, in a thread of its own."""

    def __init__(self):
        super().__init__(daemon=True)
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 25))
        self.listener.listen(64)
        self.start()

    def run(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def stop(self):
        self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accept, frees the port
        self.listener.close()


class Stall(Port25):
    """Between the program (port 25) and Postfix (another port): forwards
    both ways until its point, then holds everything. "data": once the DATA
    command has gone on, the 354 is held back. "message": half of the
    message goes on, the rest is held."""

    def __init__(self, upstream):
        self.upstream = upstream
        self.mode = "data"
        super().__init__()

    def serve(self, client):
        self.relay(client, self.mode)

    def relay(self, client, mode):
        server = socket.create_connection(("127.0.0.1", self.upstream))
        holding = threading.Event()

        def to_client():
            while True:
                try:
                    data = server.recv(65536)
                except OSError:
                    return
                if not data:
                    return
                if not holding.is_set():
                    client.sendall(data)

        threading.Thread(target=to_client, daemon=True).start()
        seen = b""
        while True:
            try:
                data = client.recv(65536)
            except OSError:  # reset: the program abandoned the dialogue
                data = b""
            if not data:
                break  # the program went away: so does the mail server's connection
            if holding.is_set():
                continue
            if mode == "data" and b"DATA\r\n" in seen + data:
                holding.set()  # before Postfix can answer
                server.sendall(data)
                continue
            if mode == "message" and b"DATA\r\n" in seen and b"Subject:" in seen + data:
                server.sendall(data[:len(data) // 2])
                holding.set()
                continue
            seen += data
            server.sendall(data)
        client.close()
        server.shutdown(socket.SHUT_RDWR)  # ends the other thread's wait, and tells Postfix
        server.close()


def start_cgi(program, fields):
    """Starts the CGI as a web server does; returns it and its body."""
    body = urllib.parse.urlencode(fields).encode()
    env = {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": str(len(body)), "REMOTE_ADDR": "127.0.0.1",
           "GATEWAY_INTERFACE": "CGI/1.1", "SCRIPT_FILENAME": program}
    proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env, cwd="/")
    return proc, body


def cgi_hang_up(program, fields, after):
    """A web server that passes the visitor's hang-up on: the CGI's output
    is read for after seconds, then its pipe is closed, so that every later
    write fails."""
    proc, body = start_cgi(program, fields)
    proc.stdin.write(body)
    proc.stdin.close()
    deadline = time.monotonic() + after
    while time.monotonic() < deadline:
        if select.select([proc.stdout], [], [], deadline - time.monotonic())[0]:
            if not os.read(proc.stdout.fileno(), 65536):
                break
    proc.stdout.close()
    proc.wait(180)


def cgi_run(program, fields, give_up_after, grace=5):
    """As a web server runs the CGI and gives up on it: SIGTERM after
    give_up_after seconds, SIGKILL after the grace; reads all it writes."""
    proc, body = start_cgi(program, fields)
    term = threading.Timer(give_up_after, proc.send_signal, (signal.SIGTERM,))
    kill = threading.Timer(give_up_after + grace, proc.kill)
    term.start()
    kill.start()
    out, _ = proc.communicate(body)
    term.cancel()
    kill.cancel()
    return out, proc.returncode == -signal.SIGKILL


def killed(site, root):
    """The web server gives up while the mail server stalls after DATA and in
    mid-message."""
    postfix = Postfix(os.path.join(root, "postfix-stalled"), port=2525)
    postfix.start()
    stall = Stall(2525)
    program = os.path.join(site.cgi_bin, "vestrano.cgi")
    try:
        forms, pages, needed_kill = {}, {}, 0
        for mode in ("data", "message"):
            stall.mode = mode
            batch = dict(form("killed-" + mode, i) for i in range(8))
            forms.update(batch)
            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                for token, (out, was_killed) in zip(batch, pool.map(
                        lambda fields: cgi_run(program, fields, 2), batch.values())):
                    pages[token] = out
                    needed_kill += was_killed

        def drops():
            return postfix.log(None).count("lost connection after DATA")

        wait_until(lambda: drops() >= len(forms), 10, 0.2)
        checks.true("killed: queue empty", postfix.wait_queue_empty(10))
        counts = row("2 web server kills the request", forms, pages, postfix, drain=False)
        checks.equal("killed: nothing stored", counts["stored"], 0)
        checks.equal("killed: every page says error", counts["error"], len(forms))
        checks.equal("killed: none needed SIGKILL", needed_kill, 0)
        checks.equal("killed: Postfix saw every connection drop in DATA", drops(), len(forms))
    finally:
        stall.stop()
        postfix.stop()


def slow(postfix):
    """Every reply a second late, 32 forms at a time."""
    forms, pages, durations, _ = burst("slow", 64, 32)
    counts = row("4 slow mail server", forms, pages, postfix)
    checks.equal("slow: every page sent", counts["sent"], 64)
    longest = max(durations.values())
    print("%34s longest request %.1f s" % ("", longest))
    checks.true("slow: each within the reply time-out", longest < 60, longest)


def hang_ups(site, postfix):
    """Half the visitors close their connection at a random moment before
    the answer (the slow server's requests take about 6 s). lighttpd goes on
    reading what the program writes; a web server that closes the program's
    output instead is played by running 32 more forms directly."""

    def moment(token):
        # Chosen by the token, so that every run meets the same moments.
        draw = random.Random(token).random()
        return 0.1 + 5.4 * draw * 2 if draw < 0.5 else None

    forms, pages, _, waited = burst("hangup", 64, 32, hang_up=moment)
    program = os.path.join(site.cgi_bin, "vestrano.cgi")
    closed = dict(form("hangup-closed", i) for i in range(32))
    with concurrent.futures.ThreadPoolExecutor(32) as pool:
        list(pool.map(lambda item: cgi_hang_up(program, item[1], 0.1 + 5.4 * random.Random(
            item[0]).random()), closed.items()))
    forms.update(closed)
    pages.update(dict.fromkeys(closed))
    counts = row("3 visitor hangs up", forms, pages, postfix, waited)
    checks.equal("hang-ups: every mail stored once", counts["once"], len(forms))


class Refuser(Port25):
    """A mail server that answers 421 at greeting and closes."""

    def serve(self, conn):
        conn.sendall(b"421 4.3.2 mx.test Service shutting down\r\n")
        conn.close()


def missing(postfix):
    """Nothing on port 25, then a server that refuses at greeting."""
    postfix.stop()
    checks.true("missing: port 25 free", port_free(25))
    forms, pages, _, _ = burst("missing", 32, 16)
    counts = row("5a no mail server", forms, pages, postfix, drain=False)
    checks.equal("missing: every page has the failure line", counts["failure"], 32)
    refuser = Refuser()
    try:
        wait_for_port(25, "refuser")
        forms, pages, _, _ = burst("refusing", 32, 16)
        counts = row("5b mail server answers 421", forms, pages, postfix, drain=False)
        checks.equal("refusing: every page says error", counts["error"], 32)
        checks.equal("refusing: nothing stored", counts["stored"], 0)
    finally:
        refuser.stop()


def spool_site(root, name, settings, fastcgi=False):
    """A second site whose program spools and logs; its spool and settings.
    With fastcgi, nginx hands it to the program's responder."""
    site = Site(os.path.join(root, name), build)
    spool = os.path.join(root, name + "-spool")
    os.mkdir(spool, 0o700)
    shutil.chown(spool, "www-data", "www-data")
    conf = os.path.join(root, name + ".conf")
    with open(conf, "w") as f:
        f.write("spool = %s\nlog = %s/vestrano.log\n%s" % (spool, site.logs, settings))
    shutil.chown(conf, "root", "www-data")
    os.chmod(conf, 0o640)
    if fastcgi:
        sock = site.responder()
        site.fastcgi_server("nginx", SPOOL_PORT, sock, edit=lambda text: text.replace(
            "# fastcgi_param VESTRANO_CONFIG /etc/vestrano/vestrano.conf;",
            "fastcgi_param VESTRANO_CONFIG %s;" % conf))
    else:
        site.lighttpd(SPOOL_PORT, 'server.modules += ( "mod_setenv" )\n'
                      'setenv.add-environment = ( "VESTRANO_CONFIG" => "%s" )\n' % conf)
    return site, spool, conf


def flush_as_the_web_user(site, conf):
    return subprocess.run(["setpriv", "--reuid=www-data", "--regid=www-data", "--init-groups",
                           os.path.join(site.cgi_bin, "vestrano.cgi"), "--flush", conf],
                          capture_output=True, text=True, env={"PATH": "/usr/bin:/bin"})


def settled(spool):
    """Once the deliveries that follow the answers have ended: new/ unchanged
    for two seconds."""
    seen, since = None, time.monotonic()
    while time.monotonic() - since < 2:
        now = sorted(os.listdir(os.path.join(spool, "new")))
        if now != seen:
            seen, since = now, time.monotonic()
        time.sleep(0.2)


def spooled_restarts(name, root, postfix, settings, case, fastcgi=False):
    """Case 1 again, with a spool: the forms that met the restarts wait and
    are told "sent"; --flush delivers them once Postfix is back. With
    fastcgi, through nginx and the responder, which is stopped before the
    flush."""
    global PORT
    site, spool, conf = spool_site(root, "site-" + case, settings, fastcgi)
    saved, PORT = PORT, SPOOL_PORT
    try:
        forms, pages = restarted_burst(case, postfix)
        if "after-answer" in settings:
            settled(spool)
        if fastcgi:
            site.stop()
        processes_left()
        waiting = len(os.listdir(os.path.join(spool, "new")))
        flushed = flush_as_the_web_user(site, conf)
        checks.true(name + ": --flush delivered all", flushed.returncode == 0 and
                    os.listdir(os.path.join(spool, "new")) == [], flushed.stdout + flushed.stderr)
        failed = len(os.listdir(os.path.join(spool, "failed")))
        counts = row(name, forms, pages, postfix, spooled=waiting, failed=failed)
        # After the answer, a later delivery may already have taken them.
        if "after-answer" not in settings:
            checks.true(name + ": some forms met the restarts", waiting > 0, counts)
        checks.equal(name + ": every visitor told sent", counts["sent"], 400)
        checks.equal(name + ": every message stored", counts["once"] + counts["killed"], 400)
        checks.equal(name + ": failed/ empty", failed, 0)
    finally:
        PORT = saved
        site.stop()


def through_a_relay(root):
    """The spooled restarts through Postfix's submission service: STARTTLS
    and a login, checked by Dovecot."""
    certs = os.path.join(root, "certs")
    os.makedirs(certs)
    certificates(certs)
    submission = Submission(os.path.join(root, "provider"), certs, RELAY_USER, RELAY_PASSWORD,
                            smtp_port=2526)
    try:
        submission.start()
        relay = ("timeout = 10\nrelay = 127.0.0.1:587\nca = %s/ca.pem\nuser = %s\n"
                 "password = %s\n" % (certs, RELAY_USER, RELAY_PASSWORD))
        spooled_restarts("7 relay restarts, with a spool", root, submission.postfix, relay,
                         "relayed")
        # Every visitor answered first: a CGI run's own child delivers, and
        # through the responder the pool's sender on its kept connection.
        spooled_restarts("8 relay restarts, after-answer", root, submission.postfix,
                         relay + "deliver = after-answer\n", "answered")
        spooled_restarts("9 the same through the responder", root, submission.postfix,
                         relay + "deliver = after-answer\nrelay_keep = 5\n", "pooled",
                         fastcgi=True)
    finally:
        submission.stop()


def main():
    root = tempfile.mkdtemp(prefix="vestrano-fault-")
    os.chmod(root, 0o755)
    postfix = Postfix(os.path.join(root, "postfix"), settings=QUICK_QUEUE)
    site = Site(os.path.join(root, "site"), build)
    try:
        site.lighttpd(PORT)
        print("%-34s" % "case" + "".join("  " + h for h in HEADINGS))
        postfix.start()
        restarts(postfix)
        postfix.stop()  # the stalling relay takes port 25
        killed(site, root)
        postfix.start()
        # Every reply a second late: greeting, HELO, MAIL, RCPT, DATA, the message.
        postfix.configure("smtpd_delay_reject = no", "smtpd_client_restrictions = sleep 1",
                          "smtpd_helo_restrictions = sleep 1", "smtpd_sender_restrictions = sleep 1",
                          "smtpd_recipient_restrictions = sleep 1, permit_mynetworks, reject",
                          "smtpd_data_restrictions = sleep 1",
                          "smtpd_end_of_data_restrictions = sleep 1")
        time.sleep(1)
        hang_ups(site, postfix)
        slow(postfix)
        missing(postfix)
        quick = Postfix(os.path.join(root, "postfix-spooled"), settings=QUICK_QUEUE)
        quick.start()
        try:
            spooled_restarts("6 mail server restarts, with a spool", root, quick, "", "spooled")
        finally:
            quick.stop()
        through_a_relay(root)
    except Exception:
        traceback.print_exc()
        checks.failed.append("setup")
        print("postfix log:\n" + postfix.log())
    finally:
        site.stop()
        postfix.stop()
        shutil.rmtree(root, ignore_errors=True)
    checks.finish()


main()
