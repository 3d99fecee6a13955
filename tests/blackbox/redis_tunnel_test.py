"""The route docs/hosts.md gives to a Redis across an untrusted network:
Debian's redis-server speaking TLS alone (its plain port closed), stunnel
on the web host as a client that checks the Redis's certificate against
the site's CA, and the state URL naming stunnel's local port. The rate
limit counts through it exactly; a tunnel that meets a certificate it
cannot trust, or no Redis at all, refuses each form with "Limit not
checked!" and mails nothing. Against the scripted peer on 127.0.0.1:25.
Usage: redis_tunnel_test.py VESTRANO"""

import atexit
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import verify_service
from harness import Checks, run
from smtp_peer import Peer

exe = sys.argv[1]
checks = Checks()
scratch = tempfile.mkdtemp(prefix="vestrano-tunnel-")
REDIS_TLS, TUNNEL, WRONG_TUNNEL = 6393, 6380, 6381
G, OK, GO, BYE = b"220 mx.test ready\r\n", b"250 ok\r\n", b"354 go ahead\r\n", b"221 bye\r\n"
HAPPY = [G, OK, OK, OK, GO, OK, BYE]
QUERY = "FROM=ann%40example.com&TO=bob%40example.org&SUBJECT=Hi&name=Ann"
started = []

verify_service.make_certificates(scratch)
# Another CA, which never signed the Redis's certificate.
other = os.path.join(scratch, "other")
os.mkdir(other)
verify_service.make_certificates(other)


def wait_for(port):
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("nothing listens on %d" % port)


def start(argv):
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    started.append(proc)
    return proc


@atexit.register
def stop():
    for proc in started:
        if proc.poll() is None:
            proc.terminate()
            proc.wait(10)


def tunnel(port, ca):
    """stunnel as the web host runs it: a client that checks the Redis."""
    conf = os.path.join(scratch, "stunnel-%d.conf" % port)
    with open(conf, "w") as f:
        f.write("foreground = yes\npid =\n[redis]\nclient = yes\naccept = 127.0.0.1:%d\n"
                "connect = 127.0.0.1:%d\nverifyChain = yes\nCAfile = %s\n"
                "checkIP = 127.0.0.1\n" % (port, REDIS_TLS, ca))
    start(["stunnel4", conf])
    wait_for(port)


def settings(name, port):
    path = os.path.join(scratch, name + ".conf")
    with open(path, "w") as f:
        f.write("relay = 127.0.0.1:25\ntls = off\ntimeout = 2\nstate = "
                "redis://forms:forms-secret@127.0.0.1:%d/0\nrate_limit = 3/1h\n" % port)
    os.chmod(path, 0o600)
    return path


def post(config, client):
    env = {"REQUEST_METHOD": "POST", "REMOTE_ADDR": client, "CONTENT_LENGTH": str(len(QUERY)),
           "VESTRANO_CONFIG": config, "HTTP_ACCEPT": "application/json"}
    return run(exe, env, QUERY.encode())[0]


redis = start(["redis-server", "--port", "0", "--tls-port", str(REDIS_TLS), "--bind",
               "127.0.0.1", "--tls-cert-file", os.path.join(scratch, "service.pem"),
               "--tls-key-file", os.path.join(scratch, "service.key"), "--tls-auth-clients",
               "no", "--save", "", "--appendonly", "no", "--dir", scratch, "--user", "forms",
               "on", ">forms-secret", "~vestrano:*", "+@all"])
wait_for(REDIS_TLS)
tunnel(TUNNEL, os.path.join(scratch, "ca.pem"))
tunnel(WRONG_TUNNEL, os.path.join(other, "ca.pem"))

# Through the tunnel: three forms a client, counted in the Redis.
through = settings("through", TUNNEL)
peer = Peer(HAPPY, count=3)
answers = [post(through, "198.51.100.7") for _ in range(4)]
peer.finish()
checks.equal("tunnel: three forms go through", sum(b'"ok":true' in a for a in answers), 3)
checks.true("tunnel: the fourth is limited", b"rate-limited" in answers[3], answers[3][-300:])
checks.equal("tunnel: each mailed", peer.received.count(b"\r\n.\r\n"), 3)
keys = subprocess.run(["redis-cli", "--tls", "--cacert", os.path.join(scratch, "ca.pem"), "-p",
                       str(REDIS_TLS), "--user", "forms", "--pass", "forms-secret",
                       "--no-auth-warning", "--scan", "--pattern", "vestrano:*"],
                      capture_output=True).stdout
checks.true("tunnel: the counts are in the Redis", keys.strip() != b"", keys)
checks.true("the Redis has no plain port", subprocess.run(
    ["redis-cli", "-p", "6379", "PING"], capture_output=True).stdout.strip() != b"PONG")

# A certificate the tunnel cannot trust: nothing reaches a Redis, nothing is mailed.
wrong = settings("wrong", WRONG_TUNNEL)
refused = post(wrong, "198.51.100.8")
checks.true("untrusted: Limit not checked", b"rate-limit-unavailable" in refused, refused[-300:])

# The Redis gone: the same.
redis.terminate()
redis.wait(10)
gone = post(through, "198.51.100.9")
checks.true("no Redis: Limit not checked", b"rate-limit-unavailable" in gone, gone[-300:])

shutil.rmtree(scratch, ignore_errors=True)
checks.finish()
