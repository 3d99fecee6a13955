"""The Debian package as a site owner meets it: built with dpkg-buildpackage
from a clean copy of the sources, checked by lintian, installed on this
machine with apt-get, served by Debian's own Apache configuration (only
"a2enmod cgid") in a private network namespace, delivering to a private
Postfix. An edit of the settings survives a reinstall; remove keeps the
conffiles, purge leaves nothing of the package. The machine is left as it
was found: the package purged, cgid disabled again if it was, Apache stopped.
Usage: package_test.py SOURCE_DIR"""

import grp
import http.client
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "blackbox"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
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
        sh("a2enmod", "-q", "cgid")
        postfix.start()
        serve_and_send(postfix)

        # The site's edit survives a reinstall of the same package.
        with open(CONF) as f:
            text = f.read()
        with open(CONF, "w") as f:
            f.write(text.replace("recipients = @localhost", "recipients = @localhost; @example.org"))
        sh("apt-get", "install", "--reinstall", "-y", "-q", deb, env=APT)
        with open(CONF) as f:
            checks.true("the edit is kept", "@localhost; @example.org" in f.read())
        status, _ = post(form("sales@example.org", subject="After the edit"))
        checks.true("the edit is in force", wait_until(lambda: len(postfix.messages()) == 2, 20),
                    status)

        sh("apt-get", "remove", "-y", "-q", "vestrano", env=APT)
        checks.equal("remove: the program is gone, the settings stay",
                     (os.path.exists("/usr/lib/cgi-bin/vestrano.cgi"), os.path.exists(CONF)),
                     (False, True))
        sh("apt-get", "purge", "-y", "-q", "vestrano", env=APT)
        checks.equal("purge: nothing of the package is left",
                     (installed(), os.path.exists("/etc/vestrano"),
                      os.path.exists("/usr/share/doc/vestrano")), ("not-installed", False, False))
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
