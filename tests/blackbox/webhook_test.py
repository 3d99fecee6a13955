"""Webhooks as their receivers meet them: a local HTTPS receiver (its
certificate from a test CA, named in webhook_ca) records every request. An
accepted form makes one delivery per target, each after the answer: the
standard one signed as Standard Webhooks v1 has it and verified by the npm
packages standardwebhooks and svix (also by a receiver rotating its secret),
the chat ones exactly as each service expects them, with nobody pinged,
all five over one kept connection. The
retry table against the receiver's answers (a 503 and a 429 with
Retry-After kept for later and tried again with the same webhook-id, 5 s
later, with no timer; a redirect and a 404 kept in failed/; a
410 given up; a certificate of another name and a receiver silent past
15 s tried again), one log line per
attempt with no secret in it. A refused form makes
no delivery. The settings' errors, and --check that never shows the secret.
Usage: webhook_test.py VESTRANO NPM_PACKAGES"""

import base64
import http.server
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time

from harness import Checks, run
from smtp_peer import Peer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "scripts"))
from servers import certificates  # noqa: E402

exe, packages = sys.argv[1], sys.argv[2]
checks = Checks()
scratch = tempfile.mkdtemp(prefix="vestrano-webhooks-")
os.chmod(scratch, 0o755)
certificates(scratch)
# The program as installed, for --flush and --check from the shell.
installed = os.path.join(scratch, "vestrano.cgi")
shutil.copy(exe, installed)
os.chmod(installed, 0o755)
PORT, WRONG_NAME = 8443, 8444
SECRET = "whsec_" + base64.b64encode(b"a key of thirty-two bytes, fixed").decode()
OLD_SECRET = "whsec_" + base64.b64encode(b"the key this receiver had before").decode()
G, OK, GO, BYE = b"220 mx.test ready\r\n", b"250 ok\r\n", b"354 go ahead\r\n", b"221 bye\r\n"
HAPPY = [G, OK, OK, OK, GO, b"250 2.0.0 Ok: queued as 4XyZ\r\n", BYE]

# What the receiver answers on each path, in turn (the last one for ever):
# (status, body, headers).
answers = {}
received = []
connections = []  # the client's port of each request, in turn
lock = threading.Lock()


class Receiver(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if self.path == "/silent":
            time.sleep(17)  # past the 15 s an attempt may take
        with lock:
            received.append((self.path, dict(self.headers.items()), body))
            connections.append(self.client_address[1])
            queue = answers.get(self.path, [(200, b"ok", {})])
            status, text, extra = queue.pop(0) if len(queue) > 1 else queue[0]
        self.send_response(status)
        for name, value in extra.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        self.wfile.write(text)

    def log_message(self, *args):
        pass


def serve(port, cert):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Receiver)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(scratch, cert + ".pem"),
                            os.path.join(scratch, cert + ".key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()


serve(PORT, "mail")
# A certificate for other names only.
os.makedirs(os.path.join(scratch, "other"))
certificates(os.path.join(scratch, "other"), names="DNS:elsewhere.test")
shutil.copy(os.path.join(scratch, "other", "mail.pem"), os.path.join(scratch, "wrong.pem"))
shutil.copy(os.path.join(scratch, "other", "mail.key"), os.path.join(scratch, "wrong.key"))
serve(WRONG_NAME, "wrong")
# The wrong-name certificate's CA, trusted too: only its name is wrong.
with open(os.path.join(scratch, "cas.pem"), "w") as out:
    for ca in ("ca.pem", "other/ca.pem"):
        with open(os.path.join(scratch, ca)) as f:
            out.write(f.read())


def url(path, port=PORT):
    return "https://127.0.0.1:%d%s" % (port, path)


def settings(name, webhooks, extra=""):
    spool = os.path.join(scratch, name + "-spool")
    os.mkdir(spool)
    log = os.path.join(scratch, name + ".log")
    path = os.path.join(scratch, name + ".conf")
    with open(path, "w") as f:
        f.write("timeout = 5\nspool = %s\nlog = %s\nwebhooks = %s\nwebhook_secret = %s\n"
                "webhook_ca = %s\n%s" % (spool, log, webhooks, SECRET,
                                         os.path.join(scratch, "cas.pem"), extra))
    os.chmod(path, 0o640)
    return path, spool, log


QUERY = ("SERVER=localhost&FROM=ann%40example.org&TO=bob%40example.com"
         "&SUBJECT=Hello+%3C%21channel%3E+%40everyone&name=Ann+%3C%40U123%3E+%26+%3C%40123%3E"
         "&msg=**bold**+%3Cb%3Ehtml%3C%2Fb%3E")


def post(config, query=QUERY, script=HAPPY):
    body = query.encode()
    env = {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": str(len(body)),
           "CONTENT_TYPE": "application/x-www-form-urlencoded", "REMOTE_ADDR": "192.0.2.7",
           "VESTRANO_CONFIG": config}
    listener = Peer(script)
    out, _ = run(exe, env, body, timeout=60)
    listener.finish()
    return out


def arrived(paths, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        with lock:
            got = [r for r in received if r[0] in paths]
        if len(got) >= len(paths):
            return got
        time.sleep(0.05)
    return got


def verified(requests, secrets):
    items = [{"secrets": secrets, "body": body.decode(),
              "headers": {k: v for k, v in headers.items() if k.startswith("webhook-")}}
             for _, headers, body in requests]
    out = subprocess.run(["node", os.path.join(packages, "verify.mjs")],
                         input=json.dumps(items).encode(), capture_output=True, timeout=60)
    return json.loads(out.stdout or b"[]")


def log_lines(log):
    with open(log) as f:
        return f.read().splitlines()


def folder(spool, name):
    d = os.path.join(spool, "webhooks", name)
    return sorted(os.listdir(d)) if os.path.isdir(d) else []


LISTING = ("Hello <!channel> @everyone\nname: Ann <@U123> & <@123>\nmsg: **bold** <b>html</b>")
SLACK_TEXT = LISTING.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")

# Every format, from one form.
config, spool, log = settings("formats", "; ".join([
    "standard " + url("/standard"), "slack " + url("/slack"), "discord " + url("/discord"),
    "teams " + url("/teams"), "ntfy " + url("/ntfy/forms")]))
answers["/discord"] = [(204, b"", {})]
page = post(config)
checks.true("the visitor gets the sent page", b"message has been sent" in page
            or b"SENT" in page, page[:200])
got = {path: (headers, body) for path, headers, body in
       arrived(["/standard", "/slack", "/discord", "/teams", "/ntfy/forms"])}
checks.equal("one delivery per target", sorted(got),
             ["/discord", "/ntfy/forms", "/slack", "/standard", "/teams"])
if "/standard" in got:
    headers, body = got["/standard"]
    event = json.loads(body)
    checks.equal("standard: the event", (event["type"], event["data"]["subject"],
                                         event["data"]["fields"], event["data"]["files"]),
                 ("form.submitted", "Hello <!channel> @everyone",
                  [["name", "Ann <@U123> & <@123>"], ["msg", "**bold** <b>html</b>"]], []))
    checks.equal("standard: the content type", headers.get("Content-Type"), "application/json")
    checks.true("standard: the id begins msg_",
                headers.get("webhook-id", "").startswith("msg_"), headers)
    results = verified([("/standard", headers, body)], [SECRET])
    checks.equal("standard: both libraries verify it", results,
                 [{"standardwebhooks": True, "svix": True}])
    checks.equal("standard: a receiver rotating its secret verifies it",
                 verified([("/standard", headers, body)], [OLD_SECRET, SECRET]),
                 [{"standardwebhooks": True, "svix": True}])
    checks.equal("standard: another secret does not",
                 verified([("/standard", headers, body)], [OLD_SECRET]),
                 [{"standardwebhooks": False, "svix": False}])
    tampered = body.replace(b"Ann", b"Bob")
    checks.equal("standard: a changed body does not",
                 verified([("/standard", headers, tampered)], [SECRET]),
                 [{"standardwebhooks": False, "svix": False}])
if "/slack" in got:
    checks.equal("slack: the exact body", got["/slack"][1],
                 json.dumps({"text": SLACK_TEXT}, separators=(",", ":")).encode())
if "/discord" in got:
    checks.equal("discord: the exact body", json.loads(got["/discord"][1]),
                 {"content": LISTING, "allowed_mentions": {"parse": []}})
if "/ntfy/forms" in got:
    headers, body = got["/ntfy/forms"]
    checks.equal("ntfy: the title and the message",
                 (headers.get("Title"), body.decode()),
                 ("Hello <!channel> @everyone", LISTING.split("\n", 1)[1]))
if "/teams" in got:
    card = json.loads(got["/teams"][1])
    checks.equal("teams: an Adaptive Card message",
                 [block["text"] for block in card["attachments"][0]["content"]["body"]],
                 ["Hello <!channel> @everyone", LISTING.split("\n", 1)[1]])
checks.equal("the five deliveries to one host over one kept connection",
             len(set(connections[:5])), 1)
time.sleep(0.3)
lines = [line for line in log_lines(log) if "webhook-" in line]
checks.equal("one log line per delivery, each webhook-sent",
             sorted(line.split("format=")[1].split()[0] for line in lines if
                    "outcome=webhook-sent" in line),
             ["discord", "ntfy", "slack", "standard", "teams"])
checks.true("no secret, signature or field value in the log",
            not any(s in open(log).read() for s in (SECRET, "v1,", "Ann", "U123")))
checks.equal("nothing left in the spool", folder(spool, "new"), [])

# A refused form makes no delivery.
before = len(received)
post(config, QUERY.replace("TO=bob%40example.com", "TO="), script=[])
time.sleep(1)
checks.equal("a refused form: no delivery", len(received), before)

# The retry table: what each answer leaves.
config, spool, log = settings("retries", "; ".join([
    "standard " + url("/busy"), "slack " + url("/slow-down"), "standard " + url("/moved"),
    "standard " + url("/missing"), "standard " + url("/gone"),
    "standard " + url("/x", WRONG_NAME)]))
answers.update({
    "/busy": [(503, b"", {}), (200, b"", {})],
    "/slow-down": [(429, b"", {"Retry-After": "1"}), (200, b"ok", {})],
    "/moved": [(301, b"", {"Location": "https://127.0.0.1/elsewhere"})],
    "/missing": [(404, b"", {})],
    "/gone": [(410, b"", {})],
})
post(config)
arrived(["/busy", "/slow-down", "/moved", "/missing", "/gone"])
time.sleep(1)
words = {}
for line in log_lines(log):
    if "outcome=webhook-" in line:
        fields = dict(p.split("=", 1) for p in line.split() if "=" in p)
        words.setdefault(fields.get("host"), []).append((fields["outcome"], fields.get("status")))
checks.equal("retry table: the outcomes of the first attempts",
             sorted(o for v in words.values() for o in v),
             sorted([("webhook-retry", "503"), ("webhook-retry", "429"),
                     ("webhook-failed", "redirect"), ("webhook-failed", "404"),
                     ("webhook-failed", "410"), ("webhook-retry", "tls-failed")]))
checks.equal("retry table: a redirect and a 404 kept in failed/", len(folder(spool, "failed")), 2)
checks.equal("retry table: three wait for their next attempt", len(folder(spool, "new")), 3)
# The first retry comes 5 s later, from the run's own child (a CGI) or the
# pool's sender (FastCGI): no timer needed.
first_ids = [h.get("webhook-id") for p, h, _ in received if p == "/busy"]
arrived(["/busy", "/busy", "/slow-down", "/slow-down"], seconds=20)
time.sleep(0.5)
busy = [h.get("webhook-id") for p, h, _ in received if p == "/busy"]
checks.true("retry: the same webhook-id again", len(busy) == 2 and busy[0] == busy[1] and
            busy[0] == first_ids[0], busy)
checks.equal("retry: the busy and rate-limited ones delivered, the wrong name still waiting",
             len(folder(spool, "new")), 1)

# A receiver that does not answer within 15 s: tried again later.
config_silent, spool_silent, log_silent = settings("silent", "standard " + url("/silent"))
post(config_silent)
deadline = time.monotonic() + 30
while time.monotonic() < deadline and not any(
        "outcome=webhook-retry" in line for line in log_lines(log_silent)):
    time.sleep(0.2)
checks.equal("a receiver silent past 15 s: tried again later",
             [line.split("status=")[1].split()[0] for line in log_lines(log_silent)
              if "outcome=webhook-" in line][:1], ["timed-out"])
checks.equal("a receiver silent past 15 s: the delivery waits", len(folder(spool_silent, "new")),
             1)
# Its next attempt counts from the attempt's end, not its start.
with open(os.path.join(spool_silent, "webhooks", "envelope", folder(spool_silent, "new")[0])) as f:
    due = int([line for line in f.read().splitlines() if line.startswith("next ")][0].split()[1])
checks.true("a receiver silent past 15 s: the next attempt 5 s after it gave up",
            due >= time.time() + 2, due - time.time())

# The settings' errors, and --check.
for name, text, why in [
        ("no spool", "webhooks = slack %s\n" % url("/s"), "need a spool"),
        ("no secret", "spool = /tmp\nwebhooks = standard %s\n" % url("/s"), "webhook_secret"),
        ("plain off this host", "spool = /tmp\nwebhooks = slack http://example.com/\n",
         "http:// only to this host"),
        ("bad secret", "spool = /tmp\nwebhooks = slack %s\nwebhook_secret = hunter2\n" % url("/s"),
         "whsec_"),
]:
    path = os.path.join(scratch, "bad.conf")
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o600)
    out = subprocess.run([installed, "--check", path], capture_output=True, text=True).stdout
    checks.true("settings error, %s" % name, "settings error" in out and why in out, out)
    checks.true("settings error, %s: the secret not shown" % name, "hunter2" not in out, out)
out = subprocess.run([installed, "--check", config], capture_output=True, text=True).stdout
checks.true("--check shows the webhooks and hides the secret",
            "webhooks = standard https://127.0.0.1" in out and
            "webhook_secret = (set, not shown)" in out and SECRET not in out, out)

shutil.rmtree(scratch, ignore_errors=True)
checks.finish()
