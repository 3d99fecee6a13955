"""The README on a bare Debian 12: a minimal system (debootstrap's minbase,
plus git, curl and ca-certificates) with this checkout cloned into root's
own folder, which no other user can enter. In one copy of it the README's
first command (the demo) runs from nothing: it must install what it needs,
build, serve the sample form and catch its mail, and leave nothing behind
on Ctrl-C. In a second copy the README's Debian build line makes the
package. Both commands are read from README.md itself. In a third, the
ALTCHA cross-checks' solver runs on the Node.js that Debian 12 ships.

Each copy runs in mount and pid namespaces of its own, so that nothing it
mounts or starts outlives it. Needs root and the Debian archive."""

import os
import re
import shutil
import subprocess
import sys
import threading
import traceback

SOURCE, WORK = sys.argv[1], sys.argv[2]
# --suite: the README's second command too (every test, 15 minutes and more),
# in a third copy; by hand, not in the suite itself.
SUITE_TOO = "--suite" in sys.argv[3:]
SUITE, MIRROR = "bookworm", "http://deb.debian.org/debian"
failures = []


shown = set()


def check(what, ok, detail=""):
    # A run's output is shown once, at its first failure.
    detail = str(detail)[-6000:]
    print("%s: %s%s" % ("ok" if ok else "FAIL", what,
                        "\n" + detail if not ok and detail not in shown else ""))
    sys.stdout.flush()
    if not ok:
        failures.append(what)
        shown.add(detail)


def readme_commands():
    """The README's two opening commands, and the Debian build line."""
    with open(os.path.join(SOURCE, "README.md")) as f:
        text = f.read()
    blocks = re.findall(r"^```[^\n]*\n(.*?)^```", text, re.M | re.S)
    first, second = blocks[0].splitlines()[:2]
    install = text.split("## Install on Debian or Ubuntu", 1)[1]
    build = re.search(r"^```[^\n]*\n(.*?)\n", install, re.M).group(1)
    return first, second, build


def as_root(command):
    # A bare system has no sudo, and its one user is root already.
    return re.sub(r"(^|&& |; )sudo ", r"\1", command)


def make_base(base):
    shutil.rmtree(base, ignore_errors=True)
    subprocess.run(["debootstrap", "--variant=minbase", "--include=git,curl,ca-certificates",
                    SUITE, base, MIRROR], check=True, stdout=subprocess.DEVNULL)
    # The registries are reached through this machine's certificates and npm settings.
    local = "/usr/local/share/ca-certificates"
    if os.path.isdir(local):
        shutil.copytree(local, base + local, dirs_exist_ok=True)
    for npmrc in ("/etc/npmrc", "/usr/etc/npmrc", "/root/.npmrc"):
        if os.path.exists(npmrc):
            os.makedirs(os.path.dirname(base + npmrc), exist_ok=True)
            shutil.copy(npmrc, base + npmrc)
    shutil.copy("/etc/resolv.conf", base + "/etc/resolv.conf")
    # What a person answers at apt's prompts.
    with open(base + "/etc/apt/apt.conf.d/90yes", "w") as f:
        f.write('APT::Get::Assume-Yes "true";\n')
    subprocess.run(["chroot", base, "update-ca-certificates"], check=True,
                   stdout=subprocess.DEVNULL)


def in_chroot(root, script, timeout):
    """script run by bash in the chroot at root, in the clone, with the
    chroot's root bound onto itself (so that unshare --propagation works in
    it) and its own /proc, /dev and /sys; its output and status."""
    mounts = """set -e
mount --make-rprivate /
mount --bind "$0" "$0"
mount -t proc proc "$0/proc"
mount --rbind /dev "$0/dev"
mount --rbind /sys "$0/sys"
mount -t tmpfs tmpfs "$0/run"
exec chroot "$0" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    TERM=dumb LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive /bin/bash -c "cd /root/vestrano && $1"
"""
    proc = subprocess.run(["unshare", "-m", "-p", "-f", "--kill-child", "sh", "-c", mounts, root,
                           script], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=timeout)
    return proc.returncode, proc.stdout.decode(errors="replace")


# Inside the chroot: the demo as a job of its own, the sample form posted
# as a browser posts it, its message found, then Ctrl-C as a person gives it.
DEMO = r"""
set -m  # the demo in a process group of its own, as a terminal runs it
%s > /root/demo.out 2>&1 &
demo=$!
for i in $(seq 1800); do
    grep -q "^Open http://127.0.0.1:8080/" /root/demo.out && break
    kill -0 $demo 2>/dev/null || { echo "the demo ended:"; cat /root/demo.out; exit 1; }
    sleep 1
done
grep -q "^Open http://127.0.0.1:8080/" /root/demo.out || { echo "no start"; cat /root/demo.out; exit 1; }
curl -sS -o /root/page.html -w "status %%{http_code}\n" -e http://127.0.0.1:8080/ \
    --data-urlencode SERVER=127.0.0.1 --data-urlencode TO=webmaster@example.com \
    --data-urlencode FROM=ann@example.com --data-urlencode "SUBJECT=Contact form" \
    --data-urlencode "name=Ann Example" --data-urlencode phone=555-0100 \
    --data-urlencode "message=Hello from a bare system" --data-urlencode website= \
    http://127.0.0.1:8080/cgi-bin/vestrano.cgi
grep -q "has been sent" /root/page.html || { echo "page:"; cat /root/page.html; }
for i in $(seq 50); do
    found=$(grep -l "Hello from a bare system" build-demo/demo/Maildir/new/* 2>/dev/null || true)
    [ -n "$found" ] && break
    sleep 0.2
done
[ -n "$found" ] && echo "message stored" || echo "no message"
kill -INT -- -$demo
wait $demo; echo "demo status $?"
cat /root/demo.out
left=$(ls -d /tmp/vestrano-demo-* 2>/dev/null || true)
echo "left in /tmp: [$left]"
"""


# Debian 12's own Node.js (18), which the README's second command installs
# where none is: the ALTCHA cross-checks' solver makes, solves and verifies
# a challenge with altcha-lib there.
NODE = r"""
apt-get install -qq nodejs npm > /dev/null
cd tests/altcha && npm install --no-audit --no-fund --loglevel=error > /dev/null
node --version
node solve.mjs create "a key" SHA-256 1 | node solve.mjs solve | node solve.mjs verify "a key"
"""


def main():
    first, second, build = readme_commands()
    check("the README's first command is the demo", first == "bash scripts/demo.sh", first)
    os.makedirs(WORK, exist_ok=True)
    base = os.path.join(WORK, "base")
    make_base(base)
    roots = {}
    for name in ("demo", "package", "node") + (("suite",) if SUITE_TOO else ()):
        roots[name] = os.path.join(WORK, name)
        shutil.rmtree(roots[name], ignore_errors=True)
        subprocess.run(["cp", "-a", base, roots[name]], check=True)
        # Root's own folder, 0700 as debootstrap makes it, as a root user clones.
        subprocess.run(["git", "clone", "-q", SOURCE, roots[name] + "/root/vestrano"], check=True)
    results = {}

    def run(name, script):
        try:
            results[name] = in_chroot(roots[name], script, 7200 if name == "suite" else 3000)
        except Exception:
            results[name] = (-1, traceback.format_exc())

    threads = [threading.Thread(target=run, args=("demo", DEMO % first)),
               threading.Thread(target=run, args=("package", as_root(build))),
               threading.Thread(target=run, args=("node", NODE))]
    if SUITE_TOO:
        threads.append(threading.Thread(target=run, args=("suite", second)))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for name, (_, out) in results.items():
        with open(os.path.join(WORK, name + ".log"), "w") as f:
            f.write(out)
    status, out = results["demo"]
    check("the demo started, served the form and caught its mail", "message stored" in out, out)
    check("the page says the message was sent", "page:" not in out and "status 200" in out, out)
    check("Ctrl-C ends the demo cleanly", "demo status 0" in out and "demo: stopped" in out, out)
    check("Ctrl-C leaves nothing in the temporary folder", "left in /tmp: []" in out, out)
    status, out = results["package"]
    debs = [n for n in os.listdir(roots["package"] + "/root") if n.endswith(".deb")]
    check("the Debian build line makes the package", status == 0 and debs, out)
    status, out = results["node"]
    check("altcha-lib's cross-checks run on Debian's Node.js",
          status == 0 and re.search(r"^v18\.", out, re.M) and out.endswith("true"), out)
    if SUITE_TOO:
        status, out = results["suite"]
        check("the README's second command passes", status == 0, out)
    for root in roots.values():
        shutil.rmtree(root, ignore_errors=True)
    shutil.rmtree(base, ignore_errors=True)
    print("%d failed" % len(failures) if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
