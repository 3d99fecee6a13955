"""ALTCHA's proof of work served and checked by the program, cross-checked
with altcha-lib run by Node (installed from npm into NODE_MODULES by the
test that comes before): its solver's answers to the program's challenges
are taken and verify in altcha-lib too; challenges altcha-lib makes with the
same key are taken; each solution is used once, across processes; a test,
forged, expired or foreign payload is refused. Usage: altcha_test.py
VESTRANO NODE_MODULES_DIR."""

import base64
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

import harness
from harness import CLOSING, ERROR, HEADER, LISTING, QUERY, SENT, Checks, page, run, template

from smtp_peer import HAPPY, Peer

exe, packages = sys.argv[1:3]
SOLVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "altcha", "solve.mjs")
checks = Checks()
scratch = tempfile.mkdtemp(prefix="vestrano-altcha-")
KEY = "the site's own altcha key"

LOG = os.path.join(scratch, "vestrano.log")
STATE = os.path.join(scratch, "state")
os.mkdir(STATE, 0o700)


def settings(name, text):
    path = os.path.join(scratch, name + ".conf")
    with open(path, "w") as f:
        f.write("timeout = 2\nlog = %s\n%s" % (LOG, text))
    os.chmod(path, 0o600)
    return path


ALTCHA = settings("altcha", "captcha = altcha\ncaptcha_secret = %s\nstate = %s\n"
                  "referers = www.example.com\n" % (KEY, STATE))


def node(*args, stdin=""):
    # The solver runs beside the packages npm put there, where its imports look.
    link = os.path.join(packages, "solve.mjs")
    if not os.path.exists(link) or open(link).read() != open(SOLVER).read():
        fresh = "%s.%d" % (link, os.getpid())
        with open(SOLVER) as f, open(fresh, "w") as out:
            out.write(f.read())
        os.replace(fresh, link)
    proc = subprocess.run(["node", link] + list(args), input=stdin.encode(), capture_output=True,
                          timeout=120)
    if proc.returncode != 0:
        raise AssertionError("node %s: %s" % (args, proc.stderr.decode()))
    return proc.stdout.decode(), proc.stderr.decode()


def challenge(config=ALTCHA, **headers):
    env = {"REQUEST_METHOD": "GET", "PATH_INFO": "/altcha", "VESTRANO_CONFIG": config}
    env.update(headers)
    out, _ = run(exe, env)
    head, _, body = out.partition(b"\r\n\r\n")
    return head.split(b"\r\n"), body


def post(payload, script=None, config=ALTCHA, **headers):
    query = QUERY + ("&altcha=" + payload.replace("+", "%2B").replace("/", "%2F").replace(
        "=", "%3D") if payload is not None else "")
    body = query.encode()
    env = {"REQUEST_METHOD": "POST", "REMOTE_ADDR": "127.0.0.1", "CONTENT_LENGTH": str(len(body)),
           "VESTRANO_CONFIG": config, "HTTP_ORIGIN": "https://www.example.com"}
    env.update(headers)
    listener = Peer(script) if script is not None else None
    out, _ = run(exe, env, body, timeout=60)
    return (listener.finish() if listener else b""), out


def last_log_line():
    with open(LOG) as f:
        return f.read().splitlines()[-1]


def sent(received):
    return received.endswith(b"\r\n.\r\nQUIT\r\n")


NOT_SOLVED = HEADER + page("Captcha not solved!<br>\n") + template(ERROR, LISTING) + CLOSING
SENT_PAGE = HEADER + template(SENT, LISTING) + CLOSING

# The challenge: what altcha-lib makes by default, signed, for ten minutes.
head, body = challenge(HTTP_ORIGIN="https://www.example.com")
checks.equal("challenge: 200", head[0], b"Status: 200 OK")
for line in (b"Content-Type: application/json; charset=utf-8", b"Cache-Control: no-store",
             b"Access-Control-Allow-Origin: https://www.example.com"):
    checks.true("challenge: " + line.decode(), line in head, head)
made = json.loads(body)
parameters = made["parameters"]
checks.equal("challenge: its parameters", sorted(parameters),
             ["algorithm", "cost", "expiresAt", "keyLength", "keyPrefix", "nonce", "salt"])
checks.equal("challenge: PBKDF2/SHA-256, 32 bytes", (parameters["algorithm"],
                                                     parameters["keyLength"]),
             ("PBKDF2/SHA-256", 32))
checks.true("challenge: expires in ten minutes",
            abs(parameters["expiresAt"] - time.time() - 600) < 5, parameters)
checks.true("challenge: signed", len(made["signature"]) == 64, made)
_, other = challenge()
checks.true("challenge: a fresh one each time", json.loads(other)["parameters"]["nonce"] !=
            parameters["nonce"])

# altcha-lib's solver answers it; the payload verifies in altcha-lib and here.
payload, took = node("solve", stdin=body.decode())
print("altcha-lib solved the program's challenge:", took.strip())
checks.equal("altcha-lib verifies the program's challenge", node("verify", KEY,
                                                                 stdin=payload)[0], "true")
received, out = post(payload, HAPPY)
checks.equal("solved: the sent page", out, SENT_PAGE)
checks.true("solved: mailed, the payload in no line of it", sent(received) and
            b"altcha" not in received, received[-200:])
checks.true("solved: the log", "outcome=sent" in last_log_line(), last_log_line())

# Used once: the same payload again, in this process or another.
received, out = post(payload)
checks.equal("the same payload again: not solved", out, NOT_SOLVED)
checks.true("the same payload again: the log says why",
            "outcome=captcha-failed error=captcha-failed captcha-errors=already-used" in
            last_log_line(), last_log_line())
payload2, _ = node("solve", stdin=challenge()[1].decode())
# Five posts of one payload at once: one is sent. As a CGI, five processes
# of one copy of the program, started together (copying it for each while
# another starts would leave it busy for exec).
peer = Peer(HAPPY)
body = (QUERY + "&altcha=" + urllib.parse.quote(payload2)).encode()
env = {"REQUEST_METHOD": "POST", "REMOTE_ADDR": "127.0.0.1", "CONTENT_LENGTH": str(len(body)),
       "VESTRANO_CONFIG": ALTCHA, "HTTP_ORIGIN": "https://www.example.com"}
if harness.VIA_FASTCGI:
    outs = []
    threads = [threading.Thread(target=lambda: outs.append(run(exe, env, body)[0]))
               for _ in range(5)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
else:
    site = tempfile.mkdtemp(dir=scratch)
    program = harness.make_site(site, exe, harness.TEMPLATES, "vestrano.cgi")
    procs = [subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              env=env, cwd=scratch) for _ in range(5)]
    outs = [p.communicate(body, timeout=60)[0] for p in procs]
peer.finish()
checks.equal("one payload posted five times at once: one taken",
             sorted(o == NOT_SOLVED for o in outs), [False, True, True, True, True])

# Challenges altcha-lib makes with the same key: deterministic PBKDF2 and
# plain SHA-256.
for name, args in (("altcha-lib's PBKDF2/SHA-256", ("PBKDF2/SHA-256", "1000")),
                   ("altcha-lib's SHA-256", ("SHA-256", "1"))):
    theirs, _ = node("create", KEY, *args)
    solved, _ = node("solve", stdin=theirs)
    received, out = post(solved, HAPPY)
    checks.equal(name + ": taken", out, SENT_PAGE)

# Refused: the widget's test mode, another key, an expired challenge, one
# without an expiry, a forged counter or cost, no payload, not base64.
test_mode = base64.b64encode(b'{"challenge":null,"solution":null,"test":true}').decode()
foreign, _ = node("solve", stdin=node("create", "someone else's key", "SHA-256", "1")[0])
expired, _ = node("solve", stdin=node("create", KEY, "SHA-256", "1", "-5")[0])
forever, _ = node("solve", stdin=node("create", KEY, "SHA-256", "1", "none")[0])
fresh = json.loads(base64.b64decode(node("solve", stdin=challenge()[1].decode())[0]))
wrong_counter = dict(fresh, solution=dict(fresh["solution"], counter=fresh["solution"]["counter"]
                                          + 1))
cheaper = json.loads(json.dumps(fresh))
cheaper["challenge"]["parameters"]["cost"] = 1


def encoded(value):
    return base64.b64encode(json.dumps(value).encode()).decode()


# Hostile payloads: refused and logged, never a crash, never parsed past
# their bounds (4 KiB of base64, 16 levels of JSON, a day ahead).
huge_expiry, _ = node("solve", stdin=node("create", KEY, "SHA-256", "1", "1e300")[0])

def deep_parameters(depth):
    """A payload whose challenge's parameters nest depth deep, unexpired, so
    that a check reaches their signature."""
    return base64.b64encode(b'{"challenge":{"parameters":{"expiresAt":%d,"x":%s%s},'
                            b'"signature":"00"},"solution":{"counter":1,"derivedKey":"00"}}'
                            % (time.time() + 300, b"[" * depth, b"]" * depth)).decode()


hostile = (("nested 100,000 deep", deep_parameters(100000), "too-long"),
           ("1.8 million empty objects", base64.b64encode(b"[" + b"{}," * 1800000 + b"{}]")
            .decode(), "too-long"),
           ("nested 1,400 deep within 4 KiB", deep_parameters(1400), "bad-json"),
           ("a signed expiresAt of 1e300", huge_expiry, "bad-expiry"))
for name, bad, why in hostile + (("the widget's test payload", test_mode, "no-challenge"),
                       ("another key's challenge", foreign, "bad-signature"),
                       ("an expired challenge", expired, "expired"),
                       ("a challenge that never expires", forever, "no-expiry"),
                       ("a forged counter", encoded(wrong_counter), "bad-solution"),
                       ("a cheaper cost", encoded(cheaper), "bad-signature"),
                       ("no payload", None, "missing-input-response"),
                       ("not base64", "!!!", "not-base64")):
    received, out = post(bad)
    checks.equal(name + ": not solved", out, NOT_SOLVED)
    checks.true(name + ": not mailed", not received)
    checks.true(name + ": the log says " + why, "captcha-errors=%s " % why in last_log_line(),
                last_log_line())

checks.equal("a huge expiresAt leaves no table behind",
             [n for n in os.listdir(STATE) if n.startswith("used.-")], [])

# A state directory that cannot be used: the check cannot be made, nothing sent.
blocked = os.path.join(scratch, "a-file")
open(blocked, "w").close()
BROKEN = settings("broken", "captcha = altcha\ncaptcha_secret = %s\nstate = %s\n" % (KEY, blocked))
solved, _ = node("solve", stdin=challenge(BROKEN)[1].decode())
received, out = post(solved, config=BROKEN)
checks.equal("state not usable: not checked", out,
             HEADER + page("Captcha not checked!<br>\n") + template(ERROR, LISTING) + CLOSING)
checks.true("state not usable: not mailed", not received)

checks.finish()
