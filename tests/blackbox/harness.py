"""Starts the built program as a web server would: a fresh directory holding
the executable and the templates of the case, argument 0 its full path, the
working directory elsewhere, only the case's CGI variables, the body on
standard input.

With VESTRANO_VIA=fastcgi in the environment every request goes instead to
the same program as a FastCGI responder, one worker per directory of
templates, kept running from one request to the next: each table is run
again through it, and nothing of one request may show in the next."""

import atexit
import errno
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import fastcgi_client

HEADER = b"Content-type: text/html\r\nPragma: no-cache\r\n\r\n\r\n"
BANNER = b"<b>Vestrano Version 1.0 build 220798</b><br>\r\n"
CLOSING = b"<!-- Vestrano 1.0 build 220798 -->"
NINE = b"         \r\n"

# Small templates that show exactly where the listing goes.
SENT = b"SENT\n$DATASENT$\nend\n"
ERROR = b"ERR\n$DATASENT$\nend\n"
TEMPLATES = {"sent.html": SENT, "error.html": ERROR}
# A form and its listing in the small templates, as the answer tables post it.
QUERY = ("SERVER=localhost&FROM=ann%40example.com&TO=bob%40example.org&SUBJECT=Hello"
         "&name=Ann&message=Hi+there")
LISTING = b"<b>name:</b> Ann<br>\n<b>message:</b> Hi there<br>\n"
# In a case's templates: a directory stands where the file should be.
DIRECTORY = object()


def page(text):
    """What the page writer makes of a text: every LF goes out as CR LF."""
    if isinstance(text, str):
        text = text.encode("latin-1")
    return text.replace(b"\n", b"\r\n")


def template(raw, listing=b""):
    """The page text of one of the small templates with its listing."""
    body = raw.replace(b"\r", b"").replace(b"$DATASENT$\n", b"\0")
    return NINE + page(body).replace(b"\0", page(listing))


def answer_page(template_bytes, form):
    """The page a web server hands on for a form (name, value pairs) answered
    with the template: the header's last line end, the nine blanks, the
    template with its listing of the free fields, the closing comment."""
    free = [(k, v) for k, v in form if k not in ("SERVER", "FROM", "TO", "SUBJECT")]
    esc = lambda s: s.replace("<", "&lt;").replace(">", "&gt;")  # noqa: E731
    listing = "".join("<b>%s:</b> %s<br>\n" % (esc(k), esc(v)) for k, v in free)
    text = template_bytes.replace(b"\r", b"").decode()
    page_text = text.replace("$DATASENT$\n", listing).replace("\n", "\r\n").encode()
    return b"\r\n" + NINE + page_text + CLOSING


VIA_FASTCGI = os.environ.get("VESTRANO_VIA") == "fastcgi"
# What a responder takes from its own environment, not from the request's.
PROCESS_VARIABLES = ("TZ",)
_responders = {}


def _stop_responders():
    for proc, _, site in _responders.values():
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            raise AssertionError("a responder did not end on SIGTERM")
        shutil.rmtree(site, ignore_errors=True)


atexit.register(_stop_responders)


def _without_busy_text(start):
    """Starts the program, again when the exec met ETXTBSY: with tests that
    post from several threads, another thread's fork may still hold this
    copy of the program open for writing for a moment."""
    for _ in range(50):
        try:
            return start()
        except OSError as e:
            if e.errno != errno.ETXTBSY:
                raise
            time.sleep(0.01)
    return start()


def make_site(site, exe, templates, name):
    program = os.path.join(site, name)
    home = os.path.dirname(program)
    os.makedirs(home, exist_ok=True)
    shutil.copy(exe, program)
    for file_name, contents in (templates or {}).items():
        path = os.path.join(home, file_name)
        if contents is DIRECTORY:
            os.mkdir(path)
            continue
        with open(path, "wb") as f:
            f.write(contents)
    return program


def start_responder(program, socket_path, env=None, workers=1, extra=()):
    """The program as a FastCGI responder on a Unix socket, ready to accept;
    of the test's own environment it has only the sanitizers' options."""
    env = dict(env or {})
    env.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
    proc = subprocess.Popen([program, "--fastcgi", "unix:" + socket_path, "--workers",
                             str(workers)] + list(extra), executable=program,
                            env=env, cwd=tempfile.gettempdir())
    for _ in range(500):
        if os.path.exists(socket_path):
            return proc
        time.sleep(0.01)
    proc.kill()
    raise AssertionError("the responder did not listen")


def responder_for(exe, templates, name, env):
    """The address of the running responder for these templates (started at
    the first request that needs it)."""
    process_env = {k: env[k] for k in PROCESS_VARIABLES if k in env}
    key = (exe, name, tuple(sorted((k, "dir" if v is DIRECTORY else v)
                                   for k, v in (templates or {}).items())),
           tuple(sorted(process_env.items())))
    if key not in _responders:
        site = tempfile.mkdtemp()
        program = make_site(site, exe, templates, name)
        address = os.path.join(site, "fcgi.sock")
        _responders[key] = (start_responder(program, address, process_env), address, site)
    return _responders[key][1]


def run_fastcgi(exe, env, body, templates, name, timeout, hang_up_after, terminate_after,
                errors):
    address = responder_for(exe, templates, name, env)
    if hang_up_after is not None or terminate_after is not None:
        # A web server that gives up drops the connection: what came before.
        got = fastcgi_client.abandon(address, env, body, after=terminate_after or 0.2,
                                     first=hang_up_after or 0)
        return got, 0
    out, err, status = fastcgi_client.ask(address, env, body, timeout)
    if errors is not None:
        errors.append(err)
    elif err:
        raise AssertionError("wrote to FCGI_STDERR: %r" % err[:200])
    return out, status


def run(exe, env, body=b"", templates=TEMPLATES, name="vestrano.cgi", timeout=30,
        hang_up_after=None, terminate_after=None, errors=None):
    """Runs one request; returns (stdout bytes, exit status). With
    terminate_after, a web server that gives up sends SIGTERM after that many
    seconds and reads on. Standard error must stay empty, unless errors is a
    list that takes what was written to it."""
    if VIA_FASTCGI:
        return run_fastcgi(exe, env, body, templates, name, timeout, hang_up_after,
                           terminate_after, errors)
    with tempfile.TemporaryDirectory() as site, tempfile.TemporaryDirectory() as elsewhere:
        program = make_site(site, exe, templates, name)
        if hang_up_after is not None:
            # A visitor who goes away once the first bytes (or none) have come.
            proc = subprocess.Popen([program], executable=program, stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                    cwd=elsewhere)
            first = proc.stdout.read(hang_up_after) if hang_up_after else b""
            proc.stdout.close()
            proc.stdin.write(body)
            proc.stdin.close()
            status = proc.wait(timeout)
            errors = proc.stderr.read()
            if errors:
                raise AssertionError("wrote to standard error: %r" % errors[:200])
            return first, status
        if terminate_after is not None:
            proc = subprocess.Popen([program], executable=program, stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                    cwd=elsewhere)
            timer = threading.Timer(terminate_after, proc.send_signal, (signal.SIGTERM,))
            timer.start()
            out, errors = proc.communicate(body, timeout)
            timer.cancel()
            if errors:
                raise AssertionError("wrote to standard error: %r" % errors[:200])
            return out, proc.returncode
        proc = _without_busy_text(lambda: subprocess.run(
            [program], executable=program, input=body, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=env, cwd=elsewhere, timeout=timeout))
        if errors is not None:
            errors.append(proc.stderr)
        elif proc.stderr:
            raise AssertionError("wrote to standard error: %r" % proc.stderr[:200])
        return proc.stdout, proc.returncode


def encode(fields):
    """Name and value pairs (text or bytes) as a form sends them, every byte
    but ASCII letters and digits percent-encoded."""
    def part(value):
        if isinstance(value, str):
            value = value.encode()
        return "".join(chr(b) if chr(b).isascii() and chr(b).isalnum() else "%%%02X" % b
                       for b in value)
    return "&".join(part(k) + "=" + part(v) for k, v in fields).encode()


class Checks:
    """Collects failures so that one run reports every failing case."""

    def __init__(self):
        self.failed = []
        self.passed = 0

    def equal(self, name, got, expected):
        if got == expected:
            self.passed += 1
            return
        self.failed.append(name)
        if isinstance(got, (str, bytes)) and type(got) is type(expected) and \
                max(len(got), len(expected)) > 600:
            # Long texts: only where they part, with a little context.
            at = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b),
                      min(len(got), len(expected)))
            start = max(0, at - 80)
            print("FAIL %s: lengths %d and %d, first difference at %d\n  expected ...%r\n"
                  "  got      ...%r" % (name, len(expected), len(got), at,
                                        expected[start:at + 80], got[start:at + 80]))
            return
        print("FAIL %s\n  expected %r\n  got      %r" % (name, expected, got))

    def true(self, name, condition, detail=""):
        if condition:
            self.passed += 1
        else:
            self.failed.append(name)
            print("FAIL %s %s" % (name, detail))

    def finish(self):
        print("%d passed, %d failed" % (self.passed, len(self.failed)))
        sys.exit(1 if self.failed else 0)
