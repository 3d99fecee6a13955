"""A FastCGI pool's /metrics as Prometheus scrapes it: only for an address
metrics_from lists (404 Not Found to any other, and a CGI's path stays a
form's), the text format as promtool checks it, scraped while visitors
post forms of every kind from many connections at once; the counters never
go back between scrapes, and once the burst is over each agrees with the
log's lines: forms by outcome, the sender's webhook attempts, the relay's
conversations, the requests. The gauges: workers busy and idle, the spool's
folders and its oldest message, the state store. Against the scripted peer
on 127.0.0.1:25 in a private network.
Usage: metrics_test.py VESTRANO"""

import atexit
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import fastcgi_client
import harness
from harness import Checks, run
from smtp_peer import Peer

exe = sys.argv[1]
checks = Checks()
scratch = tempfile.mkdtemp(prefix="vestrano-metrics-")
for name, text in harness.TEMPLATES.items():
    with open(os.path.join(scratch, name), "wb") as f:
        f.write(text)
program = os.path.join(scratch, "vestrano.cgi")
shutil.copy(exe, program)
SPOOL = os.path.join(scratch, "spool")
STATE = os.path.join(scratch, "state")
LOG = os.path.join(scratch, "vestrano.log")
os.mkdir(SPOOL)
os.mkdir(STATE, 0o700)
WORKERS = 4
G, OK = b"220 mx.test ESMTP\r\n", b"250 ok\r\n"
ACCEPT = [G, b"250 mx.test\r\n", OK, OK, b"354 go\r\n", OK, b"221 bye\r\n"]
GOOD = "FROM=ann%40example.com&TO=bob%40example.org&SUBJECT=Hi&name=Ann"


def settings(name, text):
    path = os.path.join(scratch, name + ".conf")
    with open(path, "w") as f:
        f.write(text)
    return path


SITE = settings("site", "relay = 127.0.0.1:25\ntls = off\ntimeout = 3\nspool = %s\nlog = %s\n"
                "state = %s\nrate_limit = 3/1m\nhoneypot = website\n"
                "recipients = bob@example.org\nwebhooks = slack http://127.0.0.1:9/hook\n"
                % (SPOOL, LOG, STATE))
WIDE = settings("wide", "metrics_from = 10.0.0.0/8 2001:db8::/32\n")
NOBODY = settings("nobody", "metrics_from =\n")

socket_path = os.path.join(scratch, "fcgi.sock")
pool = harness.start_responder(program, socket_path, workers=WORKERS)
# Ended however the test ends: it holds ctest's output open.
atexit.register(lambda: pool.poll() is None and pool.kill())


def ask(params, body=b""):
    params = dict({"SCRIPT_NAME": "/vestrano.cgi", "SERVER_PROTOCOL": "HTTP/1.1"}, **params)
    out = fastcgi_client.ask(socket_path, params, body)
    return out if isinstance(out, bytes) else out[0]


def scrape(client="127.0.0.1", config=SITE):
    return ask({"REQUEST_METHOD": "GET", "PATH_INFO": "/metrics", "REMOTE_ADDR": client,
                "VESTRANO_CONFIG": config})


def post(query, client):
    return ask({"REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/x-www-form-urlencoded",
                "CONTENT_LENGTH": str(len(query)), "REMOTE_ADDR": client,
                "VESTRANO_CONFIG": SITE}, query.encode())


def body_of(answer):
    head, _, body = answer.partition(b"\r\n\r\n")
    return head, body


def samples(text):
    """Each sample line's value, by its name with its labels."""
    found = {}
    for line in text.decode().splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            found[name] = float(value)
    return found


def promtool(text):
    done = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True)
    return done.returncode, done.stdout + done.stderr


# --- Who may read it ---------------------------------------------------------
NOT_FOUND = b"Status: 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nNot Found\n"
for name, client, config, allowed in [
        ("127.0.0.1 by default", "127.0.0.1", SITE, True),
        ("::1 by default", "::1", SITE, True),
        ("127.0.0.1 written as IPv6 by a dual-stack server", "::ffff:127.0.0.1", SITE, True),
        ("another address", "192.0.2.7", SITE, False),
        ("no address at all", "", SITE, False),
        ("a network listed", "10.20.30.40", WIDE, True),
        ("an IPv6 network listed", "2001:db8:1::5", WIDE, True),
        ("loopback, not listed", "127.0.0.1", WIDE, False),
        ("nobody when empty", "127.0.0.1", NOBODY, False)]:
    head, body = body_of(scrape(client, config))
    if allowed:
        checks.equal("metrics: " + name, head,
                     b"Status: 200 OK\r\nContent-Type: text/plain; version=0.0.4; "
                     b"charset=utf-8\r\nCache-Control: no-store")
    else:
        checks.equal("metrics: " + name, head + b"\r\n\r\n" + body, NOT_FOUND)

# A CGI has no pool: its /metrics is a form's path, as before.
cgi_env = {"REQUEST_METHOD": "GET", "PATH_INFO": "/metrics", "REMOTE_ADDR": "127.0.0.1"}
plain_env = {"REQUEST_METHOD": "GET", "REMOTE_ADDR": "127.0.0.1"}
os.environ.pop("VESTRANO_VIA", None)
checks.equal("a CGI's /metrics is answered as any GET without a form",
             run(exe, cgi_env)[0], run(exe, plain_env)[0])

checks.true("a bad metrics_from is a settings error",
            b"metrics_from" in subprocess.run(
                [exe, "--check", settings("bad", "metrics_from = 10.0.0.0/33\n")],
                capture_output=True).stdout)

# --- Scraped under load ------------------------------------------------------
FORMS = 1500
peer = Peer(ACCEPT, count=FORMS)
scrapes = []
stop = threading.Event()


def scraper():
    while not stop.is_set():
        scrapes.append(body_of(scrape())[1])
        time.sleep(0.02)


def visitor(i):
    # 250 addresses, each allowed three forms a minute; robots and
    # recipients not allowed among them.
    client = "10.9.%d.%d" % (i % 250 // 200, i % 200 + 1)
    kind = i % 6
    if kind == 3:
        return post(GOOD + "&website=spam", client)
    if kind == 4:
        return post(GOOD.replace("bob%40example.org", "eve%40example.net"), client)
    return post(GOOD, client)


watcher = threading.Thread(target=scraper)
watcher.start()
with concurrent.futures.ThreadPoolExecutor(16) as visitors:
    answers = list(visitors.map(visitor, range(FORMS)))
stop.set()
watcher.join()
peer.stopped = True
peer.join(20)  # its port closed: the next form waits in the spool

# The sender tries each webhook once soon after its form; then the log is whole.
deadline = time.monotonic() + 20
hooked = lambda: len(re.findall(rb"outcome=webhook-", open(LOG, "rb").read()))
sent_forms = lambda: len(re.findall(rb"outcome=sent ", open(LOG, "rb").read()))
while hooked() < sent_forms() and time.monotonic() < deadline:
    time.sleep(0.1)

checks.true("every answer came", all(a.startswith(b"Status: ") or b"SENT" in a or b"ERR" in a
                                      for a in answers))
ordered = [samples(s) for s in scrapes]
checks.true("scraped under load", len(ordered) >= 5, str(len(ordered)))
went_back = [(name, before[name], after.get(name))
             for before, after in zip(ordered, ordered[1:])
             for name in before if name.endswith("_total") or "_seconds_" in name
             if after.get(name, 0) < before[name]]
checks.equal("no counter ever goes back between scrapes", went_back, [])
for text in scrapes[::max(1, len(scrapes) // 4)]:
    code, said = promtool(text)
    checks.equal("promtool check metrics under load %r" % said[:300], code, 0)

final_text = body_of(scrape())[1]
code, said = promtool(final_text)
checks.equal("promtool check metrics at the end %r" % said[:300], code, 0)
final = samples(final_text)
log = open(LOG, "rb").read().decode()
outcomes = re.findall(r"outcome=(\S+)", log)
for word in sorted(set(outcomes) | {"sent", "robot", "not-allowed", "rate-limited"}):
    label = 'outcome="%s"' % word
    if word.startswith("webhook-"):
        checks.equal("webhook deliveries %s as the log says" % word,
                     final.get("vestrano_webhook_deliveries_total{%s}" % label),
                     float(outcomes.count(word)))
    else:
        checks.equal("forms %s as the log says" % word,
                     final.get("vestrano_forms_total{%s}" % label), float(outcomes.count(word)))
checks.true("each kind of form came", all(outcomes.count(w) > 0 for w in
                                         ("sent", "robot", "not-allowed", "rate-limited")),
            str(sorted(set(outcomes))))
checks.equal("one relay conversation for each sent form",
             final.get("vestrano_relay_seconds_count"), float(outcomes.count("sent")))
checks.equal("the histogram's last bucket holds them all",
             final.get('vestrano_relay_seconds_bucket{le="+Inf"}'),
             final.get("vestrano_relay_seconds_count"))
# The forms, the scrapes before this one, the first table's allowed and
# refused ones, and this one.
checks.equal("every request counted", final.get("vestrano_requests_total"),
             float(FORMS + len(scrapes) + 9 + 1))
checks.equal("the one answering the scrape is busy", final.get("vestrano_workers_busy"), 1.0)
checks.equal("the others are idle", final.get("vestrano_workers_idle"), float(WORKERS - 1))
checks.true("the listen queue is told", final.get("vestrano_listen_queue") == 0.0 and
            final.get("vestrano_listen_queue_length", 0) > 0)
checks.equal("the state directory can be used", final.get("vestrano_state_up"), 1.0)
checks.equal("no state or archive errors",
             (final.get("vestrano_state_errors_total"), final.get("vestrano_archive_errors_total")),
             (0.0, 0.0))

# --- The spool's gauges ------------------------------------------------------
# The relay is gone: a form waits in new/, and its age grows.
post(GOOD, "10.8.0.1")
time.sleep(1.2)
gauges = samples(body_of(scrape())[1])
checks.equal("the spool's new/ is counted", gauges.get('vestrano_spool_messages{folder="new"}'),
             float(len(os.listdir(os.path.join(SPOOL, "new")))))
checks.true("the oldest message's age", gauges.get("vestrano_spool_oldest_seconds", 0) >= 1,
            str(gauges.get("vestrano_spool_oldest_seconds")))
checks.equal("failed/ is counted", gauges.get('vestrano_spool_messages{folder="failed"}'), 0.0)

# --- The scrape job and the alerts docs/hosts.md shows ------------------------
hosts = open(os.path.join(os.path.dirname(__file__), "..", "..", "docs", "hosts.md")).read()
for snippet, check in (("scrape", "config"), ("alerts", "rules")):
    block = re.search(r"<!-- snippet: %s -->\n```yaml\n(.*?)```" % snippet, hosts, re.S)
    checks.true("docs: the %s snippet is there" % snippet, block is not None)
    if block:
        path = os.path.join(scratch, snippet + ".yml")
        with open(path, "w") as f:
            f.write(block.group(1))
        done = subprocess.run(["promtool", "check", check, path], capture_output=True)
        checks.equal("docs: promtool check %s %r" % (check, (done.stdout + done.stderr)[-300:]),
                     done.returncode, 0)

pool.terminate()
pool.wait(timeout=20)
shutil.rmtree(scratch, ignore_errors=True)
checks.finish()
