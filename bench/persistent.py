"""The FastCGI round of the benchmark: what a site owner of 2026 would run.
nginx on 127.0.0.1:8095 hands the bench form to vestrano's FastCGI responder,
to PHP-FPM (pm = static, opcache on) running the same PHP logic as
contact-php.cgi, to fcgiwrap running vestrano.cgi as a CGI, and to the
physical floor (bench/baseline.c's job in a plain FCGX_Accept_r loop), four
workers of each; lighttpd's mod_cgi runs vestrano.cgi beside them. All in
the same interleaved rounds at each concurrency, the order flipping from
round to round. Then each persistent set's CPU per request (its workers'
user and system time over a run, by the requests wrk made), the peak memory
of one worker, and the TLS request through the responder once its worker is
warm, with and without the relay's session resumption."""

import os
import re
import shutil
import statistics
import subprocess
import time
import urllib.request

NGINX_PORT = 8095
WORKERS = int(os.environ.get("BENCH_WORKERS", "4"))
# name: the path nginx (or lighttpd, for lighttpd-cgi) serves it under
PATHS = {"vestrano-fcgi": "/fcgi/vestrano", "php-fpm": "/fpm/contact.php",
         "fcgiwrap": "/wrap/vestrano.cgi", "floor": "/floor/", "lighttpd-cgi": None}
NAMES = tuple(os.environ.get("BENCH_FASTCGI_ORDER",
                             "vestrano-fcgi php-fpm floor fcgiwrap lighttpd-cgi").split())

NGINX = """daemon off;
worker_processes {workers};
pid {d}/nginx.pid;
error_log {d}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {d}/body;
    fastcgi_temp_path {d}/fastcgi;
    proxy_temp_path {d}/proxy;
    uwsgi_temp_path {d}/uwsgi;
    scgi_temp_path {d}/scgi;
    server {{
        listen 127.0.0.1:{port};
        location = /fcgi/vestrano {{
            include /etc/nginx/fastcgi_params;
            fastcgi_pass unix:{d}/vestrano.sock;
        }}
        location = /fpm/contact.php {{
            include /etc/nginx/fastcgi_params;
            fastcgi_param SCRIPT_FILENAME {d}/contact.php;
            fastcgi_pass unix:{d}/php.sock;
        }}
        location = /wrap/vestrano.cgi {{
            include /etc/nginx/fastcgi_params;
            fastcgi_param SCRIPT_FILENAME {cgi_bin}/vestrano.cgi;
            fastcgi_pass unix:{d}/fcgiwrap.sock;
        }}
        location = /floor/ {{
            include /etc/nginx/fastcgi_params;
            fastcgi_pass unix:{d}/floor.sock;
        }}
    }}
}}
"""

PHP_FPM = """[global]
pid = {d}/php-fpm.pid
error_log = {d}/php-fpm.log
daemonize = no
[bench]
user = www-data
group = www-data
listen = {d}/php.sock
listen.mode = 0666
pm = static
pm.max_children = {workers}
php_admin_value[opcache.enable] = 1
php_admin_value[opcache.validate_timestamps] = 0
"""


def php_fpm_binary():
    found = sorted(p for p in os.listdir("/usr/sbin") if re.fullmatch(r"php-fpm[\d.]+", p))
    if not found:
        raise SystemExit("no php-fpm in /usr/sbin")
    return os.path.join("/usr/sbin", found[-1])


def cpu_ticks(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            pass
    return total


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    if f.read().rsplit(")", 1)[1].split()[1] == str(pid):
                        found.append(int(entry))
            except OSError:
                pass
    return found


def peak_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1))


class Persistent:
    """nginx with the four FastCGI sets behind it, started once for the round."""

    def __init__(self, site, build, work):
        self.site, self.build = site, os.path.abspath(build)
        self.d = os.path.join(work, "fastcgi")
        os.makedirs(self.d, exist_ok=True)
        os.chmod(self.d, 0o777)
        self.procs = {}

    def spawn(self, name, argv, env=None, cwd=None):
        self.procs[name] = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL, start_new_session=True)

    def wait_socket(self, name):
        path = os.path.join(self.d, name)
        deadline = time.monotonic() + 10
        while not os.path.exists(path):
            if time.monotonic() > deadline:
                raise SystemExit("no socket %s" % path)
            time.sleep(0.05)

    def start(self, vestrano_env=None):
        d, cgi_bin = self.d, self.site.cgi_bin
        with open(os.path.join(d, "contact.php"), "w") as out, \
                open(os.path.join(os.path.dirname(__file__), "alternatives",
                                  "contact-php.cgi")) as php:
            # Without the "#!" line a CGI needs; the PHP itself as it stands.
            out.write("".join(line for line in php if not line.startswith("#!")))
        shutil.copy(os.path.join(cgi_bin, "sent.html"), d)
        self.restart_vestrano(vestrano_env)
        with open(os.path.join(d, "php-fpm.conf"), "w") as f:
            f.write(PHP_FPM.format(d=d, workers=WORKERS))
        self.spawn("php-fpm", [php_fpm_binary(), "-F", "-R", "-y", os.path.join(d, "php-fpm.conf")])
        self.spawn("fcgiwrap", ["fcgiwrap", "-c", str(WORKERS), "-s",
                                "unix:" + os.path.join(d, "fcgiwrap.sock")])
        self.spawn("floor", [os.path.join(self.build, "floor.cgi")], cwd=d,
                   env={"FLOOR_SOCKET": os.path.join(d, "floor.sock"),
                        "FLOOR_WORKERS": str(WORKERS)})
        for sock in ("php.sock", "fcgiwrap.sock", "floor.sock"):
            self.wait_socket(sock)
            os.chmod(os.path.join(d, sock), 0o666)  # nginx's workers are nobody
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write(NGINX.format(d=d, port=NGINX_PORT, cgi_bin=cgi_bin, workers=WORKERS))
        self.spawn("nginx", ["nginx", "-c", os.path.join(d, "nginx.conf"), "-p", d])
        deadline = time.monotonic() + 10
        while not os.path.exists(os.path.join(d, "nginx.pid")):
            if time.monotonic() > deadline:
                raise SystemExit("nginx did not start")
            time.sleep(0.05)

    def restart_vestrano(self, env=None, extra=()):
        old = self.procs.pop("vestrano-fcgi", None)
        if old:
            old.terminate()
            old.wait(30)
        sock = os.path.join(self.d, "vestrano.sock")
        self.spawn("vestrano-fcgi", [os.path.join(self.site.cgi_bin, "vestrano.cgi"), "--fastcgi",
                                     "unix:" + sock, "--workers", str(WORKERS)] + list(extra),
                   env=env or {})
        self.wait_socket("vestrano.sock")
        os.chmod(sock, 0o666)

    def workers(self, name):
        """The processes that do the set's work, for its CPU and memory."""
        proc = self.procs.get(name)
        if name == "floor":
            return [proc.pid] + children(proc.pid)
        if name in ("vestrano-fcgi", "php-fpm"):
            return children(proc.pid)
        return []

    def url(self, name):
        if name == "lighttpd-cgi":
            return "http://127.0.0.1:8090/cgi-bin/vestrano.cgi"
        return "http://127.0.0.1:%d%s" % (NGINX_PORT, PATHS[name])

    def stop(self):
        for proc in self.procs.values():
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, 15)
                except ProcessLookupError:
                    pass
        for proc in self.procs.values():
            try:
                proc.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, 9)
        self.procs = {}


def requests_made(out):
    return int(re.search(r"(\d+) requests in", out).group(1))


def fastcgi_round(site, build, work, wrk_raw, answers_sent, rounds, concurrency, script):
    """The interleaved rounds; returns what they measured."""
    sets = Persistent(site, build, work)
    results, cpu = {}, {}
    try:
        sets.start()
        site.lighttpd(8090, "")
        for name in NAMES:
            try:
                sent = answers_sent(sets.url(name))
            except OSError as error:
                sent = error
            if sent is not True:
                with open(os.path.join(sets.d, "nginx-error.log")) as f:
                    raise SystemExit("%s does not answer with the sent page: %s\n%s"
                                     % (name, sent, f.read()[-1500:]))
        for connections in concurrency:
            for round_no in range(rounds):
                for name in NAMES if round_no % 2 == 0 else reversed(NAMES):
                    pids = sets.workers(name)
                    before = cpu_ticks(pids)
                    (per_second, p50, p99), out = wrk_raw(sets.url(name), connections, script)
                    results.setdefault((name, connections), []).append((per_second, p50, p99))
                    if pids:
                        ticks = cpu_ticks(pids) - before
                        cpu.setdefault((name, connections), []).append(
                            ticks * 1000.0 / os.sysconf("SC_CLK_TCK") / requests_made(out))
            print("FastCGI round, concurrency %d (nginx, %d workers each)" % (connections, WORKERS))
            for name in NAMES:
                runs = results[(name, connections)]
                line = ("  %-13s %8.0f requests/s  median %.2f ms  p99 %.2f ms"
                        % (name, statistics.median(r[0] for r in runs),
                           statistics.median(r[1] for r in runs),
                           statistics.median(r[2] for r in runs)))
                if (name, connections) in cpu:
                    line += "  CPU %.3f ms/request" % statistics.median(cpu[(name, connections)])
                print(line)
            for other in ("floor", "php-fpm", "fcgiwrap", "lighttpd-cgi"):
                if other in NAMES and "vestrano-fcgi" in NAMES:
                    ratios = [a[0] / b[0] for a, b in zip(results[("vestrano-fcgi", connections)],
                                                          results[(other, connections)])]
                    print("  vestrano-fcgi/%s per round: median %.2f (%s)"
                          % (other, statistics.median(ratios),
                             " ".join("%.2f" % r for r in ratios)))
            if ("floor", connections) in cpu and ("vestrano-fcgi", connections) in cpu:
                print("  CPU per request, vestrano-fcgi/floor: %.2f"
                      % (statistics.median(cpu[("vestrano-fcgi", connections)]) /
                         statistics.median(cpu[("floor", connections)])))
        memory = {name: max(peak_kb(pid) for pid in sets.workers(name))
                  for name in ("vestrano-fcgi", "php-fpm", "floor") if name in NAMES}
        print("peak memory of one worker: " +
              ", ".join("%s %d KB" % item for item in memory.items()))
        return {"runs": {"%s c=%d" % key: value for key, value in results.items()},
                "cpu_ms": {"%s c=%d" % key: value for key, value in cpu.items()},
                "worker_peak_kb": memory}
    finally:
        site.stop()
        sets.stop()


def warm_tls_instructions(site, work, config, body, requests=11):
    """Instructions of a TLS request through a warm responder: one worker
    under callgrind serving 1 request, then as many; the difference per
    request after the first."""
    totals = {}
    for count in (1, requests):
        d = os.path.join(work, "tls-%d" % count)
        os.makedirs(d, exist_ok=True)
        sock = os.path.join(d, "vestrano.sock")
        out = os.path.join(d, "callgrind.out.%p")
        proc = subprocess.Popen(
            ["valgrind", "--tool=callgrind", "--trace-children=yes",
             "--callgrind-out-file=" + out, os.path.join(site.cgi_bin, "vestrano.cgi"),
             "--fastcgi", "unix:" + sock, "--workers", "1", "--max-requests", str(count)],
            env={}, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while not os.path.exists(sock) and time.monotonic() < deadline:
            time.sleep(0.1)
        os.chmod(sock, 0o666)
        conf = os.path.join(d, "nginx.conf")
        with open(conf, "w") as f:
            f.write("daemon off; pid %s/nginx.pid; error_log %s/nginx-error.log;\n"
                    "events {} http { access_log off; client_body_temp_path %s;\n"
                    "fastcgi_temp_path %s; server { listen 127.0.0.1:8096;\n"
                    "location / { include /etc/nginx/fastcgi_params; fastcgi_pass unix:%s;\n"
                    "fastcgi_param VESTRANO_CONFIG %s; fastcgi_read_timeout 300s; } } }\n"
                    % (d, d, d, d, sock, config))
        nginx = subprocess.Popen(["nginx", "-c", conf, "-p", d], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        time.sleep(1)
        for _ in range(count):
            request = urllib.request.Request(
                "http://127.0.0.1:8096/", data=body,
                headers={"Content-Type": "application/x-www-form-urlencoded"})
            with urllib.request.urlopen(request, timeout=300) as answer:
                if b"message has been sent" not in answer.read():
                    raise SystemExit("the TLS request through the responder was not sent")
        deadline = time.monotonic() + 120
        while len([n for n in os.listdir(d) if n.startswith("callgrind.out")]) < 2 and \
                time.monotonic() < deadline:
            time.sleep(0.2)
        proc.terminate()
        proc.wait(60)
        nginx.terminate()
        nginx.wait(10)
        worker = 0
        for name in os.listdir(d):
            if name.startswith("callgrind.out"):
                with open(os.path.join(d, name)) as f:
                    text = f.read()
                if "cmd:" in text:  # the parent's and the worker's: the worker did more
                    m = re.search(r"^summary: (\d+)", text, re.M) or \
                        re.search(r"^totals: (\d+)", text, re.M)
                    worker = max(worker, int(m.group(1)) if m else 0)
        totals[count] = worker
    return (totals[requests] - totals[1]) // (requests - 1), totals
