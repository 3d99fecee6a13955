"""deliver = after-answer through real web servers: lighttpd and Apache
(mod_cgid) running the installed program as a CGI, nginx handing it to
fcgiwrap, and nginx handing it to the program's own FastCGI responder; a
real Postfix that takes two seconds to accept each recipient. Each visitor's
page must come before the delivery finishes, say "sent", and the message
must be stored once, the spool empty again. Then through lighttpd: Postfix
refusing the sender (the message in failed/), and Postfix down (the message
waits in new/ until --flush, once Postfix is back, delivers it).
Usage: after_answer_test.py BUILD_DIR"""

import http.client
import os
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
from harness import Checks  # noqa: E402
from servers import Postfix, Site, maildir_messages, settings_file, wait_until  # noqa: E402

build = os.path.abspath(sys.argv[1])
checks = Checks()
PORT = 8089
SENT = b"message has been sent"


def post(subject, sender="ann@example.org"):
    form = [("SERVER", "127.0.0.1"), ("FROM", sender), ("TO", "bob@example.com"),
            ("SUBJECT", subject), ("name", "Ann")]
    started = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
    conn.request("POST", "/cgi-bin/vestrano.cgi", body=urllib.parse.urlencode(form),
                 headers={"Content-Type": "application/x-www-form-urlencoded"})
    page = conn.getresponse().read()
    conn.close()
    return page, time.monotonic() - started


def case(name, postfix, spool, start):
    site = start()
    try:
        page, took = post(name)
        arrived = time.monotonic()
        checks.true(name + ": the page says sent", SENT in page, page[-300:])
        checks.true(name + ": the page came before the delivery", took < 1.5, took)
        stored = wait_until(lambda: [m for m in maildir_messages(postfix.maildir)
                                     if ("Subject: " + name).encode() in m], 30) or []
        checks.equal(name + ": stored once", len(stored), 1)
        checks.true(name + ": the delivery went on after the page",
                    time.monotonic() - arrived > 1.0, time.monotonic() - arrived)
        checks.true(name + ": the spool empty again",
                    wait_until(lambda: not os.listdir(os.path.join(spool, "new")), 10),
                    os.listdir(os.path.join(spool, "new")))
    finally:
        site.stop()


def refused_and_down(site, postfix, spool, conf):
    # No FROM: the envelope's "<---->", which Postfix refuses.
    page, _ = post("refused", sender="")
    checks.true("refused: the visitor was told sent", SENT in page, page[-300:])
    checks.true("refused: kept in failed/",
                wait_until(lambda: len(os.listdir(os.path.join(spool, "failed"))) == 1, 20),
                os.listdir(os.path.join(spool, "failed")))
    postfix.stop()
    page, _ = post("while down")
    checks.true("down: the visitor was told sent", SENT in page, page[-300:])
    time.sleep(2)
    checks.equal("down: waits in new/", len(os.listdir(os.path.join(spool, "new"))), 1)
    postfix.start()
    flushed = subprocess.run(["setpriv", "--reuid=www-data", "--regid=www-data", "--init-groups",
                              os.path.join(site.cgi_bin, "vestrano.cgi"), "--flush", conf],
                             capture_output=True, text=True, env={"PATH": "/usr/bin:/bin"})
    checks.equal("down: --flush delivers it", (flushed.returncode, os.listdir(
        os.path.join(spool, "new"))), (0, []))
    stored = wait_until(lambda: [m for m in maildir_messages(postfix.maildir)
                                 if b"Subject: while down" in m], 30) or []
    checks.equal("down: stored once", len(stored), 1)


def main():
    root = tempfile.mkdtemp(prefix="vestrano-after-")
    os.chmod(root, 0o755)
    # Two seconds at RCPT: a delivery that the visitor must not wait for.
    postfix = Postfix(os.path.join(root, "postfix"), settings=(
        "smtpd_delay_reject = no\n"
        "smtpd_recipient_restrictions = sleep 2, permit_mynetworks, reject\n"))
    spool = os.path.join(root, "spool")
    os.mkdir(spool, 0o700)
    shutil.chown(spool, "www-data", "www-data")
    conf = settings_file(root, "after",
                         "deliver = after-answer\nspool = %s\ntimeout = 20\n" % spool)
    setting = "fastcgi_param VESTRANO_CONFIG %s;" % conf
    try:
        postfix.start()

        def lighttpd():
            site = Site(os.path.join(root, "lighttpd"), build)
            site.lighttpd(PORT, 'server.modules += ( "mod_setenv" )\n'
                          'setenv.add-environment = ( "VESTRANO_CONFIG" => "%s" )\n' % conf)
            return site

        def apache():
            site = Site(os.path.join(root, "apache"), build)
            site.apache(PORT, "SetEnv VESTRANO_CONFIG %s\n" % conf)
            return site

        def fcgiwrap():
            site = Site(os.path.join(root, "fcgiwrap"), build)
            site.nginx(PORT, edit=lambda text: text.replace(
                "# fastcgi_param VESTRANO_CONFIG /etc/vestrano/vestrano.conf;", setting))
            return site

        def responder():
            site = Site(os.path.join(root, "responder"), build)
            sock = site.responder()
            site.fastcgi_server("nginx", PORT, sock, edit=lambda text: text.replace(
                "# fastcgi_param VESTRANO_CONFIG /etc/vestrano/vestrano.conf;", setting))
            return site

        for name, start in (("lighttpd CGI", lighttpd), ("Apache mod_cgid", apache),
                            ("nginx and fcgiwrap", fcgiwrap), ("nginx and the responder",
                                                               responder)):
            case(name, postfix, spool, start)
        site = lighttpd()
        try:
            refused_and_down(site, postfix, spool, conf)
        finally:
            site.stop()
    except Exception:
        traceback.print_exc()
        checks.failed.append("setup")
    finally:
        postfix.stop()
        shutil.rmtree(root, ignore_errors=True)
    if checks.failed:
        sys.exit("%d failed: %s" % (len(checks.failed), ", ".join(checks.failed)))
    print("after-answer through web servers: %d checks passed" % checks.passed)


main()
