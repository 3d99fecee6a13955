"""Sending through a mail provider, with real servers from Debian's packages
in private network and mount namespaces: Postfix's submission service on
587 (STARTTLS, a login only after it) and smtps on 465 (TLS from the first
byte), logins checked by Dovecot; certificates of a test CA made by the
openssl command; the relay named by a host name from the namespace's own
hosts file, and once as [::1]; aiosmtpd with STARTTLS and a login as a
second receiver. lighttpd runs the installed vestrano.cgi with a settings
file for each case.
Usage: submission_test.py BUILD_DIR"""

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
from servers import (Site, Submission, certificates, maildir_messages, settings_file,  # noqa: E402
                     wait_for_port, wait_until)

build = os.path.abspath(sys.argv[1])
checks = Checks()
PORT = 8087
USER, PASSWORD = "forms@example.com", "s3cret-Pa55"

AIOSMTPD = """
import asyncio, ssl, sys
from aiosmtpd.controller import Controller
from aiosmtpd.handlers import Mailbox
from aiosmtpd.smtp import AuthResult
cert, key, maildir, user, password = sys.argv[1:6]
context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
context.load_cert_chain(cert, key)
def check(server, session, envelope, mechanism, data):
    return AuthResult(success=data.login == user.encode() and data.password == password.encode())
controller = Controller(Mailbox(maildir), hostname="127.0.0.1", port=2525, tls_context=context,
                        require_starttls=True, auth_require_tls=True, authenticator=check,
                        server_hostname="mail.test")
controller.start()
sys.stdout.write("ready\\n"); sys.stdout.flush()
sys.stdin.read()
controller.stop()
"""


def own_hosts_file(d):
    """mail.test for this mount namespace only."""
    hosts = os.path.join(d, "hosts")
    with open(hosts, "w") as f:
        f.write("127.0.0.1 localhost\n::1 localhost ip6-localhost\n127.0.0.1 mail.test\n")
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    subprocess.run(["mount", "--bind", hosts, "/etc/hosts"], check=True)


def post(site, conf, subject):
    """The form through lighttpd, the settings file named as a site would."""
    site.stop()
    site.lighttpd(PORT, 'server.modules += ( "mod_setenv" )\n'
                  'setenv.add-environment = ( "VESTRANO_CONFIG" => "%s" )\n' % conf)
    form = [("SERVER", "ignored.invalid"), ("FROM", "ann@example.org"),
            ("TO", "webmaster@example.com"), ("SUBJECT", subject), ("name", "Ann"),
            ("message", "Grüße aus dem Formular")]
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
    conn.request("POST", "/cgi-bin/vestrano.cgi", body=urllib.parse.urlencode(form),
                 headers={"Content-Type": "application/x-www-form-urlencoded"})
    page = conn.getresponse().read()
    conn.close()
    return page


def stored(messages, subject):
    return [m for m in messages if ("Subject: " + subject).encode() in m]


def through_postfix(d, site, postfix):
    ca = os.path.join(d, "certs", "ca.pem")
    login = "user = %s\npassword = %s\n" % (USER, PASSWORD)
    cases = [
        ("587, STARTTLS, by name", "relay = mail.test\nca = %s\n" % ca + login, True),
        ("465, TLS from the first byte, [::1]",
         "relay = [::1]:465\ntls = implicit\nca = %s\n" % ca + login, True),
        ("587, a wrong password", "relay = mail.test:587\nca = %s\nuser = %s\npassword = wrong\n"
         % (ca, USER), False),
        ("587, a certificate of an untrusted CA",
         "relay = mail.test\nca = %s/certs/other-ca.pem\n" % d + login, False),
    ]
    for name, text, delivered in cases:
        before_log = postfix.log(None)
        page = post(site, settings_file(d, "case", "timeout = 10\n" + text), name)
        if delivered:
            checks.true(name + ": page says sent", b"message has been sent" in page, page[-400:])
            found = wait_until(lambda: stored(postfix.messages(), name), 20) or []
            checks.equal(name + ": stored once", len(found), 1)
            if found:
                checks.true(name + ": text whole", "Grüße aus dem Formular".encode() in found[0] or
                            b"Gr=C3=BC=C3=9Fe" in found[0], found[0][-300:])
            logged = wait_until(lambda: "sasl_username=" + USER in postfix.log(None)[
                len(before_log):], 10)
            checks.true(name + ": Postfix logs the login", logged, postfix.log())
        else:
            time.sleep(1)
            checks.equal(name + ": nothing stored", stored(postfix.messages(), name), [])
            new_log = postfix.log(None)[len(before_log):]
            if "password" in name:
                checks.true(name + ": page says refused", page.startswith(b"\r\nLogin refused!"),
                            page[:200])
                checks.true(name + ": Postfix logs the failed login",
                            wait_until(lambda: "authentication failed" in
                                       postfix.log(None)[len(before_log):], 10), new_log)
            else:
                checks.true(name + ": page says TLS failed", page.startswith(b"\r\nTLS failed!"),
                            page[:200])
                checks.true(name + ": Postfix logs no login", "sasl_" not in new_log and
                            "authentication" not in new_log, new_log)


def through_aiosmtpd(d, site):
    maildir = os.path.join(d, "aiosmtpd")
    for sub in ("tmp", "new", "cur"):
        os.makedirs(os.path.join(maildir, sub))
    certs = os.path.join(d, "certs")
    proc = subprocess.Popen(["/usr/bin/python3", "-c", AIOSMTPD, certs + "/mail.pem",
                             certs + "/mail.key", maildir, USER, PASSWORD],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        proc.stdout.readline()
        wait_for_port(2525, "aiosmtpd")
        conf = settings_file(d, "aiosmtpd", "relay = mail.test:2525\nca = %s/ca.pem\nuser = %s\n"
                             "password = %s\n" % (certs, USER, PASSWORD))
        page = post(site, conf, "Through aiosmtpd")
        checks.true("aiosmtpd: page says sent", b"message has been sent" in page, page[-300:])
        found = wait_until(lambda: stored(maildir_messages(os.path.join(maildir, "new")),
                                          "Through aiosmtpd"), 10)
        checks.true("aiosmtpd: stored", bool(found))
    finally:
        proc.stdin.close()
        proc.wait(10)


def main():
    d = tempfile.mkdtemp(prefix="vestrano-submission-")
    os.chmod(d, 0o755)
    os.makedirs(os.path.join(d, "certs"))
    certificates(os.path.join(d, "certs"))
    own_hosts_file(d)
    submission = Submission(os.path.join(d, "mail"), os.path.join(d, "certs"), USER, PASSWORD)
    postfix = submission.postfix
    site = Site(os.path.join(d, "site"), build)
    try:
        submission.start()
        through_postfix(d, site, postfix)
        through_aiosmtpd(d, site)
    except Exception:
        traceback.print_exc()
        checks.failed.append("setup")
        print("postfix log:\n" + postfix.log())
    finally:
        site.stop()
        submission.stop()
        shutil.rmtree(d, ignore_errors=True)
    checks.finish()


main()
