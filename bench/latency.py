"""The latency lab: what a visitor waits for when the relay is a round trip of
50 ms away, as a provider's submission server is from a web host on another
continent's edge. The relay lives in its own network namespace behind a
link that delays each frame 25 ms each way (Debian's vde-switch: a tap in
each namespace, joined through vde-wirefilter, since this kernel has no
netem): Postfix's submission service on 587 (STARTTLS) and 465 (TLS from
the first byte), logins checked by Dovecot, its certificate from the lab's
own CA. lighttpd runs the program as a CGI, nginx hands it to its FastCGI
responder (four workers), and nginx with PHP-FPM runs PHPMailer (Debian's
libphp-phpmailer) for comparison. Each row posts the bench form 5 times to
warm up, then 60 times one after another, each on a new HTTP connection,
and reports the visitor's wait (from sending the request to the page's
last byte) at p50 and p90 in ms and in round trips of the link, the
client's flights to the relay counted from a capture of the link (a flight:
what the client sends before it must wait for the relay), and the TLS
handshakes the relay resumed.

As root: python3 bench/latency.py BUILD_DIR [--rows ROW,...] [--requests N]
(Debian packages it needs and lacks are installed first.) Rows: cgi-587
cgi-465 fcgi-587 fcgi-465 fcgi-587-keep fcgi-465-keep fcgi-after cgi-after
cgi-587-hooks fcgi-587-hooks (each form also to a standard webhook whose
receiver takes 10 s to answer) phpmailer-587; an older build without
relay_keep, deliver or webhooks takes the first four."""

import argparse
import http.client
import os
import pwd
import re
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scripts"))
from servers import Submission, certificates, install, settings_file, wait_until  # noqa: E402

PACKAGES = {"vde_switch": "vde2", "tcpdump": "tcpdump", "postfix": "postfix",
            "dovecot": "dovecot-core", "lighttpd": "lighttpd", "nginx": "nginx",
            "/usr/share/php/libphp-phpmailer/autoload.php": "libphp-phpmailer",
            "php-fpm": "php-fpm"}
NETNS = "vestrano-lab"
CLIENT, RELAY = "10.77.0.1", "10.77.0.2"
DELAY_MS = 25
RTT_MS = 2 * DELAY_MS
USER, PASSWORD = "forms@example.com", "lab-Pa55"
CGI_PORT, NGINX_PORT = 8181, 8182
FORM = [("FROM", "ann@example.org"), ("TO", "webmaster@example.com"),
        ("SUBJECT", "Latency lab"), ("name", "Ann"), ("message", "Hello from the lab")]
ROWS = ["cgi-587", "cgi-465", "fcgi-587", "fcgi-465", "fcgi-587-keep", "fcgi-465-keep",
        "fcgi-after", "cgi-after", "cgi-587-hooks", "fcgi-587-hooks", "phpmailer-587"]
# The webhook rows' receiver, on this side of the link: it takes 10 s to
# answer, which no visitor may wait for.
HOOK_PORT, HOOK_SECONDS = 8190, 10
HOOK_SECRET = "whsec_YSBrZXkgb2YgdGhpcnR5LXR3byBieXRlcywgZml4ZWQ="

LIGHTTPD = """server.modules = ( "mod_access", "mod_alias", "mod_cgi", "mod_setenv" )
server.document-root = "{d}"
server.bind = "127.0.0.1"
server.port = {port}
server.username = "www-data"
server.groupname = "www-data"
server.errorlog = "{logs}/lighttpd-error.log"
server.pid-file = "{logs}/lighttpd.pid"
alias.url = ( {aliases} )
cgi.assign = ( ".cgi" => "" )
{conditions}
"""

NGINX = """daemon off;
user www-data;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/nginx-error.log;
events {{ worker_connections 256; }}
http {{
    access_log off;
    client_body_temp_path {d}/body;
    fastcgi_temp_path {d}/fastcgi;
    proxy_temp_path {d}/proxy;
    uwsgi_temp_path {d}/uwsgi;
    scgi_temp_path {d}/scgi;
    server {{
        listen 127.0.0.1:{port};
{locations}
    }}
}}
"""

LOCATION = """        location = /{name} {{
            include /etc/nginx/fastcgi_params;
            fastcgi_param {param} {value};
            fastcgi_pass unix:{sock};
            fastcgi_read_timeout 120s;
        }}
"""

PHP_FPM = """[global]
pid = {d}/php-fpm.pid
error_log = {d}/php-fpm.log
daemonize = no
[lab]
user = www-data
group = www-data
listen = {d}/php.sock
listen.mode = 0666
pm = static
pm.max_children = 4
php_admin_value[opcache.enable] = 1
"""

# The same form sent as a PHP site sends it: PHPMailer over SMTP, STARTTLS
# and a login, the certificate checked against the lab's CA.
PHPMAILER = """<?php
require '/usr/share/php/libphp-phpmailer/autoload.php';
use PHPMailer\\PHPMailer\\PHPMailer;
$mail = new PHPMailer(true);
$mail->isSMTP();
$mail->Host = '{relay}';
$mail->Port = 587;
$mail->SMTPSecure = PHPMailer::ENCRYPTION_STARTTLS;
$mail->SMTPAuth = true;
$mail->Username = '{user}';
$mail->Password = '{password}';
$mail->SMTPOptions = ['ssl' => ['cafile' => '{ca}', 'verify_peer' => true,
                                'verify_peer_name' => true, 'peer_name' => '{relay}']];
$mail->setFrom('{user}');
$mail->addAddress($_POST['TO']);
$mail->addReplyTo($_POST['FROM']);
$mail->Subject = $_POST['SUBJECT'];
$body = '';
foreach ($_POST as $k => $v)
    if (!in_array($k, ['SERVER', 'FROM', 'TO', 'SUBJECT'])) $body .= "$k: $v\\n";
$mail->Body = $body;
$mail->send();
echo "sent\\n";
"""


def run(*argv, **kw):
    return subprocess.run(list(argv), check=True, **kw)


def in_lab(*argv):
    return ["ip", "netns", "exec", NETNS] + list(argv)


def ensure_packages():
    missing = sorted({package for tool, package in PACKAGES.items()
                      if not (os.path.exists(tool) if tool.startswith("/") else
                              shutil.which(tool) or shutil.which(tool, path="/usr/sbin"))})
    if shutil.which("php-fpm") is None and not any(
            re.fullmatch(r"php-fpm[\d.]+", p) for p in os.listdir("/usr/sbin")):
        missing.append("php-fpm")
    if missing:
        run("apt-get", "install", "-y", "--no-install-recommends", *sorted(set(missing)),
            stdout=subprocess.DEVNULL)


class Link:
    """The relay's namespace, joined to this one by a tap at each end of a
    delayed vde link."""

    def __init__(self, d):
        self.d = d
        self.processes = []

    def start(self):
        run("ip", "netns", "add", NETNS)
        run("ip", "tuntap", "add", "dev", "vlab0", "mode", "tap")
        run("ip", "tuntap", "add", "dev", "vlab1", "mode", "tap")
        run("ip", "link", "set", "vlab1", "netns", NETNS)
        run("ip", "addr", "add", CLIENT + "/24", "dev", "vlab0")
        run("ip", "link", "set", "vlab0", "up")
        run(*in_lab("ip", "addr", "add", RELAY + "/24", "dev", "vlab1"))
        run(*in_lab("ip", "link", "set", "vlab1", "up"))
        run(*in_lab("ip", "link", "set", "lo", "up"))
        for end, tap, wrap in (("a", "vlab0", []), ("b", "vlab1", in_lab())):
            self.processes.append(subprocess.Popen(
                wrap + ["vde_switch", "-s", os.path.join(self.d, end), "-t", tap],
                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_until(lambda: all(os.path.exists(os.path.join(self.d, e, "ctl")) for e in "ab"), 10)
        self.processes.append(subprocess.Popen(
            ["dpipe", "vde_plug", os.path.join(self.d, "a"), "=", "wirefilter", "-d",
             str(DELAY_MS), "=", "vde_plug", os.path.join(self.d, "b")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        ping = subprocess.run(["ping", "-c", "3", "-i", "0.3", RELAY], capture_output=True,
                              text=True) if shutil.which("ping") else None
        if ping is not None and ping.returncode != 0:
            raise SystemExit("the lab link does not carry: " + ping.stdout)

    def stop(self):
        for proc in reversed(self.processes):
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
        subprocess.run(["ip", "link", "del", "vlab0"], stderr=subprocess.DEVNULL)
        subprocess.run(["ip", "netns", "del", NETNS], stderr=subprocess.DEVNULL)


class Relay(Submission):
    """Postfix's submission and smtps services on the relay's address, in its
    namespace, with Dovecot's login."""

    def __init__(self, root, certs):
        super().__init__(root, certs, USER, PASSWORD, address=RELAY, wrap=in_lab())

    def stored(self):
        new = self.postfix.maildir
        return len(os.listdir(new)) if os.path.isdir(new) else 0


def row_settings(d, ca):
    """The settings file of each row of the program."""
    login = "user = %s\npassword = %s\nca = %s\ntimeout = 20\n" % (USER, PASSWORD, ca)
    spool = os.path.join(d, "spool")
    os.makedirs(spool, exist_ok=True)
    www = pwd.getpwnam("www-data")
    os.chown(spool, www.pw_uid, www.pw_gid)
    on = {"587": "relay = %s:587\n" % RELAY, "465": "relay = %s:465\ntls = implicit\n" % RELAY}
    hooks = "spool = %s\nwebhooks = standard http://127.0.0.1:%d/forms\nwebhook_secret = %s\n" % (
        spool, HOOK_PORT, HOOK_SECRET)
    return {
        "cgi-587": on["587"] + login, "cgi-465": on["465"] + login,
        "fcgi-587": on["587"] + login, "fcgi-465": on["465"] + login,
        "fcgi-587-keep": on["587"] + login + "relay_keep = 5\n",
        "fcgi-465-keep": on["465"] + login + "relay_keep = 5\n",
        "fcgi-after": on["587"] + login + "relay_keep = 5\ndeliver = after-answer\nspool = %s\n"
        % spool,
        "cgi-after": on["587"] + login + "deliver = after-answer\nspool = %s\n" % spool,
        "cgi-587-hooks": on["587"] + login + hooks,
        "fcgi-587-hooks": on["587"] + login + hooks,
    }


class WebServers:
    def __init__(self, d, build, ca, rows):
        self.d = d
        self.processes = []
        site = os.path.join(d, "site")
        os.makedirs(site)
        os.chmod(d, 0o755)
        os.chmod(site, 0o755)
        self.cgi_bin = os.path.join(site, "cgi-bin")
        install(build, self.cgi_bin)
        files = {name: settings_file(d, name, text) for name, text in row_settings(d, ca).items()}
        self.cgi_rows = [r for r in rows if r.startswith("cgi-")]
        aliases = ", ".join('"/%s/" => "%s/"' % (r, self.cgi_bin) for r in self.cgi_rows)
        conditions = "".join(
            '$HTTP["url"] =~ "^/%s/" { setenv.add-environment = ( "VESTRANO_CONFIG" => "%s" ) }\n'
            % (r, files[r]) for r in self.cgi_rows)
        run_dir = os.path.join(d, "run")  # the responder's, as the package's socket unit's
        os.makedirs(run_dir)
        www = pwd.getpwnam("www-data")
        os.chown(run_dir, www.pw_uid, www.pw_gid)
        with open(os.path.join(d, "lighttpd.conf"), "w") as f:
            f.write(LIGHTTPD.format(d=site, logs=run_dir, port=CGI_PORT,
                                    aliases=aliases or '"/x/" => "/x/"', conditions=conditions))
        self.sock = os.path.join(run_dir, "vestrano.sock")
        locations = "".join(LOCATION.format(name=r, param="VESTRANO_CONFIG", value=files[r],
                                            sock=self.sock) for r in rows if r.startswith("fcgi-"))
        locations += LOCATION.format(name="phpmailer-587", param="SCRIPT_FILENAME",
                                     value=os.path.join(d, "contact.php"),
                                     sock=os.path.join(d, "php.sock"))
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write(NGINX.format(d=d, port=NGINX_PORT, locations=locations))
        with open(os.path.join(d, "contact.php"), "w") as f:
            f.write(PHPMAILER.format(relay=RELAY, user=USER, password=PASSWORD, ca=ca))
        with open(os.path.join(d, "php-fpm.conf"), "w") as f:
            f.write(PHP_FPM.format(d=d))

    def spawn(self, argv):
        self.processes.append(subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                               stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL,
                                               start_new_session=True))

    def start(self):
        as_www = ["setpriv", "--reuid=www-data", "--regid=www-data", "--init-groups"]
        self.spawn(as_www + [os.path.join(self.cgi_bin, "vestrano.cgi"), "--fastcgi",
                             "unix:" + self.sock, "--workers", "4"])
        php = sorted(p for p in os.listdir("/usr/sbin") if re.fullmatch(r"php-fpm[\d.]+", p))
        self.spawn(["/usr/sbin/" + php[-1], "-F", "-R", "-y", os.path.join(self.d,
                                                                         "php-fpm.conf")])
        if not wait_until(lambda: os.path.exists(self.sock) and
                          os.path.exists(os.path.join(self.d, "php.sock")), 10):
            raise SystemExit("the responder or PHP-FPM does not listen")
        os.chmod(self.sock, 0o666)
        self.spawn(["lighttpd", "-D", "-f", os.path.join(self.d, "lighttpd.conf")])
        self.spawn(["nginx", "-c", os.path.join(self.d, "nginx.conf"), "-p", self.d])
        for port in (CGI_PORT, NGINX_PORT):
            wait_until(lambda: port_open(port), 10)

    def stop(self):
        for proc in reversed(self.processes):
            try:
                os.killpg(proc.pid, 15)
                proc.wait(10)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                pass


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def post(row):
    """One form, on a new connection as a visitor's browser sends it; the ms
    it took and the page."""
    port, path = (CGI_PORT, "/%s/vestrano.cgi" % row) if row.startswith("cgi-") else \
        (NGINX_PORT, "/" + row)
    body = urllib.parse.urlencode(FORM)
    started = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    conn.request("POST", path, body=body,
                 headers={"Content-Type": "application/x-www-form-urlencoded"})
    page = conn.getresponse().read()
    conn.close()
    return (time.monotonic() - started) * 1000, page


def packets(path):
    """Each captured TCP segment: (time, from client, flags, payload)."""
    with open(path, "rb") as f:
        data = f.read()
    at = 24
    while at + 16 <= len(data):
        seconds, micro, size, _ = struct.unpack_from("<IIII", data, at)
        frame = data[at + 16:at + 16 + size]
        at += 16 + size
        if len(frame) < 34 or frame[12:14] != b"\x08\x00" or frame[23] != 6:
            continue
        ip = frame[14:]
        header = (ip[0] & 15) * 4
        total = struct.unpack_from(">H", ip, 2)[0]
        tcp = ip[header:total]
        offset = (tcp[12] >> 4) * 4
        source = socket.inet_ntoa(ip[12:16])
        yield seconds + micro / 1e6, source == CLIENT, tcp[13], tcp[offset:], \
            struct.unpack_from(">H", tcp, 0)[0] if source == CLIENT else \
            struct.unpack_from(">H", tcp, 2)[0]


def count_capture(path):
    """The client's flights (what it sends before it must wait for the
    relay: a SYN, or data; a bare FIN or ACK is none), and the handshakes
    the relay resumed (its TLS 1.3 ServerHello accepting a pre-shared key)."""
    flights, full, resumed = 0, 0, 0
    last_from_client = {}
    for _, from_client, flags, payload, port in packets(path):
        syn = flags & 0x02 and not flags & 0x10
        if from_client:
            if (payload or syn) and not last_from_client.get(port, False):
                flights += 1
            if payload or syn:
                last_from_client[port] = True
        elif payload:
            last_from_client[port] = False
            hello = server_hello(payload)
            if hello is not None:
                resumed += hello
                full += not hello
    return flights, resumed, full + resumed


def server_hello(payload):
    """True for a ServerHello with pre_shared_key, False for one without,
    None when the payload holds none."""
    at = payload.find(b"\x16\x03\x03")
    while at >= 0 and at + 9 < len(payload):
        if payload[at + 5] == 2:
            body = payload[at + 9:]
            pos = 2 + 32
            if len(body) < pos + 1:
                return None
            pos += 1 + body[pos] + 2 + 1
            if len(body) < pos + 2:
                return None
            end = pos + 2 + struct.unpack_from(">H", body, pos)[0]
            pos += 2
            while pos + 4 <= min(end, len(body)):
                kind, size = struct.unpack_from(">HH", body, pos)
                if kind == 41:
                    return True
                pos += 4 + size
            return False
        at = payload.find(b"\x16\x03\x03", at + 1)
    return None


def measure(row, d, relay, requests, warmup):
    for _ in range(warmup):
        post(row)
    time.sleep(6 if "keep" in row or "after" in row else 0.5)  # kept connections closed
    before = relay.stored()
    capture = os.path.join(d, row + ".pcap")
    tcpdump = subprocess.Popen(["tcpdump", "-i", "vlab0", "-U", "-s", "300", "-w", capture,
                                "host", RELAY], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    time.sleep(1)
    waits, pages = [], set()
    for _ in range(requests):
        took, page = post(row)
        waits.append(took)
        pages.add(b"sent" in page.lower())
    stored = wait_until(lambda: relay.stored() - before >= requests, 60)
    time.sleep(6 if "keep" in row or "after" in row else 1)  # its QUIT
    tcpdump.terminate()
    tcpdump.wait(10)
    flights, resumed, handshakes = count_capture(capture)
    waits.sort()
    p50 = statistics.median(waits)
    p90 = waits[int(len(waits) * 0.9) - 1]
    return {"row": row, "p50": p50, "p90": p90, "p50_rtt": p50 / RTT_MS, "p90_rtt": p90 / RTT_MS,
            "flights": flights / requests, "resumed": resumed, "handshakes": handshakes,
            "stored": relay.stored() - before, "all_sent": pages == {True} and bool(stored)}


def slow_receiver():
    """The webhooks' receiver, answering each delivery after HOOK_SECONDS."""
    import http.server
    import threading

    class Slow(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length", 0)))
            time.sleep(HOOK_SECONDS)
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", HOOK_PORT), Slow)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--rows", default=",".join(ROWS))
    parser.add_argument("--requests", type=int, default=60)
    parser.add_argument("--warmup", type=int, default=5)
    parser.add_argument("--keep", action="store_true", help="keep the work folder and captures")
    args = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("the lab makes a network namespace: run it as root")
    rows = args.rows.split(",")
    ensure_packages()
    d = tempfile.mkdtemp(prefix="vestrano-latency-")
    certs = os.path.join(d, "certs")
    os.makedirs(certs)
    certificates(certs, names="IP:" + RELAY)
    link, relay = Link(d), Relay(os.path.join(d, "relay"), certs)
    web = WebServers(d, os.path.abspath(args.build), os.path.join(certs, "ca.pem"), rows)
    results = []
    receiver = slow_receiver()
    try:
        link.start()
        relay.start()
        web.start()
        for row in rows:
            results.append(measure(row, d, relay, args.requests, args.warmup))
            r = results[-1]
            print("%-14s p50 %6.0f ms (%4.1f RTT)  p90 %6.0f ms (%4.1f RTT)  flights %4.1f  "
                  "resumed %2d/%2d  stored %d%s" % (
                      row, r["p50"], r["p50_rtt"], r["p90"], r["p90_rtt"], r["flights"],
                      r["resumed"], r["handshakes"], r["stored"],
                      "" if r["all_sent"] else "  NOT ALL SENT"), flush=True)
    finally:
        receiver.shutdown()
        web.stop()
        relay.stop()
        link.stop()
    print("\n| row | p50 ms | p50 round trips | p90 ms | p90 round trips | client flights "
          "per form | TLS resumed |")
    print("|---|---|---|---|---|---|---|")
    for r in results:
        print("| %s | %.0f | %.1f | %.0f | %.1f | %.1f | %d of %d |" % (
            r["row"], r["p50"], r["p50_rtt"], r["p90"], r["p90_rtt"], r["flights"],
            r["resumed"], r["handshakes"]))
    if args.keep:
        print("captures and logs kept in " + d)
    else:
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
