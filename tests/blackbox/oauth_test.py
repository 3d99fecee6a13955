"""The relay's OAuth 2.0 login (XOAUTH2 and OAUTHBEARER) against a scripted
relay over STARTTLS and a local token endpoint over HTTPS, both with the
test's own CA: each grant, each mechanism and its error challenge, a relay
that offers neither, the endpoint's failures (a refused client, silence, a
500, bad JSON, no token) with and without the spool, a token kept (by a
worker, or in the state directory) and asked for again once it ends, a kept
token the relay refuses renewed once, and no token in any log.
Usage: oauth_test.py VESTRANO."""

import base64
import json
import os
import pwd
import sys
import tempfile
import time

import harness
from harness import CLOSING, ERROR, HEADER, LISTING, QUERY, SENT, Checks, page, run, template

import token_service
import verify_service
from smtp_peer import BYE, GO, OK, G, Peer, StartTls

exe = sys.argv[1]
checks = Checks()
scratch = tempfile.mkdtemp(prefix="vestrano-oauth-")
verify_service.make_certificates(scratch)
CERT, KEY = os.path.join(scratch, "service.pem"), os.path.join(scratch, "service.key")
endpoint = token_service.start(CERT, KEY)
import ssl  # noqa: E402

RELAY_TLS = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
RELAY_TLS.load_cert_chain(CERT, KEY)
LOG = os.path.join(scratch, "vestrano.log")
USER = "forms@example.com"
counter = [0]


def scope_of(n):
    # A scope of each file's own, so that no two files share a kept token.
    return "https://outlook.office365.com/.default n%d" % n


def settings(client="app", extra="", secret="client-secret"):
    counter[0] += 1
    path = os.path.join(scratch, "s%d.conf" % counter[0])
    with open(path, "w") as f:
        f.write("timeout = 2\nlog = %s\nrelay = 127.0.0.1:25\nca = %s/ca.pem\nuser = %s\n"
                "oauth_token_url = https://127.0.0.1:8444/oauth2/v2.0/token\n"
                "oauth_client_id = %s\noauth_client_secret = %s\n"
                "oauth_scope = %s\n%s"
                % (LOG, scratch, USER, client, secret, scope_of(counter[0]), extra))
    os.chmod(path, 0o600)
    return path


OFFERS_TLS = b"250-mx.test\r\n250-STARTTLS\r\n250 SIZE 10240000\r\n"


def offers(*mechanisms):
    return b"250-mx.test\r\n250-8BITMIME\r\n250 AUTH " + b" ".join(mechanisms) + b"\r\n"


def to_login(*mechanisms):
    return [G, OFFERS_TLS, StartTls(RELAY_TLS), offers(*mechanisms)]


ACCEPTED = [b"235 2.7.0 ok\r\n", OK, OK, GO, OK, BYE]


def xoauth2(token):
    return b"AUTH XOAUTH2 " + base64.b64encode(
        ("user=%s\x01auth=Bearer %s\x01\x01" % (USER, token)).encode()) + b"\r\n"


def oauthbearer(token):
    return b"AUTH OAUTHBEARER " + base64.b64encode(
        ("n,a=%s,\x01auth=Bearer %s\x01\x01" % (USER, token)).encode()) + b"\r\n"


def post(config, script=None, scripts=None, json_answer=False):
    body = QUERY.encode()
    env = {"REQUEST_METHOD": "POST", "REMOTE_ADDR": "127.0.0.1", "CONTENT_LENGTH": str(len(body)),
           "VESTRANO_CONFIG": config}
    if json_answer:
        env["HTTP_ACCEPT"] = "application/json"
    listener = Peer(script or [], scripts=scripts) if (script or scripts) else None
    out, _ = run(exe, env, body, timeout=60)
    return (listener.finish() if listener else b""), out


def issued():
    return "token-%d" % endpoint.issued


SENT_PAGE = HEADER + template(SENT, LISTING) + CLOSING


def refused(line):
    return HEADER + page(line + "<br>\n") + template(ERROR, LISTING) + CLOSING


# Each grant and each mechanism: the token asked for once, then the login.
for name, config, mechanisms, login, grant in (
        ("client credentials, XOAUTH2", settings(), (b"PLAIN", b"XOAUTH2", b"OAUTHBEARER"),
         xoauth2, {"grant_type": "client_credentials", "client_id": "app",
                   "client_secret": "client-secret", "scope": scope_of(counter[0])}),
        ("refresh token, OAUTHBEARER", settings(extra="oauth_refresh_token = refresh-1\n"),
         (b"PLAIN", b"OAUTHBEARER"), oauthbearer,
         {"grant_type": "refresh_token", "refresh_token": "refresh-1", "client_id": "app",
          "client_secret": "client-secret", "scope": scope_of(counter[0])})):
    before = len(endpoint.asked)
    received, out = post(config, to_login(*mechanisms) + ACCEPTED)
    checks.equal(name + ": the page", out, SENT_PAGE)
    checks.equal(name + ": the endpoint asked once", endpoint.asked[before:], [grant])
    checks.true(name + ": the login with the token", login(issued()) in received and
                received.endswith(b"\r\n.\r\nQUIT\r\n"), received[-600:])
    checks.true(name + ": no password mechanism", b"AUTH PLAIN" not in received)

# What the relay refuses: no mechanism of OAuth's, and a refused token with
# its error challenge answered by the mechanism's empty response.
received, out = post(settings(), to_login(b"PLAIN", b"LOGIN") + [BYE])
checks.equal("neither offered: Login not offered!", out, refused("Login not offered!"))
checks.true("neither offered: nothing more after EHLO", b"AUTH" not in received and
            received.endswith(b"STARTTLS\r\nEHLO " + received.split(b"EHLO ")[-1]),
            received[-200:])
CHALLENGE = b"334 " + base64.b64encode(b'{"status":"401","schemes":"bearer"}') + b"\r\n"
for name, mechanism, login, empty in (("XOAUTH2", b"XOAUTH2", xoauth2, b"\r\n"),
                                      ("OAUTHBEARER", b"OAUTHBEARER", oauthbearer, b"AQ==\r\n")):
    received, out = post(settings(), to_login(mechanism) + [
        CHALLENGE, b"535 5.7.8 Authentication credentials invalid\r\n", BYE])
    checks.equal(name + " refused: Login refused!", out, refused("Login refused!"))
    checks.true(name + " refused: the error challenge answered with %r, nothing more" % empty,
                received.endswith(login(issued()) + empty), received[-200:])

# The endpoint's failures: nothing goes to the relay.
for name, client in (("a refused client", "stranger"), ("silence", "silent"),
                     ("a 500", "broken"), ("no JSON", "garbled"), ("no access_token", "tokenless")):
    received, out = post(settings(client=client), to_login(b"XOAUTH2") + ACCEPTED)
    checks.equal(name + ": Token not obtained!", out, refused("Token not obtained!"))
    checks.equal(name + ": nothing to the relay", received, b"")
_, out = post(settings(client="broken"), json_answer=True)
head, _, body = out.partition(b"\r\n\r\n")
checks.equal("JSON: 502 token-failed", (head.split(b"\r\n")[0], json.loads(body)),
             (b"Status: 502 Bad Gateway", {"ok": False, "error": "token-failed",
                                           "message": "Token not obtained!"}))
# A failure that may pass spools the message; a refused client does not.
SPOOL = os.path.join(scratch, "spool")
os.mkdir(SPOOL, 0o700)
_, out = post(settings(client="broken", extra="spool = %s\n" % SPOOL))
checks.true("a 500 with a spool: the visitor told sent", b"SENT" in out, out[-200:])
checks.equal("a 500 with a spool: one message waits", len(os.listdir(os.path.join(SPOOL, "new"))),
             1)
# --flush logs in the same way once the endpoint gives a token.
spooled = settings(client="app", extra="spool = %s\n" % SPOOL)
peer = Peer(to_login(b"XOAUTH2") + ACCEPTED)
import subprocess  # noqa: E402

flushed = subprocess.run([exe, "--flush", spooled], capture_output=True, text=True, timeout=60)
received = peer.finish()
checks.true("--flush: the waiting message sent with a token",
            xoauth2(issued()) in received and received.endswith(b"\r\n.\r\nQUIT\r\n") and
            "1 sent" in flushed.stdout, (flushed.stdout, received[-200:]))
_, out = post(settings(client="stranger", extra="spool = %s\n" % SPOOL))
checks.true("a refused client with a spool: not sent", b"Token not obtained!" in out, out[:300])
checks.equal("a refused client with a spool: kept for the owner",
             len(os.listdir(os.path.join(SPOOL, "failed"))), 1)

# A token kept: by the worker, or as a CGI in the state directory; asked
# for again once it has less than 60 s.
STATE = os.path.join(scratch, "state")
os.mkdir(STATE, 0o700)
for name, extra in (("kept", "state = %s\n" % STATE), ("without state", "")):
    config = settings(extra=extra)
    before = len(endpoint.asked)
    for _ in range(3):
        post(config, to_login(b"XOAUTH2") + ACCEPTED)
    keeps = harness.VIA_FASTCGI or extra
    checks.equal(name + ": the endpoint asked", len(endpoint.asked) - before, 1 if keeps else 3)
files = [n for n in os.listdir(STATE) if n.startswith("oauth-")]
if not harness.VIA_FASTCGI:  # a worker keeps its tokens in memory
    checks.true("the state's token file is the owner's alone",
                len(files) == 1 and
                os.stat(os.path.join(STATE, files[0])).st_mode & 0o777 == 0o600, files)
short = settings(client="short", extra="state = %s\n" % STATE)
before = len(endpoint.asked)
post(short, to_login(b"XOAUTH2") + ACCEPTED)
time.sleep(1.2)
post(short, to_login(b"XOAUTH2") + ACCEPTED)
checks.equal("a token with 61 s left: asked for again", len(endpoint.asked) - before, 2)
if not harness.VIA_FASTCGI:
    # A file another user put where the next token is written first (its
    # name holds the writer's process id: every likely one) is not written
    # through: the token file stays the owner's alone. And a token file of
    # another user's is not read.
    kept = [n for n in os.listdir(STATE) if n.startswith("oauth-") and "." not in n]
    with open("/proc/sys/kernel/ns_last_pid") as f:
        last = int(f.read())
    with open("/proc/sys/kernel/pid_max") as f:
        most = int(f.read())
    nobody = pwd.getpwnam("nobody")
    # Past the largest, the kernel starts again at 300.
    for pid in (p if p <= most else p - most + 299 for p in range(last + 1, last + 400)):
        for name in kept:
            planted = os.path.join(STATE, "%s.new.%d" % (name, pid))
            with open(planted, "w") as f:
                f.write("planted\n")
            os.chmod(planted, 0o644)
            os.chown(planted, nobody.pw_uid, nobody.pw_gid)
    time.sleep(1.2)  # the short token kept has less than 60 s left: a new one is written
    post(short, to_login(b"XOAUTH2") + ACCEPTED)
    modes = sorted({oct(os.stat(os.path.join(STATE, n)).st_mode & 0o777) for n in kept})
    checks.equal("a planted file: the token files stay 0600", modes, ["0o600"])
    theirs = settings(extra="state = %s\n" % STATE)
    post(theirs, to_login(b"XOAUTH2") + ACCEPTED)
    for name in os.listdir(STATE):
        if name.startswith("oauth-") and "." not in name:
            os.chown(os.path.join(STATE, name), nobody.pw_uid, nobody.pw_gid)
    before = len(endpoint.asked)
    post(theirs, to_login(b"XOAUTH2") + ACCEPTED)
    checks.equal("a token file of another user's: not read, a new token asked for",
                 len(endpoint.asked) - before, 1)

# A kept token the relay refuses is dropped, a new one asked for and tried once.
config = settings(extra="state = %s\n" % STATE)
post(config, to_login(b"XOAUTH2") + ACCEPTED)
old = issued()
before = len(endpoint.asked)
received, out = post(config, scripts=[
    to_login(b"XOAUTH2") + [b"535 5.7.8 expired\r\n", BYE],
    to_login(b"XOAUTH2") + ACCEPTED])
checks.equal("a kept token refused: renewed, sent", out, SENT_PAGE)
checks.equal("a kept token refused: one more token", len(endpoint.asked) - before, 1)
checks.true("a kept token refused: the old, then the new",
            xoauth2(old) in received and xoauth2(issued()) in received and
            received.count(b"DATA\r\n") == 1, received[-300:])
received, out = post(config, scripts=[
    to_login(b"XOAUTH2") + [b"535 5.7.8 no\r\n", BYE],
    to_login(b"XOAUTH2") + [b"535 5.7.8 no\r\n", BYE]])
checks.equal("a new token refused too: Login refused!", out, refused("Login refused!"))

# The refresh token kept alive: --flush makes a grant when none was made for
# a week, with no message waiting, and logs it as an outcome of its own; a
# refused grant is said and fails the run. The times are kept beside the
# tokens (the state directory, else the spool).
def flush(config):
    before = len(endpoint.asked)
    proc = subprocess.run([exe, "--flush", config], capture_output=True, text=True, timeout=60)
    with open(LOG) as f:
        last = f.read().splitlines()[-1]
    return proc.returncode, proc.stdout, len(endpoint.asked) - before, last


def backdate(place, days):
    """The last grant (and the last try) made days ago."""
    grant = [n for n in os.listdir(place) if n.endswith(".grant")]
    checks.equal("one grant noted in %s" % os.path.basename(place), len(grant), 1)
    old = int(time.time()) - days * 86400
    with open(os.path.join(place, grant[0]), "w") as f:
        f.write("%d %d\n" % (old, old))


for where in ("state", "spool"):
    place = os.path.join(scratch, "alive-" + where)
    spool = os.path.join(scratch, "alive-spool-" + where)
    os.mkdir(place, 0o700)
    if where == "state":
        os.mkdir(spool, 0o700)
    extra = "oauth_refresh_token = refresh-1\n" + (
        "state = %s\nspool = %s\n" % (place, spool) if where == "state" else "spool = %s\n" % place)
    config = settings(extra=extra)
    status, out, asked, last = flush(config)
    checks.equal(where + ": the first --flush makes the grant", (status, out, asked), (0, "", 1))
    checks.true(where + ": logged as grant-renewed", "outcome=grant-renewed" in last and
                "refresh-1" not in last and "token-" not in last, last)
    checks.equal(where + ": the grant of the refresh token",
                 endpoint.asked[-1].get("grant_type"), "refresh_token")
    checks.equal(where + ": a second --flush makes none", flush(config)[:3], (0, "", 0))
    backdate(place, 6)
    checks.equal(where + ": six days later, none", flush(config)[:3], (0, "", 0))
    backdate(place, 8)
    checks.equal(where + ": eight days later, one", flush(config)[:3], (0, "", 1))
# A form's own grant counts: --flush then makes none.
place = os.path.join(scratch, "alive-request")
os.mkdir(place, 0o700)
config = settings(extra="oauth_refresh_token = refresh-1\nstate = %s\nspool = %s\n"
                  % (place, place))
post(config, to_login(b"XOAUTH2") + ACCEPTED)
checks.equal("after a form's grant, --flush makes none", flush(config)[:3], (0, "", 0))
# A dead refresh token: its own outcome, said, status 1; asked again an
# hour later, not at every run.
place = os.path.join(scratch, "alive-dead")
os.mkdir(place, 0o700)
config = settings(extra="oauth_refresh_token = revoked\nspool = %s\n" % place)
status, out, asked, last = flush(config)
checks.equal("a refused grant: status, what is said, one grant asked",
             (status, out, asked), (1, "vestrano --flush: the token endpoint refused the refresh "
                                    "token (status-400): get a new one for oauth_refresh_token\n",
                                    1))
checks.true("a refused grant: logged as grant-refused", "outcome=grant-refused error=status-400"
            in last and "revoked" not in last, last)
checks.equal("a refused grant: not asked again at the next run", flush(config)[2], 0)
# An endpoint that fails: it may pass, so the run waits for the next (75).
place = os.path.join(scratch, "alive-broken")
os.mkdir(place, 0o700)
status, out, asked, last = flush(settings(client="broken", extra="oauth_refresh_token = refresh-1"
                                          "\nspool = %s\n" % place))
checks.equal("a grant that fails: status 75, one asked", (status, asked), (75, 1))
checks.true("a grant that fails: logged as grant-failed", "outcome=grant-failed" in last, last)
# The client-credentials grant has no refresh token to keep alive.
place = os.path.join(scratch, "alive-client")
os.mkdir(place, 0o700)
checks.equal("no refresh token: no grant", flush(settings(extra="spool = %s\n" % place))[:3],
             (0, "", 0))

# Settings that cannot work, and what --check says.
for name, text, why in (
        ("a password too", "password = pw\n", "the login is a token or a password"),
        ("no client", "", "needs oauth_client_id"),
        ("a plain http endpoint", "", "an https:// URL")):
    config = settings(extra=text)
    with open(config) as f:
        body = f.read()
    if name == "no client":
        body = body.replace("oauth_client_id = app\n", "")
    if name == "a plain http endpoint":
        body = body.replace("https://127.0.0.1:8444", "http://127.0.0.1:8444")
    with open(config, "w") as f:
        f.write(body)
    errors = []
    env = {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": str(len(QUERY)), "VESTRANO_CONFIG": config}
    out, _ = run(exe, env, QUERY.encode(), errors=errors)
    checks.true(name + ": Settings error!", b"Settings error!" in out and
                why.encode() in b"".join(errors), (out[:100], errors))
config = settings(extra="oauth_refresh_token = refresh-1\n")
os.chmod(config, 0o644)
errors = []
run(exe, {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": str(len(QUERY)), "VESTRANO_CONFIG": config},
    QUERY.encode(), errors=errors)
checks.true("a client secret others may read: refused",
            b"holds a oauth_client_secret, yet others may read" in b"".join(errors), errors)
os.chmod(config, 0o600)

shown = subprocess.run([exe, "--check", config], capture_output=True, text=True).stdout
checks.true("--check: the grant and the mechanism, no secret",
            "login: OAuth 2.0, the refresh-token grant" in shown and "XOAUTH2" in shown and
            "client-secret" not in shown and "refresh-1" not in shown, shown[-400:])

# No token, no secret, in any log line.
with open(LOG) as f:
    log = f.read()
checks.true("the log holds no token nor secret",
            "token-" not in log and "client-secret" not in log and "refresh-1" not in log,
            [line for line in log.splitlines() if "token-" in line][:2])

checks.finish()
