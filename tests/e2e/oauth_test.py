"""The OAuth 2.0 login with real servers from Debian's packages, no network:
Postfix's submission service on 587 (STARTTLS, a login only after it) with
Dovecot's oauth2 passdb, which checks each token with an introspection
service (RFC 7662) that the test runs; a token endpoint over HTTPS with the
test's CA that plays both grants. One form through each mechanism
(XOAUTH2; OAUTHBEARER when Dovecot offers only it) and each grant arrives
once; a FastCGI worker asks for a token once for many forms and again once
it ends; a token the introspection no longer takes is renewed once; the
token is in no log line. Usage: oauth_test.py BUILD_DIR"""

import http.server
import json
import os
import shutil
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "blackbox"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
import fastcgi_client  # noqa: E402
import token_service  # noqa: E402
from harness import Checks, start_responder  # noqa: E402
from servers import Submission, certificates, wait_until  # noqa: E402

build = os.path.abspath(sys.argv[1])
checks = Checks()
USER = "forms@example.com"
INTROSPECTION = 8446


class Introspection(http.server.BaseHTTPRequestHandler):
    """Active for a token the endpoint issued and the test did not revoke."""

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        form = dict(urllib.parse.parse_qsl(self.rfile.read(length).decode()))
        token = form.get("token", "")
        self.server.checked.append(token)
        known = token.startswith("token-") and token[6:].isdigit() and \
            int(token[6:]) <= self.server.endpoint.issued and token not in self.server.revoked
        body = json.dumps({"active": True, "username": USER} if known else
                          {"active": False}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def settings(root, name, extra="", client="app"):
    path = os.path.join(root, name + ".conf")
    with open(path, "w") as f:
        f.write("timeout = 10\nlog = %s/vestrano.log\nrelay = 127.0.0.1:587\nca = %s/ca.pem\n"
                "user = %s\noauth_token_url = https://127.0.0.1:8444/token\n"
                "oauth_client_id = %s\noauth_client_secret = client-secret\n"
                "oauth_scope = https://outlook.office365.com/.default %s\n%s"
                % (root, os.path.join(root, "certs"), USER, client, name, extra))
    os.chmod(path, 0o600)
    return path


def form(subject):
    return urllib.parse.urlencode({"SERVER": "ignored.test", "FROM": "ann@example.com",
                                   "TO": "webmaster@example.com", "SUBJECT": subject,
                                   "message": "Hello"}).encode()


def as_cgi(site, config, subject):
    body = form(subject)
    proc = subprocess.run([os.path.join(site, "vestrano.cgi")], input=body, capture_output=True,
                          env={"REQUEST_METHOD": "POST", "CONTENT_LENGTH": str(len(body)),
                               "REMOTE_ADDR": "127.0.0.1", "VESTRANO_CONFIG": config},
                          cwd=site, timeout=60)
    return proc.stdout, proc.stderr


def through_worker(address, config, subject):
    body = form(subject)
    out, err, _ = fastcgi_client.ask(address, {
        "REQUEST_METHOD": "POST", "CONTENT_LENGTH": str(len(body)), "REMOTE_ADDR": "127.0.0.1",
        "VESTRANO_CONFIG": config}, body)
    return out, err


def arrived(submission, subject):
    wanted = ("Subject: " + subject + "\n").encode()
    wait_until(lambda: any(wanted in m for m in submission.postfix.messages()), 20)
    time.sleep(0.2)  # a second copy would be there by now
    return sum(wanted in m for m in submission.postfix.messages())


def run_with(mechanisms, root, endpoint, introspection, site):
    submission = Submission(os.path.join(root, "provider-" + mechanisms.replace(" ", "-")),
                            os.path.join(root, "certs"), USER, "unused",
                            oauth="http://127.0.0.1:%d/introspect" % INTROSPECTION,
                            mechanisms=mechanisms)
    submission.start()
    try:
        for grant, extra in (("client credentials", ""),
                             ("refresh token", "oauth_refresh_token = refresh-1\n")):
            name = "%s, %s" % (mechanisms, grant)
            config = settings(root, name.replace(" ", "_").replace(",", ""), extra)
            before = len(endpoint.asked)
            out, err = as_cgi(site, config, name)
            checks.true(name + ": the sent page", b"has been sent" in out or b"SENT" in out,
                        (out[-300:], err))
            checks.equal(name + ": arrived once", arrived(submission, name), 1)
            checks.equal(name + ": one token asked for", len(endpoint.asked) - before, 1)
            checks.equal(name + ": the grant", endpoint.asked[-1].get("grant_type"),
                         "refresh_token" if extra else "client_credentials")
        log = submission.postfix.log()
        wanted = "sasl_method=" + ("XOAUTH2" if "xoauth2" in mechanisms else "OAUTHBEARER")
        checks.true(mechanisms + ": Postfix logged the mechanism " + wanted, wanted in log,
                    log[-600:])
        if "xoauth2" not in mechanisms:
            return
        # A worker: one token for many forms, a new one once it ends.
        address = os.path.join(root, "fcgi.sock")
        responder = start_responder(os.path.join(site, "vestrano.cgi"), address)
        try:
            config = settings(root, "worker")
            before = len(endpoint.asked)
            for i in range(4):
                through_worker(address, config, "worker %d" % i)
            checks.equal("a worker: one token for 4 forms", len(endpoint.asked) - before, 1)
            checks.equal("a worker: each form arrived once",
                         [arrived(submission, "worker %d" % i) for i in range(4)], [1] * 4)
            short = settings(root, "short", client="short")
            before = len(endpoint.asked)
            through_worker(address, short, "short 1")
            time.sleep(1.2)
            through_worker(address, short, "short 2")
            checks.equal("a worker: a token with 61 s left asked for again",
                         len(endpoint.asked) - before, 2)
            # The token the worker keeps is no longer taken: renewed once.
            introspection.revoked.add("token-%d" % endpoint.issued)
            before = len(endpoint.asked)
            out, err = through_worker(address, short, "renewed")
            checks.true("a refused token: renewed, the form sent", b"has been sent" in out or
                        b"SENT" in out, (out[-300:], err))
            checks.equal("a refused token: one new token", len(endpoint.asked) - before, 1)
            checks.equal("a refused token: arrived once", arrived(submission, "renewed"), 1)
        finally:
            responder.terminate()
            responder.wait(10)
    finally:
        submission.stop()


def main():
    root = tempfile.mkdtemp(prefix="vestrano-oauth-")
    os.chmod(root, 0o755)
    certs = os.path.join(root, "certs")
    os.makedirs(certs)
    certificates(certs)
    endpoint = token_service.start(os.path.join(certs, "mail.pem"),
                                   os.path.join(certs, "mail.key"))
    introspection = Server(("127.0.0.1", INTROSPECTION), Introspection)
    introspection.checked, introspection.revoked, introspection.endpoint = [], set(), endpoint
    threading.Thread(target=introspection.serve_forever, daemon=True).start()
    site = os.path.join(root, "site")
    os.makedirs(site)
    shutil.copy(os.path.join(build, "vestrano.cgi"), site)
    for page in ("sent.html", "error.html"):
        shutil.copy(os.path.join(build, page), site)
    try:
        run_with("xoauth2 oauthbearer", root, endpoint, introspection, site)
        run_with("oauthbearer", root, endpoint, introspection, site)
        checks.true("Dovecot checked the tokens", len(introspection.checked) >= 4,
                    introspection.checked)
        with open(os.path.join(root, "vestrano.log")) as f:
            log = f.read()
        checks.true("no token in Vestrano's log", "token-" not in log and "client-secret" not in
                    log, log[-400:])
    except Exception:
        traceback.print_exc()
        checks.true("the test ran to its end", False)
    checks.finish()


main()
