"""Drives the benchmark inside a private network namespace: smtp-sink on
127.0.0.1:25, lighttpd on 127.0.0.1:8090 restarted before every measured run,
wrk posting a fixed form of 10 fields, the programs alternating for ROUNDS
rounds at each concurrency; then the peak memory of one CGI process and the
instructions of one run under callgrind. The order flips from round to round
(A B, B A, A B, ...), so that neither a drift of the machine nor going first
favours either program; BENCH_ORDER="baseline vestrano" sets the first
round's order.
BENCH_REQUIRED_CALLS=1 adds a program, "calls": the baseline making the
system calls that vestrano must make on top of the plain job.
"php" and "python" are what a site owner would most likely write instead
(bench/alternatives/); BENCH_ALTERNATIVES=0 leaves them out. Then a 1 MB upload (the same fields and a file field, multipart/form-data):
vestrano against PHP, wall time through lighttpd over UPLOAD_ROUNDS rounds
and instructions of one run; and the peak memory of one process for a 5 MB
upload, against the bound of three times the form plus 1 MB.
Then a TLS round against a local Postfix submission service on 587
(STARTTLS, logins checked by Dovecot): vestrano with a relay, PHP
(stream_socket_enable_crypto, AUTH PLAIN), Python (smtplib's starttls and
login) and a shell CGI handing the message to msmtp, over TLS_ROUNDS
rounds; the instructions of vestrano's TLS path and what its TLS set-up
and handshake take of them. BENCH_TLS=0 leaves it out.
Then the FastCGI round (bench/persistent.py): nginx with vestrano's
FastCGI responder, PHP-FPM, fcgiwrap running vestrano.cgi and the C floor
in a FCGX_Accept_r loop, lighttpd's CGI beside them; BENCH_FASTCGI=0 leaves
it out, BENCH_ONLY_FASTCGI=1 runs it (and the TLS round) alone. The TLS
round then also counts the instructions of a TLS request through a warm
responder, with the relay's session resumption and without it.
BENCH_SETTINGS=FILE: lighttpd hands every program VESTRANO_CONFIG=FILE, so
that vestrano reads that settings file in each request. The results go
to BUILD/results.json, which bench/plot.py draws."""

import json
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scripts"))
from servers import Site, Submission, certificates, wait_for_port  # noqa: E402
from persistent import fastcgi_round, warm_tls_instructions  # noqa: E402

# Ten fields, 330 bytes: the four control fields and six free ones.
BODY = ("SERVER=127.0.0.1&FROM=ann.example%40example.com&TO=webmaster%40example.com"
        "&SUBJECT=Question+from+the+contact+form&name=Ann+Example&phone=%2B1+555+0100"
        "&company=Example+Widgets+Ltd&city=Springfield&country=Utopia"
        "&message=Hello%2C+I+would+like+to+know+more+about+your+widgets.+Could+you+send+me"
        "+a+price+list+and+delivery+times%3F+Thank+you%21")
PORT = 8090
BOUNDARY = "----benchBoundary7MA4YWxkTrZu0gW"
UPLOAD_ROUNDS = int(os.environ.get("UPLOAD_ROUNDS", "5"))
SETTINGS = os.environ.get("BENCH_SETTINGS", "")
TLS_ROUNDS = int(os.environ.get("TLS_ROUNDS", "5"))
TLS = os.environ.get("BENCH_TLS", "1") == "1"
FASTCGI = os.environ.get("BENCH_FASTCGI", "1") == "1"
# Only the FastCGI round (and the TLS request through the responder).
ONLY_FASTCGI = os.environ.get("BENCH_ONLY_FASTCGI") == "1"
RELAY_USER, RELAY_PASSWORD = "forms@example.com", "bench-Pa55"
LIGHTTPD_EXTRA = ('server.modules += ( "mod_setenv" )\n'
                  'setenv.add-environment = ( "VESTRANO_CONFIG" => "%s" )\n' % SETTINGS
                  if SETTINGS else "")
ROUNDS = int(os.environ.get("ROUNDS", "15"))
SECONDS = int(os.environ.get("SECONDS_PER_RUN", "2"))
CONCURRENCY = [int(c) for c in os.environ.get("CONCURRENCY", "1 16").split()]
ALTERNATIVES = ("php", "python") if os.environ.get("BENCH_ALTERNATIVES", "1") == "1" else ()
PROGRAMS = tuple(os.environ.get("BENCH_ORDER", "vestrano baseline").split()) + (
    ("calls",) if os.environ.get("BENCH_REQUIRED_CALLS") == "1" else ()) + ALTERNATIVES
# Compared with the baseline; the alternatives are compared with vestrano.
COMPARED = [name for name in PROGRAMS if name not in ("baseline",) + ALTERNATIVES]
FILES = {"php": "contact-php.cgi", "python": "contact-py.cgi", "msmtp": "contact-msmtp.cgi"}


def upload_body(size):
    """The bench form as multipart/form-data with a file of size bytes."""
    parts = []
    for name, value in urllib.parse.parse_qsl(BODY):
        parts.append(('--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n'
                      % (BOUNDARY, name, value)).encode())
    parts.append(('--%s\r\nContent-Disposition: form-data; name="attachment"; '
                  'filename="report.pdf"\r\nContent-Type: application/pdf\r\n\r\n'
                  % BOUNDARY).encode())
    data = bytes(range(256)) * (size // 256)
    return b"".join(parts) + data + ("\r\n--%s--\r\n" % BOUNDARY).encode()


UPLOAD_TYPE = "multipart/form-data; boundary=" + BOUNDARY


def file_of(name):
    return FILES.get(name, name + ".cgi")


def wrk(url, connections, script):
    return wrk_raw(url, connections, script)[0]


def wrk_raw(url, connections, script):
    """wrk's figures (requests/s, median and p99 in ms) and its own output."""
    out = subprocess.run(["wrk", "-t", "1" if connections == 1 else "4", "-c", str(connections),
                          "-d", "%ds" % SECONDS, "--latency", "-s", script, url],
                         capture_output=True, text=True, check=True).stdout

    def ms(label):
        m = re.search(r"^\s+%s\s+([\d.]+)(us|ms|s)" % label, out, re.M)
        value = float(m.group(1))
        return value / 1000 if m.group(2) == "us" else value * 1000 if m.group(2) == "s" else value

    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors", out)
    if errors:
        raise SystemExit("wrk saw errors:\n" + out)
    return (float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)), ms("50%"),
            ms("99%")), out


def answers_sent(url, body=BODY.encode(), content_type="application/x-www-form-urlencoded"):
    """Whether the program's page says sent: wrk counts any 200 as done."""
    request = urllib.request.Request(url, data=body, headers={"Content-Type": content_type})
    with urllib.request.urlopen(request, timeout=60) as answer:
        return b"message has been sent" in answer.read()


def cgi_env(program, body=BODY.encode(), content_type="application/x-www-form-urlencoded"):
    # REDIRECT_STATUS, as lighttpd sets it: php-cgi runs no script without it.
    return {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": str(len(body)), "REMOTE_ADDR": "127.0.0.1",
            "CONTENT_TYPE": content_type, "SCRIPT_FILENAME": program,
            "GATEWAY_INTERFACE": "CGI/1.1", "REDIRECT_STATUS": "200",
            "PATH": "/usr/bin:/bin", **({"VESTRANO_CONFIG": SETTINGS} if SETTINGS else {})}


def peak_memory_kb(program, build, body=BODY.encode(), content_type=None):
    """Peak resident memory of one CGI run, started by a small static parent."""
    env = cgi_env(program, body, content_type) if content_type else cgi_env(program)
    out = subprocess.run([os.path.join(build, "peak_rss"), program], input=body, env=env,
                         capture_output=True, check=True)
    return int(out.stdout.split()[-1])


def instructions(program, work, body=BODY.encode(), content_type=None):
    out_file = os.path.join(work, "callgrind.out")
    env = cgi_env(program, body, content_type) if content_type else cgi_env(program)
    proc = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out_file,
                           program], input=body, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=work)
    return int(re.search(rb"Collected : (\d+)", proc.stderr).group(1))


def alternating_rounds(site, names, rounds, script, extra, title):
    """Rounds at concurrency 1 through a fresh lighttpd each run, the order
    flipping from round to round; prints each program's median and returns
    the runs."""
    site.stop()
    runs = {}
    for round_no in range(rounds):
        for name in names if round_no % 2 == 0 else reversed(names):
            site.stop()
            site.lighttpd(PORT, extra)
            url = "http://127.0.0.1:%d/cgi-bin/%s" % (PORT, file_of(name))
            runs.setdefault(name, []).append(wrk(url, 1, script))
    site.stop()
    print(title)
    for name in names:
        print("  %-9s %8.1f requests/s  median %.2f ms  (median of %d runs)"
              % (name, statistics.median(r[0] for r in runs[name]),
                 statistics.median(r[1] for r in runs[name]), len(runs[name])))
    return runs


def uploads(site, build, work):
    """A 1 MB upload, vestrano against PHP; the peak memory of a 5 MB one."""
    names = ("vestrano",) + (("php",) if "php" in ALTERNATIVES else ())
    body = upload_body(1 << 20)
    path = os.path.join(work, "upload.body")
    with open(path, "wb") as f:
        f.write(body)
    script = os.path.join(work, "upload.lua")
    with open(script, "w") as f:
        f.write('local f = io.open("%s", "rb")\nwrk.method = "POST"\nwrk.body = f:read("*a")\n'
                'f:close()\nwrk.headers["Content-Type"] = "%s"\n' % (path, UPLOAD_TYPE))
    site.lighttpd(PORT, LIGHTTPD_EXTRA)
    for name in names:
        url = "http://127.0.0.1:%d/cgi-bin/%s" % (PORT, file_of(name))
        if not answers_sent(url, body, UPLOAD_TYPE):
            raise SystemExit("%s does not answer a 1 MB upload with the sent page" % name)
    runs = alternating_rounds(site, names, UPLOAD_ROUNDS, script, LIGHTTPD_EXTRA,
                              "1 MB upload, concurrency 1")
    count = {n: instructions(os.path.join(site.cgi_bin, file_of(n)), site.cgi_bin, body,
                             UPLOAD_TYPE) for n in names}
    for name in names:
        print("  instructions per request: %s %d" % (name, count[name]))
    if "php" in names:
        ratios = [a[0] / b[0] for a, b in zip(runs["vestrano"], runs["php"])]
        print("  vestrano/php requests per second: median %.2f; instructions php/vestrano %.1f"
              % (statistics.median(ratios), count["php"] / count["vestrano"]))
    large = upload_body(5 << 20)
    bound = (3 * len(large) + (1 << 20)) // 1024
    memory = {n: peak_memory_kb(os.path.join(site.cgi_bin, file_of(n)), build, large, UPLOAD_TYPE)
              for n in names}
    for name in names:
        print("  peak memory, 5 MB upload: %s %d KB (bound for vestrano: %d KB)"
              % (name, memory[name], bound))
    return {"runs": runs, "instructions": count, "memory_kb_5mb": memory,
            "memory_bound_kb": bound}


def tls_costs(program, work, env):
    """Instructions of one TLS request, and of its TLS set-up and handshake."""
    out_file = os.path.join(work, "callgrind-tls.out")
    proc = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out_file,
                           program], input=BODY.encode(), env=env, capture_output=True, cwd=work)
    total = int(re.search(rb"Collected : (\d+)", proc.stderr).group(1))
    tree = subprocess.run(["callgrind_annotate", "--inclusive=yes", out_file],
                          capture_output=True, text=True).stdout

    def inclusive(pattern):
        m = re.search(r"^\s*([\d,]+) .*%s" % pattern, tree, re.M)
        return int(m.group(1).replace(",", "")) if m else 0

    return {"total": total, "context": inclusive(r":SSL_CTX_new\b"),
            "certificates": inclusive(r":SSL_CTX_load_verify_locations\b"),
            "handshake": inclusive(r":SSL_connect\b")}


def tls_round(site, build, work):
    """vestrano and the alternatives, each submitting with STARTTLS and a login."""
    certs = os.path.join(work, "certs")
    os.makedirs(certs)
    certificates(certs)
    submission = Submission(os.path.join(work, "submission"), certs, RELAY_USER, RELAY_PASSWORD,
                            smtp_port=2526)
    conf = os.path.join(work, "relay.conf")
    with open(conf, "w") as f:
        f.write("relay = 127.0.0.1:587\nca = %s/ca.pem\nuser = %s\npassword = %s\n"
                % (certs, RELAY_USER, RELAY_PASSWORD))
    shutil.chown(conf, "root", "www-data")
    os.chmod(conf, 0o640)
    env = {"VESTRANO_CONFIG": conf, "BENCH_RELAY": "127.0.0.1:587", "BENCH_CA": certs + "/ca.pem",
           "BENCH_USER": RELAY_USER, "BENCH_PASSWORD": RELAY_PASSWORD}
    extra = ('server.modules += ( "mod_setenv" )\nsetenv.add-environment = ( %s )\n'
             % ", ".join('"%s" => "%s"' % item for item in env.items()))
    names = ("vestrano",) + (("php", "python", "msmtp") if ALTERNATIVES else ())
    shutil.copy(os.path.join(HERE, "alternatives", FILES["msmtp"]), site.cgi_bin)
    script = os.path.join(work, "post.lua")
    try:
        submission.start()
        site.lighttpd(PORT, extra)
        for name in names:
            if not answers_sent("http://127.0.0.1:%d/cgi-bin/%s" % (PORT, file_of(name))):
                raise SystemExit("%s does not answer with the sent page over TLS" % name)
        runs = alternating_rounds(
            site, names, TLS_ROUNDS, script, extra,
            "TLS round: STARTTLS and a login to Postfix's submission, concurrency 1")
        for name in names[1:]:
            ratios = [a[0] / b[0] for a, b in zip(runs["vestrano"], runs[name])]
            print("  vestrano/%s requests per second: median %.2f" % (name,
                                                                    statistics.median(ratios)))
        costs = tls_costs(os.path.join(site.cgi_bin, "vestrano.cgi"), site.cgi_bin,
                          dict(cgi_env("vestrano.cgi"), **env))
        print("  vestrano's TLS request: %(total)d instructions; SSL_CTX_new %(context)d, "
              "loading the trusted certificates %(certificates)d, the handshake %(handshake)d"
              % costs)
        if FASTCGI:
            costs["fastcgi_warm"], _ = warm_tls_instructions(site, work, conf, BODY.encode())
            # The relay made to offer no resumption: no session cache, no tickets.
            submission.postfix.configure("smtpd_tls_session_cache_timeout = 0",
                                         "tls_session_ticket_cipher =")
            time.sleep(2)  # for the reloaded services
            costs["fastcgi_warm_no_resumption"], _ = warm_tls_instructions(
                site, os.path.join(work, "cold"), conf, BODY.encode())
            print("  through the FastCGI responder, its worker warm: %(fastcgi_warm)d "
                  "instructions, %(fastcgi_warm_no_resumption)d when the relay offers no "
                  "resumption" % costs)
        return {"runs": runs, "instructions": costs}
    finally:
        site.stop()
        submission.stop()


def main(build):
    work = tempfile.mkdtemp(prefix="vestrano-bench-")
    os.chmod(work, 0o755)
    sink = subprocess.Popen(["smtp-sink", "-u", "nobody", "127.0.0.1:25", "1024"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    site = Site(os.path.join(work, "site"), build)
    shutil.copy(os.path.join(build, "baseline.cgi"), site.cgi_bin)
    if "calls" in PROGRAMS:
        shutil.copy(os.path.join(build, "calls.cgi"), site.cgi_bin)
    for name in ALTERNATIVES:
        shutil.copy(os.path.join(HERE, "alternatives", FILES[name]), site.cgi_bin)
    script = os.path.join(work, "post.lua")
    with open(script, "w") as f:
        f.write('wrk.method = "POST"\nwrk.body = "%s"\n'
                'wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"\n' % BODY)
    try:
        wait_for_port(25, "smtp-sink", proc=sink)
        if ONLY_FASTCGI:
            persistent = fastcgi_round(site, build, work, wrk_raw, answers_sent, ROUNDS,
                                       CONCURRENCY, script)
            tls = tls_round(site, build, work) if TLS else None
            with open(os.path.join(build, "results-fastcgi.json"), "w") as f:
                json.dump({"fastcgi": persistent, "tls": tls}, f, indent=1)
            return
        site.lighttpd(PORT, LIGHTTPD_EXTRA)
        for name in PROGRAMS:
            if not answers_sent("http://127.0.0.1:%d/cgi-bin/%s" % (PORT, file_of(name))):
                raise SystemExit("%s does not answer with the sent page" % name)
        results = {}
        for connections in CONCURRENCY:
            for round_no in range(ROUNDS):
                for name in PROGRAMS if round_no % 2 == 0 else reversed(PROGRAMS):
                    site.stop()  # a fresh lighttpd: its fork slows as its heap grows
                    site.lighttpd(PORT, LIGHTTPD_EXTRA)
                    url = "http://127.0.0.1:%d/cgi-bin/%s" % (PORT, file_of(name))
                    results.setdefault((name, connections), []).append(wrk(url, connections,
                                                                           script))
            print("concurrency %d" % connections)
            for name in PROGRAMS:
                runs = results[(name, connections)]
                print("  %-9s %8.0f requests/s  median %.2f ms  p99 %.2f ms   (median of %d runs)"
                      % (name, statistics.median(r[0] for r in runs),
                         statistics.median(r[1] for r in runs),
                         statistics.median(r[2] for r in runs), len(runs)))
            for name in COMPARED:
                ratios = [a[0] / b[0] for a, b in zip(results[(name, connections)],
                                                      results[("baseline", connections)])]
                print("  %s/baseline per round: %s  median %.3f"
                      % (name, " ".join("%.3f" % r for r in ratios), statistics.median(ratios)))
            for name in ALTERNATIVES:
                ratios = [a[0] / b[0] for a, b in zip(results[("vestrano", connections)],
                                                      results[(name, connections)])]
                print("  vestrano/%s per round: %s  median %.2f"
                      % (name, " ".join("%.1f" % r for r in ratios), statistics.median(ratios)))
        site.stop()
        memory = {n: peak_memory_kb(os.path.join(site.cgi_bin, file_of(n)), build)
                  for n in PROGRAMS}
        for name in COMPARED:
            print("peak memory of one process: %s %d KB, baseline %d KB, difference %d KB"
                  % (name, memory[name], memory["baseline"], memory[name] - memory["baseline"]))
        for name in ALTERNATIVES:
            print("peak memory of one process: %s %d KB, vestrano %d KB"
                  % (name, memory[name], memory["vestrano"]))
        # Under callgrind the interpreters would take minutes: the C programs only.
        count = {n: instructions(os.path.join(site.cgi_bin, file_of(n)), site.cgi_bin)
                 for n in PROGRAMS if n not in ALTERNATIVES}
        for name in COMPARED:
            print("instructions per request: %s %d, baseline %d, ratio %.3f"
                  % (name, count[name], count["baseline"], count[name] / count["baseline"]))
        upload = uploads(site, build, work)
        persistent = (fastcgi_round(site, build, work, wrk_raw, answers_sent, ROUNDS,
                                    CONCURRENCY, script) if FASTCGI else None)
        tls = tls_round(site, build, work) if TLS else None
        with open(os.path.join(build, "results.json"), "w") as f:
            json.dump({"rounds": ROUNDS, "seconds": SECONDS, "programs": PROGRAMS,
                       "runs": {n: {str(c): results[(n, c)] for c in CONCURRENCY}
                                for n in PROGRAMS},
                       "memory_kb": memory, "instructions": count, "upload": upload,
                       "tls": tls, "fastcgi": persistent}, f,
                      indent=1)
        print("results: %s" % os.path.join(build, "results.json"))
    finally:
        site.stop()
        sink.terminate()
        sink.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1])
