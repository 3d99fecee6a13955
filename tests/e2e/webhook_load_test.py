"""Webhooks through real web servers, in a private network namespace:
lighttpd running the installed program as a CGI and nginx handing it to the
program's own FastCGI responder over kept connections, each form mailed to
Postfix and sent to a standard webhook. The receiver answers 30% of the
requests with a 503 and drops 10% of the connections without an answer
(no delivery more than four times in a row).
FORMS forms from 16 visitors, half through each server, then half as many
with Postfix killed hard and started again twice mid-burst (in a private
pid namespace too: every Postfix process is the test's own); after each,
--flush as the package's timer runs it, until nothing waits (each
delivery's next attempt made due at once: the schedule's own waits are
hours). Every form is mailed and reaches the receiver, each webhook-id is
acknowledged with a 2xx exactly once, every attempt of an id carries the
same body, and nothing is left in the spool.
Usage: webhook_load_test.py BUILD_DIR [FORMS]"""

import base64
import concurrent.futures
import http.client
import http.server
import json
import os
import random
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "blackbox"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
from harness import Checks  # noqa: E402
from servers import Postfix, Site, certificates, post_form, settings_file, wait_until  # noqa: E402

build = os.path.abspath(sys.argv[1])
FORMS = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
LIGHTTPD, NGINX, RECEIVER = 8101, 8102, 8450
SECRET = "whsec_" + base64.b64encode(b"a key of thirty-two bytes, fixed").decode()
checks = Checks()
attempts = []  # (webhook-id, body, acknowledged)
lock = threading.Lock()
chance = random.Random(20270103)


class Flaky(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        hook_id = self.headers.get("webhook-id")
        with lock:
            roll = chance.random()
            # Bad luck has its limit: the schedule's ten attempts are for
            # a receiver that is down, not one that is merely flaky.
            if sum(1 for a in attempts if a[0] == hook_id) >= 4:
                roll = 1.0
        if roll < 0.1:
            # The body taken, no answer: the sender cannot know it arrived.
            with lock:
                attempts.append((hook_id, body, False))
            self.close_connection = True
            self.connection.shutdown(2)
            return
        status = 503 if roll < 0.4 else 200
        with lock:
            attempts.append((hook_id, body, status == 200))
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def receiver(root):
    certificates(root)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", RECEIVER), Flaky)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(root, "mail.pem"), os.path.join(root, "mail.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def post(run, n):
    return post_form(LIGHTTPD if n % 2 else NGINX,
                     [("SERVER", "127.0.0.1"), ("FROM", "ann@example.org"),
                      ("TO", "bob@example.com"), ("SUBJECT", "%s %d" % (run, n)), ("n", str(n))])


def waiting(spool):
    """What waits: the webhooks' deliveries, and mail spooled while Postfix was down."""
    return sorted(os.listdir(os.path.join(spool, "webhooks", "new"))) + \
        sorted(os.listdir(os.path.join(spool, "new")) if os.path.isdir(
            os.path.join(spool, "new")) else [])


def due_now(hooks, name):
    """The delivery's next attempt made due at once, its envelope replaced
    whole (as the program replaces it), never seen half written."""
    path = os.path.join(hooks, "envelope", name)
    try:
        with open(path) as f:
            lines = f.read().splitlines(keepends=True)
    except FileNotFoundError:
        return
    if not os.path.exists(os.path.join(hooks, "new", name)):
        return  # delivered meanwhile
    temporary = os.path.join(hooks, "tmp", name + ".due")
    with open(temporary, "w") as f:
        f.write("".join("next 0\n" if line.startswith("next ") else line for line in lines))
    shutil.chown(temporary, "www-data", "www-data")
    os.chmod(temporary, 0o600)
    os.rename(temporary, path)


def flush_until_empty(program, conf, spool, seconds=90):
    """--flush again and again, each delivery made due first, until nothing
    waits; a pause between runs, as an attempt that another process holds
    (a run's child, the pool's sender) may take its 15 s."""
    deadline = time.monotonic() + seconds
    while waiting(spool) and time.monotonic() < deadline:
        for name in os.listdir(os.path.join(spool, "webhooks", "new")):
            due_now(os.path.join(spool, "webhooks"), name)
        subprocess.run(["setpriv", "--reuid=www-data", "--regid=www-data", "--init-groups",
                        program, "--flush", conf], capture_output=True, timeout=600,
                       env={"PATH": "/usr/bin:/bin"})
        time.sleep(0.5)
    return not waiting(spool)


def mailed(postfix, run):
    """The numbers of the run's forms in the Maildir, each once however often stored."""
    found = set()
    prefix = ("Subject: %s " % run).encode()
    for raw in postfix.messages():
        for line in raw.split(b"\n\n")[0].split(b"\n"):
            if line.startswith(prefix):
                found.add(int(line[len(prefix):]))
    return found


def burst(run, count, postfix, program, conf, spool, root, strikes=(), pace=0.0):
    """count forms from 16 visitors, Postfix killed at each of strikes
    seconds; then --flush until nothing waits. Every form mailed and
    delivered to the receiver, each id acknowledged once."""
    def strike():
        begin = time.monotonic()
        for at in strikes:
            time.sleep(max(0.0, begin + at - time.monotonic()))
            postfix.kill_hard()
            time.sleep(0.5)
            postfix.restart()

    striker = threading.Thread(target=strike)
    striker.start()
    begin = time.monotonic()

    def paced(n):
        time.sleep(max(0.0, begin + n * pace - time.monotonic()))
        return post(run, n)

    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        answered = list(pool.map(paced, range(count)))
    striker.join()
    checks.equal("%s: every visitor told sent" % run, answered.count(False), 0)
    with open(os.path.join(root, "hooks.log")) as f:
        spooled = sum(1 for line in f if "outcome=spooled" in line and
                      "Subject" not in line)
    if strikes:
        checks.true("%s: some forms met the restarts (spooled)" % run, spooled > 0, spooled)
    # The first attempts, after each answer, have had their time.
    wait_until(lambda: len(ids_of(run)) >= count, 60, 0.2)
    drained = flush_until_empty(program, conf, spool)
    checks.true("%s: nothing left waiting in the spool" % run, drained, waiting(spool)[:5])
    wait_until(lambda: len(mailed(postfix, run)) >= count, 60, 0.5)
    checks.equal("%s: forms not mailed" % run, count - len(mailed(postfix, run)), 0)
    with open(os.path.join(root, "hooks.log")) as f:
        given_up = [line for line in f if "outcome=webhook-failed" in line]
    checks.equal("%s: nothing given up" % run, given_up[:3], [])
    checks.equal("%s: nothing in failed/" % run,
                 os.listdir(os.path.join(spool, "webhooks", "failed")), [])
    ids = ids_of(run)
    checks.equal("%s: every form reached the receiver" % run,
                 len({json.loads(tries[0][0])["data"]["subject"] for tries in ids.values()}),
                 count)
    checks.equal("%s: each webhook-id acknowledged once" % run,
                 sorted({sum(acked for _, acked in tries) for tries in ids.values()}), [1])
    checks.equal("%s: every attempt of an id with the same body" % run,
                 [i for i, tries in ids.items() if len({b for b, _ in tries}) > 1][:5], [])
    retried = sum(1 for tries in ids.values() if len(tries) > 1)
    print("%s: %d forms, %d spooled as Postfix was down, %d attempts, %d deliveries retried"
          % (run, count, spooled, sum(len(t) for t in ids.values()), retried))
    checks.true("%s: the receiver's failures made retries" % run, retried > count // 10, retried)


def ids_of(run):
    """The receiver's attempts of the run's forms, by webhook-id: (body, acknowledged)."""
    ids = {}
    with lock:
        seen = list(attempts)
    for hook_id, body, acked in seen:
        if json.loads(body)["data"]["subject"].startswith(run + " "):
            ids.setdefault(hook_id, []).append((body, acked))
    return ids


def main():
    root = tempfile.mkdtemp(prefix="vestrano-hooks-")
    os.chmod(root, 0o755)
    postfix = Postfix(os.path.join(root, "postfix"), settings="default_process_limit = 200\n")
    spool = os.path.join(root, "spool")
    os.mkdir(spool, 0o700)
    shutil.chown(spool, "www-data", "www-data")
    certs = os.path.join(root, "certs")
    os.mkdir(certs)
    server = receiver(certs)
    conf = settings_file(root, "hooks", "spool = %s\ntimeout = 20\nlog = %s\n"
                         "webhooks = standard https://127.0.0.1:%d/forms\n"
                         "webhook_secret = %s\nwebhook_ca = %s\n"
                         % (spool, os.path.join(root, "hooks.log"), RECEIVER, SECRET,
                            os.path.join(certs, "ca.pem")))
    open(os.path.join(root, "hooks.log"), "w").close()
    shutil.chown(os.path.join(root, "hooks.log"), "www-data", "www-data")
    setting = "fastcgi_param VESTRANO_CONFIG %s;" % conf
    cgi = Site(os.path.join(root, "lighttpd"), build)
    fcgi = Site(os.path.join(root, "nginx"), build)
    try:
        postfix.start()
        cgi.lighttpd(LIGHTTPD, 'server.modules += ( "mod_setenv" )\n'
                     'setenv.add-environment = ( "VESTRANO_CONFIG" => "%s" )\n' % conf)
        sock = fcgi.responder(["--workers", "4"])
        fcgi.fastcgi_server("nginx", NGINX, sock, edit=lambda text: text.replace(
            "# fastcgi_param VESTRANO_CONFIG /etc/vestrano/vestrano.conf;", setting).replace(
            "http {", "http {\n    upstream vestrano { server unix:%s; keepalive 16; }" % sock, 1)
            .replace("fastcgi_pass unix:%s;" % sock,
                     "fastcgi_keep_conn on;\n            fastcgi_pass vestrano;"))
        program = os.path.join(cgi.cgi_bin, "vestrano.cgi")
        burst("Hook", FORMS, postfix, program, conf, spool, root)
        # Postfix killed hard and started again twice during a burst: what
        # it had not taken waits in the spool, and no webhook is lost.
        burst("Restart", FORMS // 2, postfix, program, conf, spool, root, strikes=(2.0, 4.0),
              pace=0.012)
    except Exception:
        traceback.print_exc()
        checks.failed.append("setup")
        print("postfix log:\n" + postfix.log())
    finally:
        server.shutdown()
        cgi.stop()
        fcgi.stop()
        postfix.stop()
        shutil.rmtree(root, ignore_errors=True)
    checks.finish()


main()
