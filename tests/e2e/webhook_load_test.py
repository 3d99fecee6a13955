"""Webhooks through real web servers, in a private network namespace:
lighttpd running the installed program as a CGI and nginx handing it to the
program's own FastCGI responder over kept connections, each form mailed to
Postfix and sent to a standard webhook. The receiver answers 30% of the
requests with a 503 and drops 10% of the connections without an answer
(no delivery more than four times in a row).
FORMS forms from 16 visitors, half through each server; then --flush, as
the package's timer runs it, until nothing waits (each delivery's next
attempt made due at once: the schedule's own waits are hours). Every form
is mailed once and reaches the receiver, each webhook-id is acknowledged
with a 2xx exactly once, every attempt of an id carries the same body, and
nothing is left in the spool.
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
import traceback
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "blackbox"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
from harness import Checks  # noqa: E402
from servers import Postfix, Site, certificates, settings_file, wait_until  # noqa: E402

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


def post(n):
    port = LIGHTTPD if n % 2 else NGINX
    form = [("SERVER", "127.0.0.1"), ("FROM", "ann@example.org"), ("TO", "bob@example.com"),
            ("SUBJECT", "Hook %d" % n), ("n", str(n))]
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request("POST", "/cgi-bin/vestrano.cgi", body=urllib.parse.urlencode(form),
                     headers={"Content-Type": "application/x-www-form-urlencoded"})
        resp = conn.getresponse()
        return resp.status == 200 and b"message has been sent" in resp.read()
    except OSError:
        return False
    finally:
        conn.close()


def waiting(spool):
    return sorted(os.listdir(os.path.join(spool, "webhooks", "new")))


def flush_until_empty(program, conf, spool, rounds=12):
    for _ in range(rounds):
        names = waiting(spool)
        if not names:
            return True
        for name in names:
            path = os.path.join(spool, "webhooks", "envelope", name)
            try:
                with open(path) as f:
                    lines = f.read().splitlines(keepends=True)
            except FileNotFoundError:
                continue
            with open(path, "w") as f:
                f.write("".join("next 0\n" if line.startswith("next ") else line
                                for line in lines))
        subprocess.run(["setpriv", "--reuid=www-data", "--regid=www-data", "--init-groups",
                        program, "--flush", conf], capture_output=True, timeout=600,
                       env={"PATH": "/usr/bin:/bin"})
    return not waiting(spool)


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
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            answered = list(pool.map(post, range(FORMS)))
        checks.equal("every visitor told sent", answered.count(False), 0)
        stored = postfix.wait_messages(FORMS, seconds=120)
        checks.equal("every form mailed", len(stored), FORMS)
        # The first attempts, after each answer, have had their time.
        wait_until(lambda: len({a[0] for a in attempts}) >= FORMS, 60, 0.2)
        drained = flush_until_empty(os.path.join(cgi.cgi_bin, "vestrano.cgi"), conf, spool)
        checks.true("nothing left waiting in the spool", drained, waiting(spool)[:5])
        with open(os.path.join(root, "hooks.log")) as f:
            given_up = [line for line in f if "outcome=webhook-failed" in line]
        if given_up:
            name = given_up[0].split("queue=")[1].split()[0]
            with open(os.path.join(root, "hooks.log")) as f:
                print("".join(line for line in f if name in line))
        checks.equal("nothing given up", given_up, [])
        checks.equal("nothing in failed/",
                     os.listdir(os.path.join(spool, "webhooks", "failed")), [])
        with lock:
            seen = list(attempts)
        ids = {}
        for hook_id, body, acked in seen:
            ids.setdefault(hook_id, []).append((body, acked))
        subjects = set()
        for tries in ids.values():
            subjects.add(json.loads(tries[0][0])["data"]["subject"])
        checks.equal("every form reached the receiver", len(subjects), FORMS)
        checks.equal("each webhook-id acknowledged once",
                     sorted({sum(acked for _, acked in tries) for tries in ids.values()}), [1])
        checks.equal("every attempt of an id with the same body",
                     [i for i, tries in ids.items() if len({b for b, _ in tries}) > 1][:5], [])
        retried = sum(1 for tries in ids.values() if len(tries) > 1)
        print("%d forms: %d attempts, %d deliveries retried" % (FORMS, len(seen), retried))
        checks.true("the receiver's failures made retries", retried > FORMS // 10, retried)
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
