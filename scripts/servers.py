"""Real servers from Debian's packages, started privately on loopback for the
end-to-end tests and the demo: Postfix delivering to a Maildir, lighttpd,
Apache and nginx with fcgiwrap running the installed vestrano.cgi from the
configuration snippets in deploy/, or nginx, Caddy, Apache and lighttpd
handing requests to its FastCGI responder. Each is stopped by the PID we
started."""

import grp
import http.client
import os
import pwd
import re
import select
import shutil
import signal
import socket
import subprocess
import threading
import time
import urllib.parse

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class StartError(Exception):
    pass


def wait_until(condition, seconds, pause=0.1):
    """Polls condition() until it holds or the seconds are up; its last value."""
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(pause)
    return condition()


def tail(path, size=2000):
    if not path or not os.path.exists(path):
        return ""
    with open(path, errors="replace") as f:
        return f.read()[-size:]


def wait_for_port(port, what, seconds=20, proc=None, log=None, output=None):
    """Waits until the server listens; else says why, with its log and its
    own output (output: the file its standard output and error went to)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            break
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    ended = "" if proc is None or proc.poll() is None else " (it exited with %s)" % proc.returncode
    detail = "".join("%s:\n%s\n" % (name, text) for name, text in
                     (("its log " + str(log), tail(log)), ("its output", tail(output))) if text)
    raise StartError("%s did not listen on 127.0.0.1:%d%s\n%s" % (what, port, ended, detail))


def port_free(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def render(snippet, target, **values):
    with open(os.path.join(SOURCE, "deploy", snippet)) as f:
        text = f.read()
    for key, value in values.items():
        text = text.replace("@%s@" % key, str(value))
    left = re.findall(r"@[A-Z_]+@", text)
    if left:
        raise StartError("%s: no value for %s" % (snippet, left))
    with open(target, "w") as f:
        f.write(text)


def settings_file(d, name, text):
    """The settings file d/NAME.conf as a site keeps one: root's, readable by
    the web server's group alone."""
    path = os.path.join(d, name + ".conf")
    with open(path, "w") as f:
        f.write(text)
    os.chown(path, 0, grp.getgrnam("www-data").gr_gid)
    os.chmod(path, 0o640)
    return path


def install(build, prefix):
    """Installs the program and its templates as a site owner would."""
    subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True,
                   stdout=subprocess.DEVNULL)
    for name in ("vestrano.cgi", "sent.html", "error.html"):
        if not os.path.exists(os.path.join(prefix, name)):
            raise StartError("cmake --install did not put %s into %s" % (name, prefix))


class Site:
    """A scratch folder: htdocs with the sample form, cgi-bin with the program."""

    def __init__(self, root, build):
        self.root = root
        os.makedirs(root, exist_ok=True)
        os.chmod(root, 0o755)
        self.htdocs = os.path.join(root, "htdocs")
        self.cgi_bin = os.path.join(root, "cgi-bin")
        self.logs = os.path.join(root, "logs")
        for d in (self.htdocs, self.cgi_bin, self.logs):
            os.makedirs(d, exist_ok=True)
            os.chmod(d, 0o755)
        shutil.copy(os.path.join(SOURCE, "examples", "form.html"), self.htdocs)
        install(build, self.cgi_bin)
        www = pwd.getpwnam("www-data")
        os.chown(self.logs, www.pw_uid, www.pw_gid)
        self.processes = []

    def values(self, port):
        return dict(HTDOCS=self.htdocs, CGI_BIN=self.cgi_bin, LOGS=self.logs, PORT=port)

    def spawn(self, argv, **kw):
        """Starts a server in the site's folder: one that runs as www-data
        may not enter the caller's (HAProxy gives up when it cannot return
        to it). Its output goes to logs/NAME-N.out, proc.output."""
        output = os.path.join(self.logs, "%s-%d.out" % (
            os.path.basename(next(a for a in argv if not a.startswith(("setpriv", "--")))),
            len(self.processes)))
        with open(output, "wb") as out:
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, start_new_session=True,
                                    cwd=self.root, **kw)
        proc.output = output
        self.processes.append(proc)
        return proc

    def lighttpd(self, port, extra=""):
        """lighttpd from deploy/lighttpd.conf, with extra lines after it."""
        conf = os.path.join(self.root, "lighttpd.conf")
        render("lighttpd.conf", conf, **self.values(port))
        with open(conf, "a") as f:
            f.write(extra)
        proc = self.spawn(["lighttpd", "-D", "-f", conf])
        wait_for_port(port, "lighttpd", proc=proc,
                      log=os.path.join(self.logs, "lighttpd-error.log"), output=proc.output)
        return proc

    def apache(self, port, extra=""):
        """Apache from deploy/apache.conf, with extra lines after it."""
        conf = os.path.join(self.root, "apache-%d.conf" % port)
        render("apache.conf", conf, **self.values(port))
        with open(conf, "a") as f:
            f.write(extra)
        proc = self.spawn(["apache2", "-DFOREGROUND", "-f", conf])
        wait_for_port(port, "apache2", proc=proc, log=os.path.join(self.logs, "apache-error.log"),
                      output=proc.output)
        return proc

    def nginx(self, port, edit=None):
        """nginx from deploy/nginx.conf, with fcgiwrap; edit makes a variant."""
        conf = os.path.join(self.root, "nginx.conf")
        render("nginx.conf", conf, **self.values(port))
        if edit:
            with open(conf) as f:
                text = edit(f.read())
            with open(conf, "w") as f:
                f.write(text)
        sock = os.path.join(self.logs, "fcgiwrap.sock")
        wrap = self.spawn(["setpriv", "--reuid=www-data", "--regid=www-data", "--init-groups",
                           "fcgiwrap", "-f", "-s", "unix:" + sock])
        if not wait_until(lambda: os.path.exists(sock) or wrap.poll() is not None, 10, 0.05) \
                or not os.path.exists(sock):
            raise StartError("fcgiwrap did not make its socket %s\nits output:\n%s" %
                             (sock, tail(wrap.output)))
        proc = self.spawn(["nginx", "-c", conf, "-p", self.logs])
        wait_for_port(port, "nginx", proc=proc, log=os.path.join(self.logs, "nginx-error.log"),
                      output=proc.output)
        return proc

    def responder(self, extra=()):
        """The installed program as the package's socket unit starts it: the
        socket made first (www-data's, 0660), the program started as www-data
        with it on standard input when the first connection comes. The
        socket's path."""
        sock = os.path.join(self.logs, "fcgi.sock")
        listening = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listening.bind(sock)
        www = pwd.getpwnam("www-data")
        os.chown(sock, www.pw_uid, www.pw_gid)
        os.chmod(sock, 0o660)
        listening.listen(128)
        program = os.path.join(self.cgi_bin, "vestrano.cgi")

        def start_on_first_connection():
            select.select([listening], [], [])
            log = open(os.path.join(self.logs, "responder.log"), "ab")
            self.processes.append(subprocess.Popen(
                ["setpriv", "--reuid=www-data", "--regid=www-data", "--init-groups", program] +
                list(extra), stdin=listening.fileno(), stdout=log, stderr=log,
                start_new_session=True, cwd=self.root))
            listening.close()

        threading.Thread(target=start_on_first_connection, daemon=True).start()
        return sock

    def fastcgi_server(self, kind, port, sock, edit=None):
        """nginx, caddy, apache, lighttpd or haproxy from deploy/KIND-fastcgi.*, handing
        /cgi-bin/vestrano.cgi to the responder on sock."""
        snippet = {"caddy": "caddy-fastcgi.Caddyfile",
                   "haproxy": "haproxy-fastcgi.cfg"}.get(kind, kind + "-fastcgi.conf")
        conf = os.path.join(self.root, "%s-fastcgi-%d.conf" % (kind, port))
        render(snippet, conf, SOCKET=sock, **self.values(port))
        if edit:  # a variant of the snippet, for a test
            with open(conf) as f:
                text = edit(f.read())
            with open(conf, "w") as f:
                f.write(text)
        as_www = ["setpriv", "--reuid=www-data", "--regid=www-data", "--init-groups"]
        argv, log = {
            "nginx": (["nginx", "-c", conf, "-p", self.logs], "nginx-error.log"),
            "caddy": (as_www + ["caddy", "run", "--adapter", "caddyfile", "--config", conf],
                      None),
            "apache": (["apache2", "-DFOREGROUND", "-f", conf], "apache-error.log"),
            "lighttpd": (["lighttpd", "-D", "-f", conf], "lighttpd-error.log"),
            "haproxy": (as_www + ["haproxy", "-db", "-f", conf], None),
        }[kind]
        env = dict(os.environ, HOME=self.logs, XDG_DATA_HOME=self.logs,
                   XDG_CONFIG_HOME=self.logs)
        proc = self.spawn(argv, env=env)
        wait_for_port(port, kind, proc=proc, log=log and os.path.join(self.logs, log),
                      output=proc.output)
        return proc

    def stop(self):
        for proc in reversed(self.processes):
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for proc in self.processes:
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
        self.processes = []


def maildir_messages(new):
    """The messages in a Maildir's "new" folder, oldest name first."""
    if not os.path.isdir(new):
        return []
    found = []
    for name in sorted(os.listdir(new)):
        with open(os.path.join(new, name), "rb") as f:
            found.append(f.read())
    return found


def post_form(port, form, path="/cgi-bin/vestrano.cgi"):
    """The form (name, value pairs) posted as a browser posts it to the
    server on 127.0.0.1:port: whether the page says it was sent."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request("POST", path, body=urllib.parse.urlencode(form),
                     headers={"Content-Type": "application/x-www-form-urlencoded"})
        resp = conn.getresponse()
        return resp.status == 200 and b"message has been sent" in resp.read()
    except OSError:
        return False
    finally:
        conn.close()


def wait_messages(new, count, seconds=30):
    wait_until(lambda: len(maildir_messages(new)) >= count, seconds)
    return maildir_messages(new)


class Catcher:
    """aiosmtpd on 127.0.0.1:25 storing each message in a Maildir, as the demo
    runs it. It refuses lines over 1,000 bytes, as SMTP allows it to."""

    def __init__(self, root):
        self.maildir = os.path.join(root, "Maildir")
        for sub in ("tmp", "new", "cur"):
            os.makedirs(os.path.join(self.maildir, sub), exist_ok=True)
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", "-m", "aiosmtpd", "-n", "-l",
                                      "127.0.0.1:25", "-c", "aiosmtpd.handlers.Mailbox",
                                      self.maildir], start_new_session=True,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(25, "aiosmtpd", proc=self.proc)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)

    def wait_messages(self, count, seconds=30):
        return wait_messages(os.path.join(self.maildir, "new"), count, seconds)


POSTFIX_MAIN = """compatibility_level = 3.6
config_directory = {d}/etc
queue_directory = {d}/spool
data_directory = {d}/data
maillog_file = {d}/maillog
maillog_file_prefixes = {d}, /var, /dev/stdout
mail_owner = postfix
setgid_group = postdrop
myhostname = mx.test
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
mydestination =
alias_maps =
alias_database =
local_recipient_maps =
default_transport = error
smtpd_relay_restrictions = permit_mynetworks reject_unauth_destination
virtual_mailbox_domains = mx.test, example.com, example.org, localhost
virtual_mailbox_base = {d}/mail
virtual_mailbox_maps = static:catchall/
virtual_uid_maps = static:65534
virtual_gid_maps = static:65534
virtual_minimum_uid = 100
# Stored as the client sent it: no Date or Message-ID added for loopback clients.
local_header_rewrite_clients =
always_add_missing_headers = no
"""


class Postfix:
    """Postfix on 127.0.0.1:25 (or another port), every accepted message in
    one Maildir; settings are lines added to its main.cf, services lines
    added to its master.cf. wrap: a command its commands run under (as
    "ip netns exec NAME"), whose caller then waits for its ports itself."""

    def __init__(self, root, port=25, settings="", services="", wrap=()):
        self.root = root
        self.port = port
        self.wrap = list(wrap)
        for sub in ("etc", "spool", "data", "mail"):
            os.makedirs(os.path.join(root, sub), exist_ok=True)
        os.chmod(root, 0o755)
        shutil.chown(os.path.join(root, "data"), "postfix")
        os.chown(os.path.join(root, "mail"), 65534, 65534)
        main = POSTFIX_MAIN.format(d=root)
        for line in settings.splitlines(keepends=True):
            # A setting of the base is replaced in place, others are added.
            name = line.split("=")[0].strip()
            if name and re.search(r"^%s =" % re.escape(name), main, re.M):
                main = re.sub(r"^%s =.*\n" % re.escape(name), lambda _: line, main, flags=re.M)
            else:
                main += line
        with open(os.path.join(root, "etc", "main.cf"), "w") as f:
            f.write(main)
        with open("/etc/postfix/master.cf") as f:
            master = f.read().splitlines()
        out = []
        for line in master:
            fields = line.split()
            if len(fields) >= 8 and not line.startswith((" ", "\t", "#")):
                if fields[0] == "smtp" and fields[1] == "inet":
                    fields[0] = "127.0.0.1:%d" % port
                fields[4] = "n"  # no chroot: the queue is ours
                line = " ".join(fields)
            out.append(line)
        with open(os.path.join(root, "etc", "master.cf"), "w") as f:
            f.write("\n".join(out) + "\n" + services)
        self.maildir = os.path.join(root, "mail", "catchall", "new")

    def start(self):
        conf = os.path.join(self.root, "etc")
        check = subprocess.run(["postfix", "-c", conf, "check"], capture_output=True, text=True)
        start = subprocess.run(self.wrap + ["postfix", "-c", conf, "start"], capture_output=True,
                               text=True)
        if check.returncode or start.returncode:
            raise StartError("postfix did not start: %s %s" % (check.stderr, start.stderr))
        if not self.wrap:
            wait_for_port(self.port, "postfix", log=os.path.join(self.root, "maillog"))

    def stop(self):
        subprocess.run(self.wrap + ["postfix", "-c", os.path.join(self.root, "etc"), "stop"],
                       capture_output=True)
        # "stop" returns before the last process has let go of the port.
        if not self.wrap:
            wait_until(lambda: port_free(self.port), 10)

    def kill_hard(self):
        """Kills every Postfix process at once, as a crash would. Only inside a
        private pid namespace, where every Postfix process is this one's."""
        for pid in os.listdir("/proc"):
            try:
                exe = os.readlink("/proc/%s/exe" % pid)
            except OSError:
                continue
            if exe.startswith("/usr/lib/postfix/"):
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except ProcessLookupError:
                    pass
        wait_until(lambda: port_free(self.port), 10, 0.05)

    def restart(self):
        """Starts again after kill_hard, over the stale pid file."""
        pid_file = os.path.join(self.root, "spool", "pid", "master.pid")
        if os.path.exists(pid_file):
            os.remove(pid_file)
        self.start()

    def configure(self, *settings):
        """Changes main.cf settings ("name = value") of the running instance."""
        conf = os.path.join(self.root, "etc")
        subprocess.run(["postconf", "-c", conf, "-e"] + list(settings), check=True)
        subprocess.run(["postfix", "-c", conf, "reload"], check=True, capture_output=True)

    def queue_empty(self):
        out = subprocess.run(["postqueue", "-c", os.path.join(self.root, "etc"), "-p"],
                             capture_output=True, text=True).stdout
        return "Mail queue is empty" in out

    def wait_queue_empty(self, seconds=60):
        return wait_until(self.queue_empty, seconds, 0.3)

    def messages(self):
        return maildir_messages(self.maildir)

    def wait_messages(self, count, seconds=30):
        return wait_messages(self.maildir, count, seconds)

    def log(self, tail=3000):
        path = os.path.join(self.root, "maillog")
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as f:
            text = f.read()
        return text if tail is None else text[-tail:]


SUBMISSION = """127.0.0.1:587 inet n - n - - smtpd
  -o syslog_name=postfix/submission
  -o smtpd_tls_security_level=encrypt
  -o smtpd_sasl_auth_enable=yes
  -o smtpd_tls_auth_only=yes
  -o smtpd_client_restrictions=permit_sasl_authenticated,reject
  -o smtpd_relay_restrictions=permit_sasl_authenticated,reject
[::1]:465 inet n - n - - smtpd
  -o syslog_name=postfix/smtps
  -o smtpd_tls_wrappermode=yes
  -o smtpd_sasl_auth_enable=yes
  -o smtpd_client_restrictions=permit_sasl_authenticated,reject
  -o smtpd_relay_restrictions=permit_sasl_authenticated,reject
"""

DOVECOT = """protocols = none
base_dir = {d}/run
state_dir = {d}/state
log_path = {d}/dovecot.log
ssl = no
disable_plaintext_auth = no
auth_mechanisms = {mechanisms}
{passdb}"""

PASSWD_FILE = """passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {d}/users
}}"""

# Tokens checked by an introspection service (RFC 7662) the test runs.
OAUTH2 = """passdb {{
  driver = oauth2
  mechanisms = xoauth2 oauthbearer
  args = {d}/dovecot-oauth2.conf.ext
}}"""

OAUTH2_CONF = """introspection_mode = post
introspection_url = {url}
force_introspection = yes
username_attribute = username
active_attribute = active
active_value = true
"""

DOVECOT_REST = """
userdb {{
  driver = static
  args = uid=65534 gid=65534 home=/nonexistent
}}
service auth {{
  unix_listener {spool}/private/auth {{
    mode = 0660
    user = postfix
    group = postfix
  }}
}}
"""

def openssl(cwd, *args):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, capture_output=True)


def certificates(d, names="DNS:mail.test,IP:::1,IP:127.0.0.1"):
    """The test CA, the mail server's certificate from it for the names, and
    a CA that signed nothing here."""
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for ca in ("ca", "other-ca"):
        openssl(d, "req", "-x509", *key, "-keyout", ca + ".key", "-out", ca + ".pem", "-days",
                "2", "-subj", "/CN=" + ca)
    openssl(d, "req", *key, "-keyout", "mail.key", "-out", "mail.csr", "-subj", "/CN=mail.test")
    with open(os.path.join(d, "mail.ext"), "w") as f:
        f.write("subjectAltName=%s\n" % names)
    openssl(d, "x509", "-req", "-in", "mail.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "mail.pem", "-days", "2", "-extfile", "mail.ext")
    for name in os.listdir(d):
        os.chmod(os.path.join(d, name), 0o644)


class Submission:
    """A mail provider's submission service: Postfix on 127.0.0.1:587
    (STARTTLS, a login only after it) and on [::1]:465 (TLS from the first
    byte), the logins checked by Dovecot against one user, the certificate
    of certificates() in certs; Postfix's port 25 service on smtp_port."""

    def __init__(self, root, certs, user, password, smtp_port=25, oauth=None,
                 mechanisms="xoauth2 oauthbearer", address=None, wrap=()):
        """With oauth (an introspection service's URL) the logins are OAuth
        2.0's, by the mechanisms named. With address, both services listen
        there instead (Postfix looking up no client's name), its processes
        run under wrap, and start() waits for them there."""
        os.makedirs(root, exist_ok=True)
        os.chmod(root, 0o755)
        self.address, self.wrap = address, list(wrap)
        services = SUBMISSION
        listening = "inet_protocols = all\ninet_interfaces = 127.0.0.1, [::1]\n"
        if address:
            services = SUBMISSION.replace("127.0.0.1:587", address + ":587").replace(
                "[::1]:465", address + ":465")
            listening = "inet_interfaces = all\nsmtpd_peername_lookup = no\n"
        self.postfix = Postfix(os.path.join(root, "postfix"), port=smtp_port, settings=(
            listening +
            "smtpd_tls_cert_file = {c}/mail.pem\nsmtpd_tls_key_file = {c}/mail.key\n"
            "smtpd_sasl_type = dovecot\nsmtpd_sasl_path = private/auth\n"
            "smtpd_sasl_auth_enable = no\n").format(c=certs), services=services, wrap=wrap)
        self.spool = os.path.join(root, "postfix", "spool")
        # Dovecot puts its socket where Postfix looks: Postfix's own folder.
        private = os.path.join(self.spool, "private")
        os.makedirs(private, exist_ok=True)
        shutil.chown(private, "postfix", "root")
        os.chmod(private, 0o700)
        self.dovecot_dir = os.path.join(root, "dovecot")
        os.makedirs(self.dovecot_dir, exist_ok=True)
        with open(os.path.join(self.dovecot_dir, "users"), "w") as f:
            f.write("%s:{PLAIN}%s\n" % (user, password))
        if oauth:
            with open(os.path.join(self.dovecot_dir, "dovecot-oauth2.conf.ext"), "w") as f:
                f.write(OAUTH2_CONF.format(url=oauth))
        passdb = (OAUTH2 if oauth else PASSWD_FILE).format(d=self.dovecot_dir)
        with open(os.path.join(self.dovecot_dir, "dovecot.conf"), "w") as f:
            f.write(DOVECOT.format(d=self.dovecot_dir, mechanisms=mechanisms if oauth else
                                   "plain login", passdb=passdb) +
                    DOVECOT_REST.format(spool=self.spool))
        self.dovecot = None

    def start(self):
        self.dovecot = subprocess.Popen(
            self.wrap + ["dovecot", "-F", "-c", os.path.join(self.dovecot_dir, "dovecot.conf")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_until(lambda: os.path.exists(os.path.join(self.spool, "private", "auth")),
                          10):
            raise StartError("dovecot made no auth socket")
        self.postfix.start()
        if not self.address:
            wait_for_port(587, "postfix submission")
            return

        def listening(port):
            try:
                socket.create_connection((self.address, port), timeout=2).close()
                return True
            except OSError:
                return False

        if not wait_until(lambda: listening(587) and listening(465), 20):
            raise StartError("postfix submission did not listen on " + self.address)

    def stop(self):
        self.postfix.stop()
        if self.dovecot and self.dovecot.poll() is None:
            self.dovecot.terminate()
            self.dovecot.wait(10)
