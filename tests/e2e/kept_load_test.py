"""Steady traffic on kept FastCGI connections, through real web servers, in a
private network namespace: nginx with an upstream keepalive of 16 and
HAProxy's fcgi-app with its defaults, in front of the responder with
--max-requests 50, so that its workers retire all through the run. 16
visitors, each on its own kept connection, post distinct forms to Postfix:
every answer must be the sent page (no 502) and every form stored once.
Visitors who stall halfway through a long body hold no worker, through
HAProxy (which passes a body on as it comes) as through Caddy. Requests
straight on 1, 4 and 16 kept connections to 1 and 4 workers retiring every
50 are all answered. Then SIGTERM to the responder under the load of 64
visitors: every one of its processes ends within the bound, the responder
with status 0, and each form answered as sent is stored.
Usage: kept_load_test.py BUILD_DIR [FORMS] [DIRECT_REQUESTS]"""

import http.client
import multiprocessing
import os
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
import fastcgi_client as fc  # noqa: E402
from harness import Checks  # noqa: E402
from servers import Postfix, Site, tail, wait_until  # noqa: E402

build = os.path.abspath(sys.argv[1])
FORMS = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
VISITORS = 16
NGINX, HAPROXY, CADDY = 8097, 8098, 8099
# Requests each direct run sends, with no web server between.
DIRECT = int(sys.argv[3]) if len(sys.argv) > 3 else 100000
# Once asked, the pool ends within this: each worker answers the request it
# is in (a mail dialogue with a server that answers at once) and no other.
STOP_SECONDS = 5
checks = Checks()


def nginx_keeping(sock):
    def edit(conf):
        conf = conf.replace("http {", "http {\n    upstream vestrano { server unix:%s; keepalive 16; }"
                            % sock, 1)
        return conf.replace("fastcgi_pass unix:%s;" % sock,
                            "fastcgi_keep_conn on;\n            fastcgi_pass vestrano;")
    return edit


def form(run, n):
    return [("SERVER", "127.0.0.1"), ("FROM", "ann@example.com"), ("TO", "bob@example.com"),
            ("SUBJECT", "Kept %s %d" % (run, n)), ("n", str(n))]


def visitor(job):
    """Posts the forms numbered first, first + step, ... below last on one
    kept connection (a new one only when the web server closes it), until
    stop_at if given; the numbers answered with the sent page, and the
    others with what came instead."""
    run, port, first, step, last, stop_at = job
    sent, wrong = [], []
    conn = None
    for n in range(first, last, step):
        if stop_at and time.monotonic() >= stop_at:
            break
        body = urllib.parse.urlencode(form(run, n))
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            conn.request("POST", "/cgi-bin/vestrano.cgi", body=body,
                         headers={"Content-Type": "application/x-www-form-urlencoded"})
            resp = conn.getresponse()
            page = resp.read()
            if resp.status == 200 and b"message has been sent" in page:
                sent.append(n)
            else:
                wrong.append((n, resp.status))
            if resp.getheader("Connection", "").lower() == "close":
                conn.close()
                conn = None
        except (OSError, http.client.HTTPException) as e:
            wrong.append((n, str(e)))
            conn = None
    return sent, wrong


def post_all(run, port, count, stop_at=None, visitors=VISITORS):
    jobs = [(run, port, v, visitors, count, stop_at) for v in range(visitors)]
    with multiprocessing.Pool(visitors) as pool:
        results = pool.map(visitor, jobs)
    sent = [n for s, _ in results for n in s]
    wrong = [w for _, w in results for w in w]
    return sent, wrong


def stored(postfix, run):
    """How often each form of the run is in the Maildir."""
    seen = {}
    prefix = ("Subject: Kept %s " % run).encode()
    for name in os.listdir(postfix.maildir):
        with open(os.path.join(postfix.maildir, name), "rb") as f:
            head = f.read(4096).partition(b"\n\n")[0]
        for line in head.split(b"\n"):
            if line.startswith(prefix):
                n = int(line[len(prefix):])
                seen[n] = seen.get(n, 0) + 1
    return seen


def steady(name, port, postfix, logs):
    start = time.monotonic()
    sent, wrong = post_all(name, port, FORMS)
    elapsed = time.monotonic() - start
    print("%s: %d forms from %d visitors in %.1f s, %d not answered as sent"
          % (name, FORMS, VISITORS, elapsed, len(wrong)))
    checks.equal("%s: every form answered as sent" % name, wrong[:10], [])
    wait_until(lambda: len(stored(postfix, name)) >= FORMS, 120, 0.5)
    seen = stored(postfix, name)
    checks.equal("%s: forms not stored" % name, FORMS - len(seen), 0)
    checks.equal("%s: forms stored twice" % name, sorted(n for n, c in seen.items() if c > 1),
                 [])
    checks.equal("%s: the web server's complaints of the upstream" % name,
                 [line for line in logs() if "upstream" in line][:5], [])


# A form refused before any mail is sent: the responder's own work alone.
REFUSED = {"GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": "POST",
           "CONTENT_TYPE": "application/x-www-form-urlencoded", "REMOTE_ADDR": "127.0.0.1"}
REFUSED_BODY = b"SERVER=127.0.0.1&FROM=ann%40example.com&TO=&name=Ann"


def kept_connection(job):
    """count requests one after another on one kept connection, as nginx
    sends them; how many were answered whole."""
    address, count = job
    params = dict(REFUSED, CONTENT_LENGTH=str(len(REFUSED_BODY)))
    request = fc.request_bytes(params, REFUSED_BODY, keep=True)
    answered = 0
    s = fc.connect(address)
    try:
        for _ in range(count):
            s.sendall(request)
            out, _, _ = fc.response(s, timeout=30)
            answered += b"No recipet!<br>" in out
    except (OSError, EOFError):
        pass
    s.close()
    return answered


def direct(site, workers, connections):
    """DIRECT requests on kept connections straight to a responder whose
    workers retire every 50: none unanswered."""
    address = os.path.join(site.logs, "direct.sock")
    program = os.path.join(site.cgi_bin, "vestrano.cgi")
    proc = subprocess.Popen([program, "--fastcgi", "unix:" + address, "--workers", str(workers),
                             "--max-requests", "50"], cwd=site.root, env={})
    try:
        wait_until(lambda: os.path.exists(address), 10, 0.01)
        each = DIRECT // connections
        start = time.monotonic()
        with multiprocessing.Pool(connections) as pool:
            answered = sum(pool.map(kept_connection, [(address, each)] * connections))
        print("direct, %d workers, %d kept connections: %d of %d answered in %.1f s"
              % (workers, connections, answered, each * connections, time.monotonic() - start))
        checks.equal("%d requests on %d kept connections, %d workers: all answered"
                     % (each * connections, connections, workers), answered, each * connections)
    finally:
        proc.send_signal(signal.SIGTERM)
        checks.equal("direct, %d workers: the responder's status on SIGTERM" % workers,
                     proc.wait(10), 0)


def stalled_bodies(name, port):
    """Twice as many visitors as workers stall halfway through a long body
    (past what the web server buffers): another visitor is answered at once."""
    stalls = []
    for _ in range(8):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"POST /cgi-bin/vestrano.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  b"Content-Type: application/x-www-form-urlencoded\r\n"
                  b"Content-Length: 200000\r\n\r\nSERVER=127.0.0.1&pad=" + b"a" * 100000)
        stalls.append(s)
    time.sleep(0.5)
    start = time.monotonic()
    _, wrong = visitor((name, port, 0, 1, 1, None))
    took = time.monotonic() - start
    checks.true("%s: 8 bodies stalled halfway, another visitor answered at once" % name,
                not wrong and took < 1.5, (wrong, took))
    for s in stalls:
        s.close()


def site_program(site):
    return os.path.join(site.cgi_bin, "vestrano.cgi")


def running(program):
    """The live processes of the program, as /proc has them."""
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink("/proc/%s/exe" % entry) != program:
                continue
            with open("/proc/%s/stat" % entry) as f:
                if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                    found.append(int(entry))
        except OSError:
            continue
    return found


def stop_under_load(site, sock, postfix):
    """SIGTERM at 4 s of 10 s of load through nginx's kept connections."""
    name = "stop"
    responder = [p for p in site.processes
                 if any(str(a).endswith("/vestrano.cgi") for a in p.args)][0]
    start = time.monotonic()
    result = []
    load = threading.Thread(target=lambda: result.append(
        post_all(name, NGINX, 10 ** 6, start + 10, visitors=64)))
    load.start()
    time.sleep(4)
    program = os.path.realpath(site_program(site))
    # A parent, its sender and workers (some may be between one and the next).
    checks.true("the pool has its workers", len(running(program)) >= 3, running(program))
    asked = time.monotonic()
    responder.send_signal(signal.SIGTERM)
    # The parent ends once it has reaped every worker: then none is left.
    ended = wait_until(lambda: responder.poll() is not None and not running(program),
                       STOP_SECONDS, 0.05)
    took = time.monotonic() - asked
    checks.true("every process of the pool ends within %d s of SIGTERM under load"
                % STOP_SECONDS, ended, running(program))
    checks.equal("the responder's status", responder.wait(10), 0)
    load.join(60)
    sent = result[0][0] if result else []
    print("SIGTERM under load: %d forms answered as sent, all processes ended in %.2f s"
          % (len(sent), took))
    # What the responder answered as sent is in the Maildir, once.
    wait_until(lambda: len(stored(postfix, name)) >= len(sent), 60, 0.5)
    seen = stored(postfix, name)
    checks.equal("stop: forms answered as sent and not stored",
                 sorted(set(sent) - set(seen))[:10], [])
    checks.equal("stop: forms stored twice", sorted(n for n, c in seen.items() if c > 1), [])


def main():
    root = tempfile.mkdtemp(prefix="vestrano-kept-")
    os.chmod(root, 0o755)
    postfix = Postfix(os.path.join(root, "postfix"),
                      settings="default_process_limit = 200\n")
    site = Site(os.path.join(root, "site"), build)
    try:
        postfix.start()
        sock = site.responder(["--workers", "4", "--max-requests", "50"])
        site.fastcgi_server("nginx", NGINX, sock, edit=nginx_keeping(sock))
        site.fastcgi_server("haproxy", HAPROXY, sock)
        site.fastcgi_server("caddy", CADDY, sock)

        def nginx_log():
            with open(os.path.join(site.logs, "nginx-error.log"), errors="replace") as f:
                return f.read().splitlines()

        def haproxy_log():
            haproxy = [p for p in site.processes if "haproxy" in p.args]
            with open(haproxy[0].output, errors="replace") as f:
                return f.read().splitlines()

        steady("nginx", NGINX, postfix, nginx_log)
        steady("haproxy", HAPROXY, postfix, haproxy_log)
        stalled_bodies("haproxy", HAPROXY)
        stalled_bodies("caddy", CADDY)
        for workers, connections in ((1, 1), (1, 4), (1, 16), (4, 1), (4, 4), (4, 16)):
            direct(site, workers, connections)
        stop_under_load(site, sock, postfix)
    except Exception:
        traceback.print_exc()
        checks.failed.append("setup")
        print("postfix log:\n" + postfix.log())
        for log in ("responder.log", "nginx-error.log"):
            path = os.path.join(site.logs, log)
            if os.path.exists(path):
                print("%s:\n%s" % (log, tail(path)))
    finally:
        site.stop()
        postfix.stop()
        shutil.rmtree(root, ignore_errors=True)
    checks.finish()


main()
