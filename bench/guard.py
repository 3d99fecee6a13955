"""What the robot checks cost a request: the wall time of a form with a
CAPTCHA vendor's check (a local HTTPS verify service that answers at once)
against the same form without, as a CGI run and through a warm FastCGI
worker; and the same for the rate limit and an ALTCHA check. Each form is
mailed to postfix's smtp-sink. Run inside a private network namespace (lo
up), as bench/run.sh runs bench.py:
  python3 bench/guard.py VESTRANO [ALTCHA_PACKAGES_DIR] [COUNT]"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "blackbox"))
import fastcgi_client  # noqa: E402
import verify_service  # noqa: E402
from harness import start_responder  # noqa: E402

program = os.path.abspath(sys.argv[1])
packages = sys.argv[2] if len(sys.argv) > 2 else ""
count = int(sys.argv[3]) if len(sys.argv) > 3 else 200
work = tempfile.mkdtemp(prefix="vestrano-guard-bench-")
FORM = ("SERVER=127.0.0.1&FROM=ann%40example.com&TO=bob%40example.org&SUBJECT=Bench"
        "&name=Ann&message=Hello")


verify_service.make_certificates(work)
service = verify_service.start(os.path.join(work, "service.pem"),
                               os.path.join(work, "service.key"))
state = os.path.join(work, "state")
os.mkdir(state)


def settings(name, text):
    path = os.path.join(work, name + ".conf")
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o600)
    return path


CASES = [
    ("no check", settings("plain", ""), ""),
    ("Turnstile via a local verify service",
     settings("vendor", "captcha = turnstile\ncaptcha_secret = %s\ncaptcha_url = "
              "https://127.0.0.1:8443/siteverify\ncaptcha_ca = %s/ca.pem\n"
              % (verify_service.TURNSTILE_PASS, work)),
     "&cf-turnstile-response=" + verify_service.TURNSTILE_TOKEN),
    ("rate limit", settings("rate", "state = %s\nrate_limit = 100/1h\n" % state), ""),
]
ALTCHA = settings("altcha", "captcha = altcha\ncaptcha_secret = bench\nstate = %s\n" % state)
site = os.path.join(work, "site")
os.mkdir(site)
shutil.copy(program, os.path.join(site, "vestrano.cgi"))
for page in ("sent.html", "error.html"):
    shutil.copy(os.path.join(HERE, "..", "templates", page), site)
exe = os.path.join(site, "vestrano.cgi")


def environment(config, body, i):
    # Each form from an address of its own, as many visitors send them.
    return {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": str(len(body)),
            "REMOTE_ADDR": "10.%d.%d.%d" % (i >> 16, (i >> 8) & 255, i & 255),
            "CONTENT_TYPE": "application/x-www-form-urlencoded", "VESTRANO_CONFIG": config}


def solutions(n):
    """n solved ALTCHA payloads, each for one form (a solution is used once)."""
    env = {"REQUEST_METHOD": "GET", "PATH_INFO": "/altcha", "VESTRANO_CONFIG": ALTCHA}
    out = []
    for _ in range(n):
        challenge = subprocess.run([exe], env=env, capture_output=True).stdout.split(
            b"\r\n\r\n", 1)[1]
        out.append(subprocess.run(["node", os.path.join(packages, "solve.mjs"), "solve"],
                                  input=challenge, capture_output=True).stdout.decode())
    return out


_forms = [0]


def seen():
    _forms[0] += 1
    return _forms[0]


def cgi(config, bodies):
    times = []
    for body in bodies:
        start = time.perf_counter()
        out = subprocess.run([exe], input=body, env=environment(config, body, seen()),
                             capture_output=True, cwd=site).stdout
        times.append(time.perf_counter() - start)
        assert b"has been sent" in out, out[:300]
    return times


def fastcgi(address, config, bodies):
    times = []
    for body in bodies:
        start = time.perf_counter()
        out, _, _ = fastcgi_client.ask(address, environment(config, body, seen()), body)
        times.append(time.perf_counter() - start)
        assert b"has been sent" in out, out[:300]
    return times


def row(name, times, base=None):
    median = statistics.median(times) * 1000
    more = "" if base is None else "  (+%.2f ms)" % (median - base)
    print("  %-40s median %.2f ms%s" % (name, median, more))
    return median


sink = subprocess.Popen(["smtp-sink", "-u", "nobody", "127.0.0.1:25", "1024"])
time.sleep(0.5)
responder = start_responder(exe, os.path.join(work, "fcgi.sock"))
try:
    for mode in ("CGI", "FastCGI, a warm worker"):
        print(mode + ", %d forms each:" % count)
        base = None
        for name, config, extra in CASES:
            bodies = [(FORM + extra).encode()] * count
            run = cgi if mode == "CGI" else (
                lambda c, b: fastcgi(os.path.join(work, "fcgi.sock"), c, b))
            run(config, bodies[:5])  # warm: the worker's TLS context, the table made
            median = row(name, run(config, bodies), base)
            base = base if base is not None else median
        if packages:
            n = min(count, 30)
            bodies = [(FORM + "&altcha=" + urllib.parse.quote(s)).encode() for s in solutions(n)]
            run = cgi if mode == "CGI" else (
                lambda c, b: fastcgi(os.path.join(work, "fcgi.sock"), c, b))
            row("ALTCHA, a solved form (%d)" % n, run(ALTCHA, bodies), base)
    print("the verify service was asked %d times" % len(service.asked))
finally:
    responder.terminate()
    responder.wait()
    sink.kill()
