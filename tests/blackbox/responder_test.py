"""What only the FastCGI responder does: one worker answering requests of
different settings files in turn exactly as separate CGI runs answer them, a
request the web server abandons, a worker killed mid-request, records whose
lengths run past them, bodies cut four ways, clients that stall, SIGTERM
with each, the records web servers send besides one request at a time,
kept connections beyond the workers, workers recycled under load, and memory
over many requests."""

import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import fastcgi_client
from harness import ERROR, HEADER, SENT, TEMPLATES, Checks, make_site, run, start_responder, template
from smtp_peer import SILENT, Chunks, Peer

exe = sys.argv[1]
checks = Checks()
scratch = tempfile.mkdtemp(prefix="vestrano-responder-")

G, OK, GO, BYE = b"220 mx.test ready\r\n", b"250 ok\r\n", b"354 go ahead\r\n", b"221 bye\r\n"
HAPPY = [G, OK, OK, OK, GO, OK, BYE]
QUERY = ("SERVER=localhost&FROM=ann%40example.com&TO=bob%40example.org&SUBJECT=Hello"
         "&name=Ann&msg=Hi+there")
HELO = b"HELO 127.0.0.1\r\n"
MAIL = b"MAIL FROM: <ann@example.com>\r\n"
RCPT = b"RCPT TO: <bob@example.org>\r\n"
DATA = b"DATA\r\n"
LISTING = b"<b>name:</b> Ann<br>\n<b>msg:</b> Hi there<br>\n"


def settings_file(name, text):
    path = os.path.join(scratch, name)
    with open(path, "w") as f:
        f.write(text)
    return path


def unstamped(data):
    """Each message's own time and identifier (also as a debug page shows them)."""
    data = re.sub(rb"(?<=Date: )[^\r<]+", b"DATE", data)
    return re.sub(rb"(?<=Message-ID: )(<|&lt;)[^\r<]+?(>|&gt;)", b"ID", data)


def post(query, **extra):
    env = {"GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": "POST",
           "CONTENT_TYPE": "application/x-www-form-urlencoded",
           "CONTENT_LENGTH": str(len(query)), "REMOTE_ADDR": "127.0.0.1"}
    env.update(extra)
    return env, query.encode()


def children(pid):
    """The live workers of the responder whose process is pid (its sender,
    which delivers what is answered before it goes, aside)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[1] == str(pid) and fields[0] != "Z" and not is_sender(entry):
            found.append(int(entry))
    return sorted(found)


def is_sender(entry):
    try:
        with open("/proc/%s/comm" % entry) as f:
            return f.read().strip() == "vestrano-send"
    except OSError:
        return False


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def responder(workers=1, extra=()):
    site = tempfile.mkdtemp(dir=scratch)
    program = make_site(site, exe, TEMPLATES, "vestrano.cgi")
    address = os.path.join(site, "fcgi.sock")
    return start_responder(program, address, workers=workers, extra=extra), address


def stop(proc, name):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(10)
        checks.equal(name + ": the responder ends on SIGTERM", proc.returncode, 0)
    except Exception:
        proc.kill()
        checks.true(name + ": the responder ends on SIGTERM", False)


# Arguments that cannot work: one line on standard error, exit status 1, no
# socket left behind.
for args, said in [(["--fastcgi"], b"vestrano: --fastcgi needs a value\n"),
                   (["--fastcgi", "unix:" + scratch + "/a.sock", "--workers", "0"],
                    b"vestrano: --workers takes a number from 1 to 64\n"),
                   (["--fastcgi", "unix:" + scratch + "/a.sock", "--threads", "2"],
                    b"vestrano: unknown argument --threads\n"),
                   (["--fastcgi", "nowhere"],
                    b"vestrano: nowhere: not unix:PATH or HOST:PORT\n")]:
    refused = subprocess.run([exe] + args, capture_output=True, env={}, timeout=10)
    checks.equal("refused: %s" % " ".join(args), (refused.returncode, refused.stderr), (1, said))
checks.true("refused arguments leave no socket", not os.path.exists(scratch + "/a.sock"))

# The socket's path appears only once it listens: a web server that connects
# the moment it finds the path is never refused. strace holds listen() back
# 300 ms, which a loaded machine may do by itself.
LATE = os.path.join(scratch, "late.sock")
tracer = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-e",
                           "inject=listen:delay_enter=300000", exe, "--fastcgi", "unix:" + LATE,
                           "--workers", "1"], env={})
deadline = time.monotonic() + 10
while not os.path.exists(LATE) and time.monotonic() < deadline:
    time.sleep(0.001)
early = socket.socket(socket.AF_UNIX)
try:
    early.connect(LATE)
    met = "accepted"
except OSError as e:
    met = str(e)
early.close()
checks.equal("a socket path that has just appeared accepts", met, "accepted")
for child in subprocess.run(["pgrep", "-P", str(tracer.pid)], capture_output=True,
                            text=True).stdout.split():
    os.kill(int(child), signal.SIGTERM)
tracer.wait(10)
checks.equal("no name of its own is left beside the socket",
             [n for n in os.listdir(scratch) if n.startswith("late.sock.")], [])

# One worker, requests of four sites in turn (a debug trace and a log, a
# redirect, a file with an error, no file at all): each page and each byte
# the mail server gets is what a CGI run of the same request gives.
LOG_A = os.path.join(scratch, "a.log")
SITE_A = settings_file("a.conf", "debug = yes\nrecipients = @example.org\nlog = %s\n" % LOG_A)
SITE_B = settings_file("b.conf", "timeout = 2\nredirect = /thanks.html\nhoneypot = website\n")
SITE_C = settings_file("c.conf", "timeout = soon\n")
REQUESTS = [
    ("site A", HAPPY, post(QUERY, VESTRANO_CONFIG=SITE_A)),
    ("site B", HAPPY, post(QUERY, VESTRANO_CONFIG=SITE_B)),
    ("site B, a robot", None, post(QUERY + "&website=x", VESTRANO_CONFIG=SITE_B)),
    ("site A, recipient not allowed", None,
     post(QUERY.replace("example.org", "example.net"), VESTRANO_CONFIG=SITE_A)),
    ("site C, a settings error", None, post(QUERY, VESTRANO_CONFIG=SITE_C)),
    ("no settings file", HAPPY, post(QUERY)),
    ("site A, JSON", HAPPY, post(QUERY, VESTRANO_CONFIG=SITE_A, HTTP_ACCEPT="application/json")),
    ("site B, the mail server refuses", [G, OK, b"550 no\r\n", BYE],
     post(QUERY, VESTRANO_CONFIG=SITE_B)),
    ("site A again", HAPPY, post(QUERY, VESTRANO_CONFIG=SITE_A)),
]


def through(script, send):
    listener = Peer(script) if script else None
    page, errors = send()
    return unstamped(page), errors, unstamped(listener.finish()) if listener else b""


expected = []
for name, script, (env, body) in REQUESTS:
    errors = []
    expected.append(through(script, lambda: (run(exe, env, body, errors=errors)[0], errors)))
proc, address = responder()
for _ in range(2):  # twice over, so that every site follows every other
    for (name, script, (env, body)), want in zip(REQUESTS, expected):
        def ask():
            out, err, _ = fastcgi_client.ask(address, env, body)
            return out, [err]
        got = through(script, ask)
        checks.equal(name + ": the page", got[0], want[0])
        checks.equal(name + ": standard error", got[1], want[1])
        checks.equal(name + ": the mail server's bytes", got[2], want[2])
with open(LOG_A) as f:
    logged = f.read().splitlines()
checks.equal("only site A's requests are in its log", len(logged), 3 * 4)

# A web server that drops the connection mid-dialogue (the visitor left):
# not one more byte to the mail server, and the worker is ready at once.
listener = Peer([G, OK, OK, OK, SILENT])
env, body = post(QUERY)
fastcgi_client.abandon(address, env, body, after=0.5)
received = listener.finish()
checks.equal("abandoned waiting for the reply to DATA: nothing more sent", received,
             HELO + MAIL + RCPT + DATA)
listener = Peer(HAPPY)
start = time.monotonic()
out, _, _ = fastcgi_client.ask(address, *post("TO=&name=Ann"))
checks.true("after an abandoned request the worker answers at once",
            time.monotonic() - start < 2, time.monotonic() - start)
checks.equal("after an abandoned request: the next page",
             out, HEADER + b"No recipet!<br>\r\n" + template(ERROR, b"<b>name:</b> Ann<br>\n") +
             b"<!-- Vestrano 1.0 build 220798 -->")
listener.finish()

# A worker killed mid-request: the web server gets no end of the request (it
# answers 502), the mail is never completed, and a new worker serves on.
worker = children(proc.pid)
listener = Peer([G, OK, OK, OK, SILENT])
connection = fastcgi_client.connect(address)
connection.sendall(fastcgi_client.request_bytes(*post(QUERY)))
time.sleep(0.5)
os.kill(worker[0], signal.SIGKILL)
try:
    fastcgi_client.response(connection, timeout=5)
    ended = True
except (EOFError, ConnectionError):
    ended = False
connection.close()
received = listener.finish()
checks.true("a killed worker: the request has no end", not ended)
checks.true("a killed worker: the message is never completed", b"\r\n.\r\n" not in received,
            received[-40:])
out, _, _ = fastcgi_client.ask(address, *post("TO=&name=Ann"))
checks.true("a killed worker: the next request is served", out.startswith(HEADER), out[:80])
checks.true("a killed worker: replaced", len(children(proc.pid)) == 1 and
            children(proc.pid) != worker, children(proc.pid))

# Records whose parameter lengths add up past an int (which made Debian's
# libfcgi abort): the connection is closed, the worker stays, the next
# request is served.
known = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fuzz", "regressions",
                     "fastcgi", "length-overflow")
with open(known, "rb") as f:
    hostile = f.read()
worker = children(proc.pid)
connection = fastcgi_client.connect(address)
connection.sendall(hostile)
connection.shutdown(socket.SHUT_WR)
connection.settimeout(5)
while connection.recv(65536):
    pass
connection.close()
out, _, _ = fastcgi_client.ask(address, *post("TO=&name=Ann"))
checks.true("lengths past an int: the next request is served", out.startswith(HEADER), out[:80])
checks.equal("lengths past an int: the worker stays", children(proc.pid), worker)

# A body that ends before its CONTENT_LENGTH, however it ends, is a cut form:
# nothing reaches the mail server, the page (when anyone is left to read it)
# says the form is not readable, the log says body-cut.
LOG_CUT = os.path.join(scratch, "cut.log")
SITE_CUT = settings_file("cut.conf", "log = %s\n" % LOG_CUT)
env, body = post(QUERY, VESTRANO_CONFIG=SITE_CUT)
start = fastcgi_client.record(fastcgi_client.BEGIN_REQUEST, struct.pack(">HB5x", 1, 0)) + \
    fastcgi_client.stream(fastcgi_client.PARAMS, fastcgi_client.name_values(env)) + \
    fastcgi_client.record(fastcgi_client.STDIN, body[:-10])  # the recipient included
CUTS = [
    ("STDIN ends early", fastcgi_client.record(fastcgi_client.STDIN, b""), False),
    ("FCGI_ABORT_REQUEST mid-body", fastcgi_client.record(fastcgi_client.ABORT_REQUEST, b""), False),
    ("an unknown record mid-body", fastcgi_client.record(20, b"?"), False),
    ("the connection closed mid-body", b"", True),
]
listener = Peer(HAPPY)
for name, rest, closed in CUTS:
    connection = fastcgi_client.connect(address)
    connection.sendall(start + rest)
    if closed:
        connection.shutdown(socket.SHUT_WR)
    connection.settimeout(10)
    got = b""
    try:
        while b"-->" not in got:
            chunk = connection.recv(65536)
            if not chunk:
                break
            got += chunk
    except (socket.timeout, ConnectionError):
        pass
    connection.close()
    if not closed:
        checks.true("a cut body, %s: the page says not readable" % name,
                    b"Form not readable!<br>" in got, got[:200])
    out, _, _ = fastcgi_client.ask(address, *post("TO=&name=Ann"))
    checks.true("a cut body, %s: the next request is served" % name, out.startswith(HEADER))
checks.equal("a cut body: nothing reaches the mail server", listener.finish(), b"")
with open(LOG_CUT) as f:
    logged = f.read().splitlines()
checks.equal("a cut body: each logged as body-cut",
             [("outcome=refused" in line and "error=body-cut" in line) for line in logged],
             [True] * len(CUTS))
stop(proc, "one worker")

# A web server (or anyone who reaches the socket) that stalls holds no
# worker: one worker, the time-out 2 s in the settings the responder starts
# with. Another visitor is answered at once, the stalled connection is
# closed within its time-out, a stalled body is answered as a cut form, and
# nothing reaches the mail server.
fc = fastcgi_client
STALL_CONF = settings_file("stall.conf", "timeout = 2\n")
NO_RECIPIENT = HEADER + b"No recipet!<br>\r\n" + template(ERROR, b"<b>name:</b> Ann<br>\n") + \
    b"<!-- Vestrano 1.0 build 220798 -->"
env, body = post(QUERY)
HEAD = fc.begin_bytes() + fc.stream(fc.PARAMS, fc.name_values(env))
# A body that stalls past the 64 KiB a web server such as HAProxy passes on
# before its visitor's next bytes come.
long_env, long_body = post(QUERY + "&pad=" + "a" * 200000)
LONG_HEAD = fc.begin_bytes() + fc.stream(fc.PARAMS, fc.name_values(long_env))
# name, what the connection sends, whether its request is answered (as cut)
STALLS = [
    ("100,000 of the body's 200,000 bytes",
     LONG_HEAD + fc.stream(fc.STDIN, long_body[:100000])[:-8], True),
    ("half a BEGIN_REQUEST", fc.begin_bytes()[:5], False),
    ("a BEGIN_REQUEST alone", fc.begin_bytes(), False),
    ("half a PARAMS record", HEAD[:30], False),
    ("10 of the body's bytes", HEAD + fc.record(fc.STDIN, body[:10]), True),
    ("a connection that sends nothing", b"", False),
]


def stalled_responder(workers=1, address=None):
    site = tempfile.mkdtemp(dir=scratch)
    program = make_site(site, exe, TEMPLATES, "vestrano.cgi")
    if address is None:
        address = os.path.join(site, "fcgi.sock")
        return start_responder(program, address, env={"VESTRANO_CONFIG": STALL_CONF},
                               workers=workers), address
    proc = subprocess.Popen([program, "--fastcgi", "%s:%d" % address, "--workers", str(workers)],
                            executable=program, env={"VESTRANO_CONFIG": STALL_CONF})
    for _ in range(500):
        try:
            socket.create_connection(address, 1).close()
            return proc, address
        except OSError:
            time.sleep(0.01)
    raise AssertionError("the responder did not listen on %s:%d" % address)


def until_closed(connection, limit):
    """The bytes the responder sends before it closes, and when it closed."""
    connection.settimeout(limit)
    got, start = b"", time.monotonic()
    try:
        while True:
            chunk = connection.recv(65536)
            if not chunk:
                break
            got += chunk
    except (socket.timeout, ConnectionError):
        return got, None
    return got, time.monotonic() - start


def asked(address, params, body=b"", timeout=10):
    """The page of a request, or None when none comes in time."""
    try:
        return fc.ask(address, params, body, timeout=timeout)[0]
    except (socket.timeout, EOFError, ConnectionError):
        return None


def records_until_end(connection, request_id, timeout=5):
    """The records that come up to the END_REQUEST of request_id (fewer if
    the responder falls silent)."""
    got = []
    try:
        while not got or got[-1][:2] != (fc.END_REQUEST, request_id):
            got.append(fc.next_record(connection, timeout=timeout))
    except (socket.timeout, EOFError, ConnectionError):
        pass
    return got


listener = Peer(HAPPY)
for where in (None, ("127.0.0.1", 9131)):
    proc, address = stalled_responder(address=where)
    for name, sent, answered in STALLS:
        name += " (TCP)" if where else ""
        stalled = fc.connect(address)
        stalled.sendall(sent)
        start = time.monotonic()
        out = asked(address, *post("TO=&name=Ann"))
        checks.true("a stall, %s: another visitor is answered at once" % name,
                    out == NO_RECIPIENT and time.monotonic() - start < 1.5,
                    time.monotonic() - start)
        got, closed = until_closed(stalled, 8)
        stalled.close()
        checks.true("a stall, %s: closed within its time-out" % name,
                    closed is not None and closed < 4, closed)
        if answered:
            checks.true("a stall, %s: answered as a cut form" % name,
                        b"Form not readable!<br>" in got, got[:120])
        else:
            checks.equal("a stall, %s: left unanswered" % name, got, b"")
    stop(proc, "stalls" + (" (TCP)" if where else ""))
checks.equal("a stall: nothing reaches the mail server", listener.finish(), b"")

# SIGTERM ends the pool at once while every kind of stall is open.
proc, address = stalled_responder(workers=2)
stalls = []
for _, sent, _ in STALLS:
    stalls.append(fc.connect(address))
    stalls[-1].sendall(sent)
time.sleep(0.3)
start = time.monotonic()
proc.send_signal(signal.SIGTERM)
try:
    proc.wait(5)
    checks.true("SIGTERM with stalled connections: the pool ends at once",
                time.monotonic() - start < 1.5, time.monotonic() - start)
except subprocess.TimeoutExpired:
    proc.kill()
    checks.true("SIGTERM with stalled connections: the pool ends at once", False)
for stalled in stalls:
    stalled.close()

# Records a web server sends besides one request at a time: GET_VALUES
# (alone, and before a request), requests back to back on one kept
# connection, a second request multiplexed into the first, a role other than
# the responder's.
proc, address = responder()
connection = fc.connect(address)
# The three names, as HAProxy's "option get-values" asks for them.
connection.sendall(fc.record(fc.GET_VALUES, fc.name_values(
    {"FCGI_MAX_CONNS": "", "FCGI_MAX_REQS": "", "FCGI_MPXS_CONNS": ""}), 0))
got = records_until_end(connection, 0, timeout=2)[:1]
checks.equal("GET_VALUES alone: answered at once",
             [(kind, request_id, fc.read_name_values(content)) for kind, request_id, content in got],
             [(fc.GET_VALUES_RESULT, 0,
               {b"FCGI_MAX_CONNS": b"1", b"FCGI_MAX_REQS": b"1", b"FCGI_MPXS_CONNS": b"0"})])
connection.sendall(fc.request_bytes(*post("TO=&name=Ann")))
checks.equal("GET_VALUES, then a request on the same connection",
             b"".join(r[2] for r in records_until_end(connection, 1) if r[0] == fc.STDOUT),
             NO_RECIPIENT)
connection.close()

connection = fc.connect(address)
connection.sendall(fc.request_bytes(*post("TO=&name=Ann"), keep=True) +
                   fc.request_bytes(*post("TO=&name=Bo"), keep=True, request_id=2))
first = b"".join(r[2] for r in records_until_end(connection, 1) if r[0] == fc.STDOUT)
second = b"".join(r[2] for r in records_until_end(connection, 2) if r[0] == fc.STDOUT)
checks.equal("back to back on a kept connection: each answered in turn", (first, second),
             (NO_RECIPIENT, NO_RECIPIENT.replace(b"Ann", b"Bo")))
connection.close()

connection = fc.connect(address)
env, body = post("TO=&name=Ann")
connection.sendall(fc.begin_bytes() + fc.record(fc.PARAMS, fc.name_values(env)) +
                   fc.request_bytes(*post("TO=&name=Eve"), request_id=2) +
                   fc.record(fc.PARAMS, b"") + fc.stream(fc.STDIN, body))
records = records_until_end(connection, 1)
connection.close()
checks.equal("multiplexed: the second refused with FCGI_CANT_MPX_CONN",
             [(r[1], r[2][4]) for r in records if r[0] == fc.END_REQUEST],
             [(2, fc.CANT_MPX_CONN), (1, 0)])
checks.equal("multiplexed: the first answered from its own form",
             b"".join(r[2] for r in records if r[0] == fc.STDOUT and r[1] == 1), NO_RECIPIENT)

listener = Peer(HAPPY)
connection = fc.connect(address)
connection.sendall(fc.request_bytes(*post(QUERY), role=fc.AUTHORIZER))
got = records_until_end(connection, 1)
checks.equal("the AUTHORIZER role: refused with FCGI_UNKNOWN_ROLE",
             [(kind, request_id, content[4]) for kind, request_id, content in got
              if kind == fc.END_REQUEST], [(fc.END_REQUEST, 1, fc.UNKNOWN_ROLE)])
connection.close()
asked(address, *post("TO=&name=Ann"))
checks.equal("the AUTHORIZER role: nothing sent", listener.finish(), b"")

# A kept connection that the web server may still use is never closed under
# it: requests sent 5.1 s and 61 s after the one before on the same kept
# connection (nginx keeps one 60 s) are answered. Run beside the rest.
idle_proc, idle_address = responder(workers=1)
idle_answers = {}


def after_idle(seconds):
    kept_one = fc.connect(idle_address)
    try:
        kept_one.sendall(fc.request_bytes(*post("TO=&name=Ann"), keep=True))
        fc.response(kept_one, timeout=10)
        time.sleep(seconds)
        kept_one.sendall(fc.request_bytes(*post("TO=&name=Ann"), keep=True))
        idle_answers[seconds] = fc.response(kept_one, timeout=10)[0] == NO_RECIPIENT
    except (OSError, EOFError) as e:
        idle_answers[seconds] = str(e)
    finally:
        kept_one.close()


idle_threads = [threading.Thread(target=after_idle, args=(s,)) for s in (5.1, 61)]
for t in idle_threads:
    t.start()

# More kept connections than workers: one worker holds three, and a
# request on any of them is answered while the others stay open.
kept = [fc.connect(address) for _ in range(3)]
order = [0, 1, 2, 2, 0, 1]
answered = []
for i in order:
    kept[i].sendall(fc.request_bytes(*post("TO=&name=Ann"), keep=True))
    start = time.monotonic()
    try:
        out = fc.response(kept[i], timeout=5)[0]
        answered.append(out == NO_RECIPIENT and time.monotonic() - start < 1.5)
    except (socket.timeout, EOFError):
        answered.append(False)
checks.equal("three kept connections, one worker: every request answered", answered,
             [True] * len(order))
for connection in kept:
    connection.close()
stop(proc, "records besides one request")

# A listening socket on standard input: a spawner's (mod_fcgid, lighttpd's
# bin-path hand each copy one request at a time) gets one worker; systemd's,
# which names the process in LISTEN_PID, one per core (at most 8).
for name, command, want in [
        ("a spawner's socket: one worker", [], 1),
        ("systemd's socket: one per core", ["sh", "-c", 'LISTEN_PID=$$ LISTEN_FDS=1 exec "$@"', "sh"],
         min(os.cpu_count(), 8))]:
    site = tempfile.mkdtemp(dir=scratch)
    program = make_site(site, exe, TEMPLATES, "vestrano.cgi")
    listening = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    address = os.path.join(site, "fcgi.sock")
    listening.bind(address)
    listening.listen(16)
    proc = subprocess.Popen(command + [program], stdin=listening.fileno(), env={})
    listening.close()
    out = asked(address, *post("TO=&name=Ann"))
    # The workers start one after another (slowly under the sanitizers).
    deadline = time.monotonic() + 10
    while len(children(proc.pid)) < want and time.monotonic() < deadline:
        time.sleep(0.05)
    checks.equal(name, (out == NO_RECIPIENT, len(children(proc.pid))), (True, want))
    stop(proc, name)

# Workers replaced after every request while eight clients post at once:
# every request is answered, and SIGTERM ends the pool.
proc, address = responder(workers=2, extra=["--max-requests", "1"])
results = []


def client():
    for _ in range(5):
        results.append(asked(address, *post("TO=&name=Ann")) == NO_RECIPIENT)


clients = [threading.Thread(target=client) for _ in range(8)]
for c in clients:
    c.start()
for c in clients:
    c.join()
checks.equal("--max-requests 1 under load: every request answered", results, [True] * 40)
start = time.monotonic()
proc.send_signal(signal.SIGTERM)
try:
    proc.wait(5)
    checks.true("--max-requests 1 under load: SIGTERM ends the pool", True)
except subprocess.TimeoutExpired:
    proc.kill()
    checks.true("--max-requests 1 under load: SIGTERM ends the pool", False)

# SIGTERM while a request is under way (and another connection is kept open
# by the web server): the request ends whole, then every process ends.
proc, address = responder(workers=2)
kept = fastcgi_client.connect(address)
kept.sendall(fastcgi_client.request_bytes(*post("TO=&name=Ann"), keep=True))
fastcgi_client.response(kept)
listener = Peer([G, OK, OK, OK, GO, Chunks(b"250 o", b"k\r\n", pause=1.0), BYE])
connection = fastcgi_client.connect(address)
connection.sendall(fastcgi_client.request_bytes(*post(QUERY)))
time.sleep(0.5)
proc.send_signal(signal.SIGTERM)
out, _, _ = fastcgi_client.response(connection, timeout=10)
connection.close()
received = listener.finish()
checks.equal("SIGTERM mid-request: the page is whole", out,
             HEADER + template(SENT, LISTING) + b"<!-- Vestrano 1.0 build 220798 -->")
checks.true("SIGTERM mid-request: the message is delivered", received.endswith(b"QUIT\r\n"),
            received[-40:])
try:
    proc.wait(5)
    checks.equal("SIGTERM: every process ends, a kept connection too", proc.returncode, 0)
except Exception:
    proc.kill()
    checks.true("SIGTERM: every process ends, a kept connection too", False)
kept.close()

# --max-requests: a worker is replaced after that many, and no request is lost.
proc, address = responder(extra=["--max-requests", "3"])
seen = []
for i in range(7):
    time.sleep(0.1)  # for the replacement of a worker that has just ended
    seen.append(tuple(children(proc.pid)))
    out, _, _ = fastcgi_client.ask(address, *post("TO=&name=Ann"))
    checks.true("recycled workers: request %d served" % i, out.startswith(HEADER))
checks.equal("recycled workers: a new worker after every 3 requests",
             [len(set(seen[:3])), len(set(seen[3:6])), seen[2] != seen[3], seen[5] != seen[6]],
             [1, 1, True, True])
stop(proc, "recycled workers")


# 10,000 requests through one worker, each with its mail dialogue: its
# memory stays flat.
def sink(listening, stopped):
    while not stopped.is_set():
        try:
            conn, _ = listening.accept()
        except socket.timeout:
            continue
        with conn:
            stream = conn.makefile("rb")
            conn.sendall(G)
            for line in stream:
                if line == b"DATA\r\n":
                    conn.sendall(GO)
                    for text in stream:
                        if text == b".\r\n":
                            break
                    conn.sendall(OK)
                elif line == b"QUIT\r\n":
                    conn.sendall(BYE)
                    break
                else:
                    conn.sendall(OK)


listening = socket.socket()
listening.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listening.bind(("127.0.0.1", 25))
listening.listen(16)
listening.settimeout(0.2)
stopped = threading.Event()
sinking = threading.Thread(target=sink, args=(listening, stopped), daemon=True)
sinking.start()
proc, address = responder()
env, body = post(QUERY, VESTRANO_CONFIG=SITE_B)
rss = {}
good = 0
for i in range(1, 10001):
    out, _, _ = fastcgi_client.ask(address, env, body)
    good += out.startswith(b"Status: 303 See Other\r\nLocation: /thanks.html\r\n")
    if i in (500, 10000):
        rss[i] = rss_kib(children(proc.pid)[0])
stopped.set()
sinking.join()
listening.close()
print("worker RSS after 500 requests: %d KiB, after 10,000: %d KiB" % (rss[500], rss[10000]))
checks.equal("10,000 requests: every one sent", good, 10000)
# The sanitizers hold freed memory back on purpose: only a plain build's counts.
if not os.environ.get("VESTRANO_SANITIZED"):
    checks.true("10,000 requests: the worker's memory stays flat", rss[10000] - rss[500] <= 256,
                rss)
stop(proc, "10,000 requests")

# SIGTERM under steady load on kept connections: the pool ends within 10 s,
# status 0; each connection gets its request answered whole or is closed,
# never left hanging.
proc, address = responder(workers=4)
load_stop = threading.Event()
load_results = []


def steady_client():
    s = fc.connect(address)
    answered, broken = 0, 0
    # The next request always there before the answer to this one ends, as
    # many visitors behind nginx make it: the worker never waits.
    s.sendall(fc.request_bytes(*post("TO=&name=Ann"), keep=True))
    try:
        while True:
            s.sendall(fc.request_bytes(*post("TO=&name=Ann"), keep=True))
            out = fc.response(s, timeout=15)[0]
            answered += out == NO_RECIPIENT
            broken += out != NO_RECIPIENT
            if load_stop.is_set():
                break
    except (OSError, EOFError):
        pass  # closed once its request was answered
    except socket.timeout:
        broken += 1
    s.close()
    load_results.append((answered, broken))


load = [threading.Thread(target=steady_client) for _ in range(8)]
for t in load:
    t.start()
time.sleep(2)
proc.send_signal(signal.SIGTERM)
try:
    proc.wait(10)
    checks.equal("SIGTERM under steady kept-connection load: the pool ends, status 0",
                 proc.returncode, 0)
except subprocess.TimeoutExpired:
    proc.kill()
    checks.true("SIGTERM under steady kept-connection load: the pool ends within 10 s", False)
load_stop.set()
for t in load:
    t.join(30)
checks.true("SIGTERM under load: every client answered before, none left hanging",
            len(load_results) == 8 and all(a > 0 and b == 0 for a, b in load_results),
            load_results)
checks.equal("SIGTERM under load: no worker left", children(proc.pid), [])

for t in idle_threads:
    t.join()
checks.equal("a kept connection idle 5.1 s and 61 s: both answered", idle_answers,
             {5.1: True, 61: True})
stop(idle_proc, "kept connections idle")

checks.finish()
