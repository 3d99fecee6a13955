"""The Debian package as a site owner meets it: built with dpkg-buildpackage
from a clean copy of the sources, checked by lintian, installed on this
machine with apt-get, served by Debian's own Apache configuration (only
"a2enmod cgid") in a private network namespace, delivering to a private
Postfix. A form posted while Postfix is stopped waits in the spool and
arrives once Postfix is back and the flush service's command has run as the
unit runs it (systemd itself does not run here: its units are checked with
systemd-analyze verify). The shipped archive line, uncommented, keeps a
form in the state directory, www-data's and 0600. An edit of the settings survives a reinstall;
remove keeps the conffiles, purge leaves nothing of the package, the spool
included. The machine is left as it
was found: the package purged, cgid disabled again if it was, Apache stopped.
Usage: package_test.py SOURCE_DIR"""

import grp
import pwd
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "blackbox"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
import fastcgi_client  # noqa: E402
from harness import CLOSING, Checks, answer_page  # noqa: E402
from servers import Postfix, port_free, wait_for_port, wait_until  # noqa: E402

source = os.path.abspath(sys.argv[1])
checks = Checks()
CONF = "/etc/vestrano/vestrano.conf"
APT = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
CGID = "/etc/apache2/mods-enabled/cgid.load"


def sh(*argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, **kw)


def installed():
    status = sh("dpkg-query", "-W", "-f=${Status}", "vestrano").stdout
    return status.split()[-1] if status else "not-installed"


def build_package(work):
    """dpkg-buildpackage in a copy holding only the tracked sources."""
    tree = os.path.join(work, "vestrano")
    files = sh("git", "-C", source, "ls-files", "-co", "--exclude-standard").stdout.split("\n")
    os.makedirs(tree)
    for name in filter(None, files):
        if os.path.isfile(os.path.join(source, name)):
            os.makedirs(os.path.dirname(os.path.join(tree, name)), exist_ok=True)
            shutil.copy2(os.path.join(source, name), os.path.join(tree, name))
    built = sh("dpkg-buildpackage", "-us", "-uc", "-b", cwd=tree)
    if built.returncode:
        raise RuntimeError("dpkg-buildpackage failed:\n" + built.stdout[-3000:] + built.stderr)
    version = sh("dpkg-parsechangelog", "-S", "Version", cwd=tree).stdout.strip()
    with open(os.path.join(source, "CMakeLists.txt")) as f:
        project = re.search(r"project\(vestrano VERSION ([0-9.]+)", f.read()).group(1)
    checks.equal("package version is the project's", version, project)
    return os.path.join(work, "vestrano_%s_amd64.deb" % version)


def post(form):
    conn = http.client.HTTPConnection("127.0.0.1", 80, timeout=60)
    conn.request("POST", "/cgi-bin/vestrano.cgi", body=urllib.parse.urlencode(form),
                 headers={"Content-Type": "application/x-www-form-urlencoded"})
    answer = conn.getresponse()
    page = answer.read()
    conn.close()
    return answer.status, page


def form(to, server="localhost", subject="From the package"):
    return [("SERVER", server), ("FROM", "ann@example.com"), ("TO", to), ("SUBJECT", subject),
            ("name", "Ann"), ("message", "Hello from Debian's Apache")]


def serve_and_send(postfix):
    """The sample dialogue through Debian's Apache: local mailboxes only."""
    with open("/etc/vestrano/sent.html", "rb") as f:
        sent = f.read()
    with open("/etc/vestrano/error.html", "rb") as f:
        error = f.read()
    started = sh("apache2ctl", "start")
    if started.returncode:
        raise RuntimeError("apache2ctl start: " + started.stdout + started.stderr)
    wait_for_port(80, "Debian's Apache")
    good = form("webmaster@localhost")
    status, page = post(good)
    checks.equal("sent through Debian's Apache: page", (status, page), (200, answer_page(sent, good)))
    stored = postfix.wait_messages(1)
    checks.true("stored in the local mailbox", len(stored) == 1 and
                b"Subject: From the package" in stored[0], stored[:1])
    _, page = post(form("webmaster@localhost", server="127.0.0.1"))
    checks.equal("another server refused", page, b"\r\nServer not allowed!<br>" + CLOSING)
    outside = form("eve@example.com")
    _, page = post(outside)
    checks.equal("an outside recipient refused", page,
                 b"\r\nRecipient not allowed!<br>\r\n" + answer_page(error, outside)[2:])
    time.sleep(0.5)
    checks.equal("nothing else stored", len(postfix.messages()), 1)


SERVICE = "/lib/systemd/system/vestrano-flush.service"
TIMER = "/lib/systemd/system/vestrano-flush.timer"
SPOOL = "/var/spool/vestrano"
STATE = "/var/lib/vestrano"


def unit_value(path, key):
    with open(path) as f:
        found = re.search(r"^%s=(.*)$" % key, f.read(), re.M)
    return found.group(1).strip() if found else None


def check_units():
    for unit in (SERVICE, TIMER):
        checks.true(unit + " installed", os.path.exists(unit))
    checks.true("the timer enabled", os.path.exists(
        "/etc/systemd/system/timers.target.wants/vestrano-flush.timer"))
    verify = sh("systemd-analyze", "verify", SERVICE, TIMER)
    checks.equal("systemd-analyze verify", (verify.returncode, verify.stderr.strip()), (0, ""))
    checks.equal("the timer: every 5 minutes", unit_value(TIMER, "OnUnitActiveSec"), "5min")
    score = exposure(SERVICE)
    checks.true("the flush service's exposure is OK (2.0 at most)", score is not None and score <= 2.0,
                score)
    st = os.stat(SPOOL)
    www = grp.getgrnam("www-data").gr_gid
    checks.equal(SPOOL + ": owner, group, mode", (st.st_gid, st.st_mode & 0o7777), (www, 0o700))
    st = os.stat(STATE)
    checks.equal(STATE + ": owner, group, mode", (st.st_uid, st.st_gid, st.st_mode & 0o7777),
                 (pwd.getpwnam("www-data").pw_uid, www, 0o700))
    with open(CONF) as f:
        text = f.read()
    checks.true("the shipped settings spool and log",
                re.search(r"^spool = /var/spool/vestrano$", text, re.M) and
                re.search(r"^log = syslog$", text, re.M), text)


def in_the_units_view(unit):
    """The start of a command that runs the rest as the unit's user under the
    file system its unit gives it: the root read-only, only its
    ReadWritePaths writable, a /tmp of its own."""
    writable = " ".join(unit_value(unit, "ReadWritePaths").split())
    return ["unshare", "-m", "sh", "-c",
            "mount --make-rprivate / && for p in %s; do mount --bind $p $p; done && "
            "mount -t tmpfs tmpfs /tmp && mount -o remount,bind,ro / && exec \"$@\"" % writable,
            "sh", "setpriv", "--reuid=" + unit_value(unit, "User"),
            "--regid=" + unit_value(unit, "Group"), "--init-groups"]


def run_as_the_unit():
    """The service's ExecStart, as its user, in its working directory and
    its view of the file system."""
    argv = unit_value(SERVICE, "ExecStart").split()
    return subprocess.run(in_the_units_view(SERVICE) + argv,
                          cwd=unit_value(SERVICE, "WorkingDirectory"),
                          capture_output=True, text=True, env={"PATH": "/usr/bin:/bin"})


def exposure(unit):
    """systemd-analyze's overall exposure score of the unit."""
    said = sh("systemd-analyze", "security", "--offline=true", unit)
    found = re.search(r"Overall exposure level for \S+: ([0-9.]+)", said.stdout + said.stderr)
    return float(found.group(1)) if found else None


def check_program():
    """The installed program links Debian's shared libraries (their security
    updates reach it) and has the usual hardening."""
    program = "/usr/lib/cgi-bin/vestrano.cgi"
    libraries = sh("ldd", program).stdout
    checks.true("the program links the system's libssl", "libssl.so.3 =>" in libraries, libraries)
    depends = sh("dpkg-query", "-W", "-f=${Depends}", "vestrano").stdout
    checks.true("the package depends on libssl3", re.search(r"\blibssl3\b", depends), depends)
    report = sh("hardening-check", program).stdout
    for line in ("Position Independent Executable", "Stack protected", "Fortify Source functions",
                 "Read-only relocations", "Immediate binding", "Control flow integrity"):
        checks.true("hardening-check: " + line, re.search(r"%s: yes" % line, report), report)
    # hardening-check finds stack-clash probes only around allocations of a
    # size known at run time, which the program has none of: the probes of a
    # large fixed frame show it instead.
    code = sh("objdump", "-d", "-M", "intel", "--no-show-raw-insn", program).stdout
    checks.true("stack-clash probes", re.search(
        r"sub\s+rsp,0x1000\n\s+[0-9a-f]+:\s+or\s+QWORD PTR \[rsp\],0x0\n"
        r"\s+[0-9a-f]+:\s+cmp\s+rsp,r11", code) is not None)


def spooled_while_postfix_is_down(postfix):
    with open("/etc/vestrano/sent.html", "rb") as f:
        sent = f.read()
    before = len(postfix.messages())
    postfix.stop()
    waiting = form("webmaster@localhost", subject="While Postfix was down")
    status, page = post(waiting)
    checks.equal("Postfix down: the visitor is told sent", (status, page),
                 (200, answer_page(sent, waiting)))
    checks.equal("Postfix down: one message waits", len(os.listdir(os.path.join(SPOOL, "new"))), 1)
    postfix.start()
    flushed = run_as_the_unit()
    checks.equal("the unit's command: exit status and summary",
                 (flushed.returncode, flushed.stdout, flushed.stderr),
                 (0, "vestrano --flush: 1 sent, 0 kept for later, 0 moved to failed/\n", ""))
    stored = postfix.wait_messages(before + 1)
    checks.equal("after Postfix is back: arrived once",
                 sum(b"Subject: While Postfix was down" in m for m in stored), 1)
    checks.equal("the spool is empty again", os.listdir(os.path.join(SPOOL, "new")), [])


def archived_with_the_shipped_line(postfix):
    """The shipped settings file's archive line taken as it stands: a form
    kept in the state directory, www-data's and 0600, read back from the
    shell as www-data, the flush service's command purging it untouched."""
    with open(CONF) as f:
        shipped = f.read()
    line = "# archive = /var/lib/vestrano/submissions.sqlite\n"
    checks.true("the shipped file shows the archive, commented", line in shipped)
    with open(CONF, "w") as f:
        f.write(shipped.replace(line, line[2:]))
    try:
        before = len(postfix.messages())
        status, _ = post(form("webmaster@localhost", subject="Kept by the package"))
        checks.true("archived: the form sent", status == 200 and
                    wait_until(lambda: len(postfix.messages()) == before + 1, 20))
        archive = os.path.join(STATE, "submissions.sqlite")
        st = os.stat(archive)
        checks.equal("archived: www-data's, 0600", (st.st_uid, st.st_mode & 0o777),
                     (pwd.getpwnam("www-data").pw_uid, 0o600))
        listed = subprocess.run(in_the_units_view(SERVICE) + [
            "/usr/lib/cgi-bin/vestrano.cgi", "--archive", "list"], capture_output=True,
            text=True, env={"PATH": "/usr/bin:/bin"})
        checks.true("archived: listed from the shell as www-data",
                    listed.returncode == 0 and "\tKept by the package\tmail=sent" in listed.stdout,
                    (listed.stdout, listed.stderr))
        flushed = run_as_the_unit()
        checks.equal("archived: the flush unit's command", (flushed.returncode, flushed.stderr),
                     (0, ""))
        depends = sh("dpkg-query", "-W", "-f=${Depends}", "vestrano").stdout
        checks.true("the package depends on libsqlite3-0", "libsqlite3-0" in depends, depends)
    finally:
        with open(CONF, "w") as f:
            f.write(shipped)


FCGI_SOCKET = "/lib/systemd/system/vestrano-fcgi.socket"
FCGI_SERVICE = "/lib/systemd/system/vestrano-fcgi.service"


def check_fastcgi_units():
    for unit in (FCGI_SOCKET, FCGI_SERVICE):
        checks.true(unit + " installed", os.path.exists(unit))
    checks.true("the FastCGI socket is off until the owner enables it", not os.path.exists(
        "/etc/systemd/system/sockets.target.wants/vestrano-fcgi.socket"))
    verify = sh("systemd-analyze", "verify", FCGI_SOCKET, FCGI_SERVICE)
    checks.equal("systemd-analyze verify, FastCGI units",
                 (verify.returncode, verify.stderr.strip()), (0, ""))
    score = exposure(FCGI_SERVICE)
    checks.true("the FastCGI service's exposure is OK (2.0 at most)",
                score is not None and score <= 2.0, score)


def fastcgi_as_the_units_start_it(postfix):
    """The socket as vestrano-fcgi.socket makes it, the service's ExecStart as
    its user with the socket on standard input, at the first request."""
    path = unit_value(FCGI_SOCKET, "ListenStream")
    os.makedirs(os.path.dirname(path), mode=int(unit_value(FCGI_SOCKET, "DirectoryMode"), 8),
                exist_ok=True)
    listening = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listening.bind(path)
    shutil.chown(path, unit_value(FCGI_SOCKET, "SocketUser"), unit_value(FCGI_SOCKET, "SocketGroup"))
    os.chmod(path, int(unit_value(FCGI_SOCKET, "SocketMode"), 8))
    listening.listen(16)
    # A rate limit, so that the state directory is written in the unit's view.
    with open(CONF) as f:
        shipped = f.read()
    with open(CONF, "a") as f:
        f.write("rate_limit = 100/1h\n")
    before = len(postfix.messages())
    sending = form("webmaster@localhost", subject="Through the FastCGI unit")
    body = urllib.parse.urlencode(sending).encode()
    client = fastcgi_client.connect(path)
    client.sendall(fastcgi_client.request_bytes(
        {"REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/x-www-form-urlencoded",
         "CONTENT_LENGTH": str(len(body)), "REMOTE_ADDR": "127.0.0.1"}, body))
    # systemd names the process it passes sockets to: LISTEN_PID, LISTEN_FDS.
    # Under the file system its unit gives it.
    responder = subprocess.Popen(
        ["sh", "-c", 'LISTEN_PID=$$ LISTEN_FDS=1 exec "$@"', "sh"] +
        in_the_units_view(FCGI_SERVICE) +
        unit_value(FCGI_SERVICE, "ExecStart").split(), stdin=listening.fileno(),
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env={"PATH": "/usr/bin:/bin"})
    listening.close()
    try:
        out, err, _ = fastcgi_client.response(client, timeout=30)
        with open("/etc/vestrano/sent.html", "rb") as f:
            checks.equal("the FastCGI unit: the page", (out.split(b"\r\n\r\n", 1)[1:], err),
                         ([answer_page(f.read(), sending)], b""))
        stored = postfix.wait_messages(before + 1)
        checks.equal("the FastCGI unit: arrived once",
                     sum(b"Subject: Through the FastCGI unit" in m for m in stored), 1)
        tables = [n for n in os.listdir(STATE) if n.startswith("rate-100-3600.")]
        checks.true("the FastCGI unit: the rate limit counted in " + STATE,
                    len(tables) == 1 and os.stat(os.path.join(STATE, tables[0])).st_uid ==
                    pwd.getpwnam("www-data").pw_uid, os.listdir(STATE))
    finally:
        with open(CONF, "w") as f:
            f.write(shipped)
        client.close()
        responder.send_signal(signal.SIGTERM)
        output = responder.communicate(timeout=10)[0]
        checks.equal("the FastCGI unit: ends on SIGTERM, saying nothing",
                     (responder.returncode, output), (0, b""))
        shutil.rmtree(os.path.dirname(path), ignore_errors=True)


def check_installed_files():
    www = grp.getgrnam("www-data").gr_gid
    for path, mode in [(CONF, 0o640), ("/etc/vestrano/sent.html", 0o644),
                       ("/etc/vestrano/error.html", 0o644)]:
        st = os.stat(path)
        checks.equal(path + ": owner, group, mode", (st.st_uid, st.st_gid, st.st_mode & 0o7777),
                     (0, www, mode))
    conffiles = sh("dpkg-query", "-W", "-f=${Conffiles}", "vestrano").stdout
    for path in (CONF, "/etc/vestrano/sent.html", "/etc/vestrano/error.html"):
        checks.true(path + " is a conffile", path in conffiles, conffiles)
    checks.true("the manual page", os.path.exists("/usr/share/man/man8/vestrano.cgi.8.gz"))
    checks.true("the copyright file", os.path.exists("/usr/share/doc/vestrano/copyright"))
    # What the shipped settings file points to is there as installed (dh_compress
    # gzips the larger documents), and its log command works without rsyslog.
    with open(CONF) as f:
        text = f.read()
    named = re.findall(r"/usr/share/doc/vestrano/[\w.-]*\w", text)
    checks.true("the settings file names the documents", len(named) >= 2, named)
    checks.equal("the documents the settings file names are installed",
                 [path for path in named if not os.path.exists(path)], [])
    checks.true("the settings file's log command is the journal's",
                "journalctl -t vestrano" in text, text[:1500])
    check = sh("setpriv", "--reuid=www-data", "--regid=www-data", "--init-groups",
               "/usr/lib/cgi-bin/vestrano.cgi", "--check")
    checks.equal("--check as the web server's user", (check.returncode, check.stdout.split("\n")[0]),
                 (0, "settings file: " + CONF))


def main():
    if installed() != "not-installed":
        print("vestrano is already installed here: not touching this machine's copy")
        sys.exit(1)
    work = tempfile.mkdtemp(prefix="vestrano-package-")
    os.chmod(work, 0o755)
    cgid_was_on = os.path.exists(CGID)
    postfix = Postfix(os.path.join(work, "postfix"))
    try:
        deb = build_package(work)
        lint = sh("lintian", "--fail-on", "error,warning", deb)
        checks.equal("lintian: no error and no unexplained warning",
                     (lint.returncode, [line for line in lint.stdout.splitlines()
                                        if line.startswith(("E:", "W:"))]), (0, []))
        print("lintian said:\n" + lint.stdout)
        got = sh("apt-get", "install", "-y", "-q", deb, env=APT)
        if got.returncode:
            raise RuntimeError("apt-get install: " + got.stdout[-2000:] + got.stderr)
        check_installed_files()
        check_program()
        check_units()
        check_fastcgi_units()
        sh("a2enmod", "-q", "cgid")
        postfix.start()
        serve_and_send(postfix)
        spooled_while_postfix_is_down(postfix)
        archived_with_the_shipped_line(postfix)
        fastcgi_as_the_units_start_it(postfix)

        # The site's edit survives a reinstall of the same package.
        with open(CONF) as f:
            text = f.read()
        with open(CONF, "w") as f:
            f.write(text.replace("recipients = @localhost", "recipients = @localhost; @example.org"))
        sh("apt-get", "install", "--reinstall", "-y", "-q", deb, env=APT)
        with open(CONF) as f:
            checks.true("the edit is kept", "@localhost; @example.org" in f.read())
        before = len(postfix.messages())
        status, _ = post(form("sales@example.org", subject="After the edit"))
        checks.true("the edit is in force",
                    wait_until(lambda: len(postfix.messages()) == before + 1, 20), status)

        sh("apt-get", "remove", "-y", "-q", "vestrano", env=APT)
        checks.equal("remove: the program is gone, the settings stay",
                     (os.path.exists("/usr/lib/cgi-bin/vestrano.cgi"), os.path.exists(CONF)),
                     (False, True))
        sh("apt-get", "purge", "-y", "-q", "vestrano", env=APT)
        checks.equal("purge: nothing of the package is left",
                     (installed(), os.path.exists("/etc/vestrano"),
                      os.path.exists("/usr/share/doc/vestrano"), os.path.exists(SPOOL),
                      os.path.exists(STATE), os.path.exists(TIMER), os.path.exists(FCGI_SOCKET)),
                     ("not-installed", False, False, False, False, False, False))
    except Exception:
        traceback.print_exc()
        checks.failed.append("setup")
    finally:
        if os.path.exists("/var/run/apache2/apache2.pid"):
            sh("apache2ctl", "stop")
            wait_until(lambda: port_free(80), 10)
        postfix.stop()
        if installed() != "not-installed":
            sh("apt-get", "purge", "-y", "-q", "vestrano", env=APT)
        if not cgid_was_on:
            sh("a2dismod", "-q", "cgid")
        shutil.rmtree(work, ignore_errors=True)
    checks.finish()


main()
