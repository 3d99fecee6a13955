"""The state in a Redis that several hosts share (Debian's redis-server,
started here on 127.0.0.1:6390 with a password for the default user and an
ACL user kept to the site's keys), as a visitor and the site's owner meet
it: the rate limit counted exactly across processes and taken back for a
refused form, one site's prefix apart from another's, and a Redis that is
down, refuses the login or is stopped mid-burst: each answer then is
"Limit not checked!" (JSON 503 rate-limit-unavailable with Retry-After)
with nothing mailed, never a form let through unchecked; forms pass again
once it is back, without a restart. The relay's OAuth 2.0 token shared:
ten forms at once, each its own process as on ten hosts, make one grant at
a local token endpoint; with the Redis down each form asks for its own and
still goes. The settings' errors, the mode rule of a password in the URL,
--check that never shows it; --status.
Usage: redis_test.py VESTRANO"""

import base64
import concurrent.futures
import json
import os
import ssl
import shutil
import subprocess
import sys
import tempfile
import time

import harness
from harness import (CLOSING, ERROR, HEADER, LISTING, QUERY, VIA_FASTCGI, Checks, page, run,
                     template)
import token_service
import verify_service
from smtp_peer import BYE, GO, HAPPY, OK, G, Peer, StartTls

exe = sys.argv[1]
checks = Checks()
scratch = tempfile.mkdtemp(prefix="vestrano-redis-")
installed = os.path.join(scratch, "vestrano.cgi")
shutil.copy(exe, installed)
for name, text in harness.TEMPLATES.items():
    with open(os.path.join(scratch, name), "wb") as f:
        f.write(text)
PORT = 6390
URL = "redis://forms:forms%%40secret@127.0.0.1:%d/0" % PORT
LOG = os.path.join(scratch, "vestrano.log")
counter = [0]
redis = [None]


def start_redis():
    redis[0] = subprocess.Popen(
        ["redis-server", "--port", str(PORT), "--bind", "127.0.0.1", "--save", "",
         "--appendonly", "no", "--requirepass", "root-secret", "--dir", scratch,
         "--user", "forms", "on", ">forms@secret", "~site:*", "~other:*", "+@all"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        ping = subprocess.run(["redis-cli", "-p", str(PORT), "-a", "root-secret",
                               "--no-auth-warning", "PING"], capture_output=True)
        if ping.stdout.strip() == b"PONG":
            return
        time.sleep(0.05)
    raise AssertionError("redis-server did not start")


def stop_redis():
    redis[0].terminate()
    redis[0].wait(10)


def settings(text, mode=0o600):
    counter[0] += 1
    path = os.path.join(scratch, "s%d.conf" % counter[0])
    with open(path, "w") as f:
        f.write("relay = 127.0.0.1:25\ntls = off\ntimeout = 2\nlog = %s\n%s" % (LOG, text))
    os.chmod(path, mode)
    return path


def post(config, client="198.51.100.1", query=QUERY, script=None, **headers):
    body = query.encode()
    env = {"REQUEST_METHOD": "POST", "REMOTE_ADDR": client, "CONTENT_LENGTH": str(len(body)),
           "VESTRANO_CONFIG": config}
    env.update(headers)
    listener = Peer(script) if script is not None else None
    out, _ = run(exe, env, body, timeout=60)
    received = listener.finish() if listener else b""
    return received, out


def sent(received):
    return received.endswith(b"\r\n.\r\nQUIT\r\n")


def last_log_line():
    with open(LOG) as f:
        return f.read().splitlines()[-1]


verify_service.make_certificates(scratch)
CERT, KEY = os.path.join(scratch, "service.pem"), os.path.join(scratch, "service.key")
endpoint = token_service.start(CERT, KEY)
RELAY_TLS = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
RELAY_TLS.load_cert_chain(CERT, KEY)
LOGIN = [G, b"250-mx.test\r\n250-STARTTLS\r\n250 SIZE 10240000\r\n", StartTls(RELAY_TLS),
         b"250-mx.test\r\n250 AUTH XOAUTH2\r\n", b"235 2.7.0 ok\r\n", OK, OK, GO, OK, BYE]


def oauth_settings(state):
    """A login by OAuth 2.0 at the relay, over STARTTLS."""
    path = settings("state = %s\nstate_prefix = site:\nuser = forms@example.com\nca = %s\n"
                    "oauth_token_url = https://127.0.0.1:8444/oauth2/v2.0/token\n"
                    "oauth_client_id = app\noauth_client_secret = client-secret\n"
                    "oauth_scope = https://outlook.office365.com/.default\n"
                    % (state, os.path.join(scratch, "ca.pem")))
    with open(path) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(text.replace("tls = off\n", ""))
    return path


def post_at_once(config):
    """One form from one of many threads: the installed program run as a
    CGI in place (a copy made per thread could be held open by another
    thread's child at its exec); through the responder as ever."""
    if VIA_FASTCGI:
        return post(config)[1]
    body = QUERY.encode()
    env = {"GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": "POST", "REMOTE_ADDR": "127.0.0.1",
           "CONTENT_LENGTH": str(len(body)), "VESTRANO_CONFIG": config}
    return subprocess.run([installed], input=body, env=env, capture_output=True, cwd=scratch,
                          timeout=60).stdout


def burst(config, count):
    """count forms at once, each its own process; the relay's bytes of each."""
    peer = Peer([], scripts=[LOGIN] * count)
    with concurrent.futures.ThreadPoolExecutor(count) as pool:
        pages = list(pool.map(lambda _: post_at_once(config), range(count)))
    peer.finish()
    return pages, peer.received_each


NOT_CHECKED = HEADER + page("Limit not checked!<br>\n") + template(ERROR, LISTING) + CLOSING
TOO_MANY = HEADER + page("Too many forms!<br>\n") + template(ERROR, LISTING) + CLOSING

start_redis()
try:
    SITE = settings("state = %s\nstate_prefix = site:\nrate_limit = 3/1h\n" % URL)
    # Three forms of one client pass, the fourth is refused, by separate
    # processes as separate hosts would send them.
    for i in range(3):
        received, out = post(SITE, script=HAPPY)
        checks.true("limit: form %d sent" % (i + 1), sent(received), out[-120:])
    _, out = post(SITE)
    checks.equal("limit: the fourth refused", out, TOO_MANY)
    # Another site on the same Redis counts its own.
    OTHER = settings("state = %s\nstate_prefix = other:\nrate_limit = 3/1h\n" % URL)
    received, _ = post(OTHER, script=HAPPY)
    checks.true("limit: another prefix counts apart", sent(received))
    # A form refused after its count (a blocked word) is taken back.
    BLOCKED = settings("state = %s\nstate_prefix = site:\nrate_limit = 1/1h\nblocked = viagra\n"
                       % URL)
    _, out = post(BLOCKED, client="198.51.100.7", query=QUERY + "&x=viagra")
    checks.true("limit: a refused form", b"Message not accepted!" in out, out[-200:])
    received, _ = post(BLOCKED, client="198.51.100.7", script=HAPPY)
    checks.true("limit: the refused one was taken back", sent(received))
    keys = subprocess.run(["redis-cli", "-p", str(PORT), "-a", "root-secret",
                           "--no-auth-warning", "--scan"], capture_output=True, text=True).stdout
    checks.true("no address in the clear in a key", "198.51.100" not in keys and keys, keys)

    # The login refused: fail closed, nothing sent.
    WRONG = settings("state = redis://forms:nope@127.0.0.1:%d\nrate_limit = 3/1h\n" % PORT)
    received, out = post(WRONG, client="198.51.100.9")
    checks.equal("wrong password: not checked, not sent", (received, out), (b"", NOT_CHECKED))
    checks.true("wrong password: the log",
                "outcome=rate-limit-unavailable error=rate-limit-unavailable" in last_log_line(),
                last_log_line())

    # Redis stopped mid-burst and started again: every answer is the form
    # checked and sent, or not checked and nothing sent; never let through.
    answers = []
    for i in range(12):
        if i == 4:
            stop_redis()
        if i == 8:
            start_redis()
        received, out = post(SITE, client="203.0.113.%d" % i, script=HAPPY if i < 4 or i >= 8
                             else None)
        answers.append((sent(received), out == NOT_CHECKED))
    checks.equal("restart: sent before, not checked while down, sent after", answers,
                 [(True, False)] * 4 + [(False, True)] * 4 + [(True, False)] * 4)
    # Restarted between two forms: a worker's kept connection is made again
    # and the form checked as ever.
    received, _ = post(SITE, client="203.0.113.50", script=HAPPY)
    stop_redis()
    start_redis()
    received, out = post(SITE, client="203.0.113.51", script=HAPPY)
    checks.true("restarted between two forms: checked and sent", sent(received), out[-200:])
    stop_redis()
    received, out = post(SITE, client="203.0.113.99", HTTP_ACCEPT="application/json")
    head, _, body = out.partition(b"\r\n\r\n")
    checks.true("down, JSON: 503 with Retry-After",
                head.startswith(b"Status: 503") and b"\r\nRetry-After: 10" in head, head)
    checks.equal("down, JSON: the body", json.loads(body),
                 {"ok": False, "error": "rate-limit-unavailable", "message": "Limit not checked!"})
    start_redis()

    # --status: the store's health, and what needs the owner.
    status = subprocess.run([installed, "--status", SITE], capture_output=True)
    checks.true("--status: all well", status.returncode == 0 and
                b"state redis://forms:(not shown)@127.0.0.1:6390/0: answers\nall well\n"
                in status.stdout, status.stdout)
    stop_redis()
    status = subprocess.run([installed, "--status", SITE], capture_output=True)
    checks.true("--status: the Redis down needs the owner", status.returncode == 1 and
                b"needs the owner: the state's Redis does not answer" in status.stdout,
                status.stdout)
    spool = os.path.join(scratch, "spool")
    for folder in ("new", "failed"):
        os.makedirs(os.path.join(spool, folder))
    open(os.path.join(spool, "failed", "%d.M1P1.host" % (time.time() - 60)), "w").close()
    open(os.path.join(spool, "new", "%d.M2P2.host" % (time.time() - 7200)), "w").close()
    status = subprocess.run([installed, "--status", settings("spool = %s\n" % spool)],
                            capture_output=True)
    checks.true("--status: a message given up, one waiting for two hours",
                status.returncode == 1 and b"1 waiting (the oldest 2 h), 1 in failed/" in
                status.stdout and b"needs the owner: spool %s: 1 in failed/" % spool.encode()
                in status.stdout, status.stdout)
    checks.true("--status: no password", b"forms%40secret" not in status.stdout)
    start_redis()

    # The relay's token: ten forms at once make one grant, all log in with it.
    SHARED = oauth_settings(URL)
    before = endpoint.issued
    pages, relayed = burst(SHARED, 10)
    checks.equal("token: one grant for ten forms", endpoint.issued - before, 1)
    token = "token-%d" % endpoint.issued
    login = b"AUTH XOAUTH2 " + base64.b64encode(
        ("user=forms@example.com\x01auth=Bearer %s\x01\x01" % token).encode())
    checks.equal("token: every form sent with it",
                 sorted((b"message has been sent" in p or b"SENT" in p, login in r)
                        for p, r in zip(pages, relayed)), [(True, True)] * 10)
    stop_redis()
    # The Redis down: each form asks for its own token, and still goes.
    before = endpoint.issued
    pages, relayed = burst(oauth_settings(URL.replace("/0", "/1")), 3)
    # (A worker still has its own in memory.)
    checks.equal("token, Redis down: a grant for each form", endpoint.issued - before,
                 0 if VIA_FASTCGI else 3)
    checks.equal("token, Redis down: every form sent", [b"SENT" in p for p in pages], [True] * 3)
    start_redis()
finally:
    stop_redis()

# The settings: a password in the URL is for the owner and the web server's
# group alone, and --check never shows it; a URL that cannot work is refused.
for name, text, mode, words in [
        ("readable", "state = %s\n" % URL, 0o644, b"password in its state URL"),
        ("bad url", "state = redis://127.0.0.1:0\n", 0o600, b"state: redis://"),
        ("bad prefix", "state = %s\nstate_prefix = a b\n" % URL, 0o600, b"state_prefix")]:
    path = settings(text, mode)
    proc = subprocess.run([installed, "--check", path], capture_output=True)
    checks.true("settings error: " + name, proc.returncode == 1 and words in proc.stdout,
                proc.stdout)
    checks.true("settings error: %s: the password not shown" % name,
                b"forms%40secret" not in proc.stdout and b"forms@secret" not in proc.stdout)
proc = subprocess.run([installed, "--check", SITE], capture_output=True)
checks.true("--check: the URL without its password",
            proc.returncode == 0 and b"state = redis://forms:(not shown)@127.0.0.1:6390/0"
            in proc.stdout, proc.stdout)
checks.true("--check: no password",
            b"forms%40secret" not in proc.stdout and b"forms@secret" not in proc.stdout)

shutil.rmtree(scratch, ignore_errors=True)
checks.finish()
