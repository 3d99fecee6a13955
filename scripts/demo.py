"""Runs the demo: lighttpd serving examples/form.html and vestrano.cgi on
127.0.0.1:8080, aiosmtpd storing each message in BUILD/demo/Maildir on
127.0.0.1:25. One line per message received; Ctrl-C stops everything."""

import email
import email.policy
import os
import shutil
import signal
import sys
import tempfile
import time

from servers import Catcher, Site, StartError, port_free

WEB, MAIL = 8080, 25


def main(build):
    for port, what in ((WEB, "web server"), (MAIL, "mail catcher")):
        if not port_free(port):
            print("demo: port %d (%s) is taken or cannot be bound; free it first" % (port, what),
                  file=sys.stderr)
            return 1
    catcher = Catcher(os.path.join(os.path.abspath(build), "demo"))
    maildir = catcher.maildir
    # The web server's user must reach the site, so it lives outside the build tree.
    stop = []
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    root = tempfile.mkdtemp(prefix="vestrano-demo-")
    site = None
    try:
        os.chmod(root, 0o755)
        site = Site(root, build)
        catcher.start()
        site.lighttpd(WEB)
        print("Open http://127.0.0.1:%d/ and send the form." % WEB)
        print("Messages land in %s/new (Ctrl-C stops everything)." % maildir)
        sys.stdout.flush()
        new = os.path.join(maildir, "new")
        seen = set(os.listdir(new))
        while not stop:
            if catcher.proc.poll() is not None or site.processes[-1].poll() is not None:
                print("demo: a server stopped unexpectedly", file=sys.stderr)
                return 1
            for name in sorted(set(os.listdir(new)) - seen):
                seen.add(name)
                with open(os.path.join(new, name), "rb") as f:
                    msg = email.message_from_binary_file(f, policy=email.policy.default)
                print("message from %s to %s, \"%s\": %s" % (msg["From"], msg["To"],
                      msg["Subject"], os.path.join(new, name)))
                sys.stdout.flush()
            time.sleep(0.3)
        return 0
    except StartError as e:
        print("demo: %s" % e, file=sys.stderr)
        return 1
    finally:
        if site:
            site.stop()
        catcher.stop()
        # The site holds a copy of the program: nothing of the demo stays behind.
        shutil.rmtree(root, ignore_errors=True)
        print("demo: stopped")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
