"""End to end through the FastCGI mode, with real programs from Debian's
packages in a private network namespace: the installed vestrano.cgi started
as the package's socket unit starts it (its socket made first, the program
started as www-data at the first request with the socket on standard
input), and nginx, Caddy, Apache with mod_proxy_fcgi, lighttpd with
mod_fastcgi and HAProxy's fcgi-app, each from its deploy/ snippet, handing
it a GET and a POST of the sample form; then bursts of forms through more
kept connections than workers (nginx with an upstream keepalive, HAProxy
with its defaults); then the pool's /metrics through each of them, checked
by promtool and against the messages stored. Postfix stores what it accepts. Every page is the one
the CGI gives, every message is stored once as sent, and SIGTERM ends the
responder.
Usage: fastcgi_test.py BUILD_DIR"""

import http.client
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "blackbox"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
from harness import Checks  # noqa: E402
from sample import (answer_page, ask, fields, send_by_get_and_post, serves_beside_the_form,  # noqa: E402
                    stored_as_sent)
from servers import Postfix, Site, wait_until  # noqa: E402

build = os.path.abspath(sys.argv[1])
checks = Checks()
SERVERS = {"nginx": 8091, "caddy": 8092, "apache": 8093, "lighttpd": 8094, "haproxy": 8095}
NGINX_KEPT = 8096
NGINX_METRICS, CADDY_METRICS = 8097, 8098


def nginx_keeping(sock):
    """The nginx snippet with an upstream that keeps 16 connections open."""
    def edit(conf):
        conf = conf.replace("http {", "http {\n    upstream vestrano { server unix:%s; keepalive 16; }"
                            % sock, 1)
        return conf.replace("fastcgi_pass unix:%s;" % sock,
                            "fastcgi_keep_conn on;\n            fastcgi_pass vestrano;")
    return edit


def burst(name, port, sent, postfix, clients=16, each=4):
    """clients visitors at once, each posting the form each times: every one
    gets the sent page, every message is stored once."""
    pages, forms = {}, {}

    def visitor(v):
        for i in range(each):
            tag = "%s burst %d.%d" % (name, v, i)
            forms[tag] = fields(tag, msg="one line")
            try:
                pages[tag] = ask(port, "POST", forms[tag])
            except OSError as e:
                pages[tag] = (0, None, str(e).encode())

    before = len(postfix.messages())
    threads = [threading.Thread(target=visitor, args=(v,)) for v in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wrong = [tag for tag, form in forms.items()
             if pages.get(tag) != (200, "text/html", answer_page(sent, form))]
    checks.equal("%s: %d visitors at once, every one answered" % (name, clients), wrong, [])
    messages = postfix.wait_messages(before + len(forms))
    for tag, form in forms.items():
        stored_as_sent(checks, tag, messages, form)


def scraped(port):
    """The pool's /metrics through a web server, as Prometheus asks for it."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("GET", "/cgi-bin/vestrano.cgi/metrics")
    resp = conn.getresponse()
    body = resp.read()
    conn.close()
    return resp.status, resp.getheader("Content-Type"), body


def metrics_snippets():
    """docs/hosts.md's locations that hand /metrics to the pool, by server."""
    with open(os.path.join(HERE, "..", "..", "docs", "hosts.md")) as f:
        text = f.read()
    return dict(re.findall(r"<!-- snippet: metrics-(\w+) -->\n```\w*\n(.*?)```", text, re.S))


def scraping_servers(site, sock):
    """nginx and Caddy with docs/hosts.md's /metrics location beside the
    program's, and lighttpd as it stands; their ports by name."""
    parts = metrics_snippets()
    nginx = parts["nginx"].replace("/run/vestrano/fcgi.sock", sock)
    site.fastcgi_server("nginx", NGINX_METRICS, sock, edit=lambda text: text.replace(
        "        location = /cgi-bin/vestrano.cgi {",
        nginx + "\n        location = /cgi-bin/vestrano.cgi {"))
    caddy = parts["caddy"].replace("/run/vestrano/fcgi.sock", sock)
    site.fastcgi_server("caddy", CADDY_METRICS, sock, edit=lambda text: text.replace(
        "\thandle /cgi-bin/vestrano.cgi {", caddy.replace("\n", "\n\t") +
        "\n\thandle /cgi-bin/vestrano.cgi {"))
    return {"nginx": NGINX_METRICS, "caddy": CADDY_METRICS, "lighttpd": SERVERS["lighttpd"]}


def scrape_through_each(servers, postfix):
    """Each server hands /metrics to the pool as PATH_INFO; its text passes
    promtool, and its count of sent forms is what Postfix stored."""
    for kind, port in servers.items():
        status, kind_of, body = scraped(port)
        checks.equal("%s: /metrics answers" % kind, (status, kind_of),
                     (200, "text/plain; version=0.0.4; charset=utf-8"))
        done = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True)
        checks.equal("%s: promtool check metrics %r" % (kind, done.stdout + done.stderr),
                     done.returncode, 0)
        sent = re.search(rb'^vestrano_forms_total\{outcome="sent"\} (\d+)$', body, re.M)
        counted = int(sent.group(1)) if sent else None
        # Postfix writes each into the Maildir a moment after its 250.
        wait_until(lambda: len(postfix.messages()) == counted, 10)
        checks.equal("%s: the forms sent are the messages stored" % kind, counted,
                     len(postfix.messages()))


def main():
    root = tempfile.mkdtemp(prefix="vestrano-fastcgi-")
    os.chmod(root, 0o755)  # the servers run as their own users
    # Started from a folder that only root may enter, as a root user's
    # checkout lies (/root, or mktemp -d): they must not need it.
    private = os.path.join(root, "private")
    os.mkdir(private, 0o700)
    os.chdir(private)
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
        # HAProxy serves no files: the page comes from another backend.
        serves_beside_the_form(checks, {k: v for k, v in SERVERS.items() if k != "haproxy"},
                               site.htdocs)
        site.fastcgi_server("nginx", NGINX_KEPT, sock, edit=nginx_keeping(sock))
        burst("nginx, 16 kept connections, 2 workers", NGINX_KEPT, sent, postfix)
        burst("haproxy with its defaults", SERVERS["haproxy"], sent, postfix)
        scrape_through_each(scraping_servers(site, sock), postfix)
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
        for log in ("responder.log", "nginx-error.log", "apache-error.log", "lighttpd-error.log",
                    "haproxy.log"):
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
