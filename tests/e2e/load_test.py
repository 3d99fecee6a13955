"""Load with nothing lost: 500 distinct forms posted through lighttpd, 32 at a
time, to Postfix; every answer must be the sent page and the Maildir must
hold each message exactly once with its own fields. In a private network
namespace. Usage: load_test.py BUILD_DIR [FORMS] [CONCURRENCY]"""

import concurrent.futures
import hashlib
import http.client
import os
import shutil
import sys
import tempfile
import time
import traceback
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
from servers import Postfix, Site  # noqa: E402

build = os.path.abspath(sys.argv[1])
FORMS = int(sys.argv[2]) if len(sys.argv) > 2 else 500
CONCURRENCY = int(sys.argv[3]) if len(sys.argv) > 3 else 32
PORT = 8085


def form(i):
    token = hashlib.sha256(b"form %d" % i).hexdigest()[:16]
    return [("SERVER", "127.0.0.1"), ("FROM", "visitor%d@example.org" % i),
            ("TO", "sales@example.com"), ("SUBJECT", "Load %d" % i), ("n", str(i)),
            ("token", token), ("msg", "Order %d\r\n.line %s & <more>" % (i, token))]


def body_of(fields):
    free = [(k, v) for k, v in fields if k not in ("SERVER", "FROM", "TO", "SUBJECT")]
    return ("".join("%s: %s\n" % (k, v) for k, v in free).replace("\r\n", "\n") + "\n\n").encode()


def post(i):
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=120)
    conn.request("POST", "/cgi-bin/vestrano.cgi", body=urllib.parse.urlencode(form(i)),
                 headers={"Content-Type": "application/x-www-form-urlencoded"})
    resp = conn.getresponse()
    page = resp.read()
    conn.close()
    return resp.status == 200 and b"message has been sent" in page and \
        ("<b>token:</b> %s<br>" % dict(form(i))["token"]).encode() in page


def main():
    root = tempfile.mkdtemp(prefix="vestrano-load-")
    os.chmod(root, 0o755)
    postfix = Postfix(os.path.join(root, "postfix"))
    site = Site(os.path.join(root, "site"), build)
    ok = False
    try:
        postfix.start()
        site.lighttpd(PORT)
        start = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(CONCURRENCY) as pool:
            answers = list(pool.map(post, range(FORMS)))
        answered = sum(answers)
        messages = postfix.wait_messages(FORMS, seconds=120)
        elapsed = time.monotonic() - start
        seen = {}
        intact = 0
        for raw in messages:
            head, _, body = raw.partition(b"\n\n")
            subject = [line for line in head.split(b"\n") if line.startswith(b"Subject: Load ")]
            if not subject:
                continue
            i = int(subject[0].split()[-1])
            seen[i] = seen.get(i, 0) + 1
            intact += body == body_of(form(i))
        delivered = len(seen)
        duplicates = sum(count - 1 for count in seen.values())
        lost = FORMS - delivered
        print("forms %d, concurrency %d: answered %d, delivered %d, intact %d, duplicates %d, "
              "lost %d, time %.1f s (%.0f forms/s)" % (FORMS, CONCURRENCY, answered, delivered,
                                                     intact, duplicates, lost, elapsed,
                                                     FORMS / elapsed))
        ok = answered == FORMS and delivered == FORMS and intact == FORMS and duplicates == 0
        if not ok:
            print(postfix.log()[-2000:])
    except Exception:
        traceback.print_exc()
    finally:
        site.stop()
        postfix.stop()
        shutil.rmtree(root, ignore_errors=True)
    print("%d passed, %d failed" % (1, 0) if ok else "0 passed, 1 failed")
    sys.exit(0 if ok else 1)


main()
