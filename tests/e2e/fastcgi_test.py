"""End to end through the FastCGI mode, with real programs from Debian's
packages in a private network namespace: the installed vestrano.cgi started
as the package's socket unit starts it (its socket made first, the program
started as www-data at the first request with the socket on standard
input), and nginx, Caddy, Apache with mod_proxy_fcgi and lighttpd with
mod_fastcgi, each from its deploy/ snippet, handing it a GET and a POST of
the sample form; Postfix stores what it accepts. Every page is the one the
CGI gives, every message is stored once as sent, and SIGTERM ends the
responder.
Usage: fastcgi_test.py BUILD_DIR"""

import os
import shutil
import signal
import sys
import tempfile
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "blackbox"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
from harness import Checks  # noqa: E402
from sample import send_by_get_and_post  # noqa: E402
from servers import Postfix, Site, wait_until  # noqa: E402

build = os.path.abspath(sys.argv[1])
checks = Checks()
SERVERS = {"nginx": 8091, "caddy": 8092, "apache": 8093, "lighttpd": 8094}


def main():
    root = tempfile.mkdtemp(prefix="vestrano-fastcgi-")
    os.chmod(root, 0o755)  # the servers run as their own users
    postfix = Postfix(os.path.join(root, "postfix"))
    site = Site(os.path.join(root, "site"), build)
    try:
        postfix.start()
        sock = site.responder(["--workers", "2"])
        checks.true("no responder before the first request", not site.processes)
        for kind, port in SERVERS.items():
            site.fastcgi_server(kind, port, sock)
        with open(os.path.join(site.cgi_bin, "sent.html"), "rb") as f:
            sent = f.read()
        send_by_get_and_post(checks, SERVERS, sent, postfix)
        responder = [p for p in site.processes
                     if any(str(a).endswith("/vestrano.cgi") for a in p.args)]
        checks.equal("one responder, started at the first request", len(responder), 1)
        if responder:
            responder[0].send_signal(signal.SIGTERM)
            checks.true("the responder ends on SIGTERM",
                        wait_until(lambda: responder[0].poll() is not None, 10),
                        responder[0].returncode)
        with open(os.path.join(site.logs, "responder.log"), "rb") as f:
            checks.equal("the responder's own output", f.read(), b"")
    except Exception:
        traceback.print_exc()
        checks.failed.append("setup")
        print("postfix log:\n" + postfix.log())
        for log in ("responder.log", "nginx-error.log", "apache-error.log", "lighttpd-error.log"):
            path = os.path.join(site.logs, log)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    print("%s:\n%s" % (log, f.read()[-2000:]))
    finally:
        site.stop()
        postfix.stop()
        shutil.rmtree(root, ignore_errors=True)
    checks.finish()


main()
