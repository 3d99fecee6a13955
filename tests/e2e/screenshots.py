"""The README's pictures: starts the demo's servers privately (lighttpd with
the demo's build, aiosmtpd, in a network namespace of their own), has
headless Chromium fill in the sample form and send it, and saves
OUT_DIR/form.png and OUT_DIR/answer.png. Debian 12, as root.
Usage: python3 tests/e2e/screenshots.py OUT_DIR [DEMO_CGI]
Without DEMO_CGI it builds the demo's program into build-demo first."""

import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "scripts"))
PORT = 8080
PRIVATE = "VESTRANO_SCREENSHOTS_PRIVATE"


def private():
    """Runs this script again in a network namespace of its own, so that
    its servers take no port of the machine's."""
    subprocess.run(["bash", os.path.join(SOURCE, "scripts", "install-packages.sh"), "cmake",
                    "g++", "make", "python3", "netbase", "iproute2", "util-linux", "lighttpd",
                    "python3-aiosmtpd", "chromium", "chromium-driver", "python3-selenium"],
                   check=True)
    if len(sys.argv) < 3:
        subprocess.run(["bash", os.path.join(SOURCE, "scripts", "build-demo.sh")], check=True)
        sys.argv.append(os.path.join(SOURCE, "build-demo", "vestrano.cgi"))
    env = dict(os.environ, **{PRIVATE: "1"})
    args = [os.path.abspath(a) for a in sys.argv[1:3]]
    return subprocess.run(["unshare", "-n", "sh", "-c",
                           'ip link set lo up && exec /usr/bin/python3 "$0" "$@"',
                           os.path.abspath(__file__)] + args, env=env).returncode


def shoot(out_dir, demo_cgi):
    import shutil

    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions
    from selenium.webdriver.support.ui import WebDriverWait

    from browser import chromium
    from servers import Catcher, Site

    os.makedirs(out_dir, exist_ok=True)
    root = tempfile.mkdtemp(prefix="vestrano-shots-")
    os.chmod(root, 0o755)
    # The build tree the program came from installs the templates beside it.
    build = os.path.dirname(demo_cgi)
    while not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        build = os.path.dirname(build)
    site = Site(os.path.join(root, "site"), build)
    shutil.copy(demo_cgi, os.path.join(site.cgi_bin, "vestrano.cgi"))
    catcher = Catcher(os.path.join(root, "catcher"))
    driver = None
    try:
        catcher.start()
        site.lighttpd(PORT)
        driver = chromium(900, 920)
        driver.get("http://127.0.0.1:%d/" % PORT)
        driver.find_element(By.NAME, "FROM").send_keys("zoe.angstrom@example.org")
        driver.find_element(By.NAME, "name").send_keys("Zoë Ångström")
        driver.find_element(By.NAME, "phone").send_keys("+46 8 123 45 67")
        driver.find_element(By.NAME, "message").send_keys(
            "Hello, could you send me a price list?\nThank you, Zoë")
        driver.save_screenshot(os.path.join(out_dir, "form.png"))
        driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        WebDriverWait(driver, 60).until(expected_conditions.presence_of_element_located(
            (By.CSS_SELECTOR, ".fields")))
        driver.save_screenshot(os.path.join(out_dir, "answer.png"))
        if driver.title != "Message sent" or not catcher.wait_messages(1):
            print("screenshots: the form was not sent", file=sys.stderr)
            return 1
        print("wrote %s and %s" % (os.path.join(out_dir, "form.png"),
                                   os.path.join(out_dir, "answer.png")))
        return 0
    finally:
        if driver:
            driver.quit()
        site.stop()
        catcher.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    if os.environ.get(PRIVATE) != "1":
        sys.exit(private())
    sys.exit(shoot(sys.argv[1], sys.argv[2]))
