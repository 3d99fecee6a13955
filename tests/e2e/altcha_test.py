"""ALTCHA in a real browser, no third party: lighttpd serves a form with the
altcha widget (from the npm package the tests installed, served by the site
itself) and runs Vestrano with captcha = altcha; headless Chromium fetches a
challenge from the program's /altcha, solves it, and posts the form; Postfix
stores the message, once. The same payload posted again is refused. Usage:
altcha_test.py BUILD_DIR ALTCHA_PACKAGES_DIR"""

import os
import pwd
import shutil
import sys
import tempfile
import time
import traceback
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "blackbox"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
from harness import Checks  # noqa: E402
from servers import Postfix, Site  # noqa: E402
from browser import chromium  # noqa: E402

build = os.path.abspath(sys.argv[1])
packages = os.path.abspath(sys.argv[2])
checks = Checks()
PORT = 8093
PAGE = "http://127.0.0.1:%d/altcha.html" % PORT
PROGRAM = "http://127.0.0.1:%d/cgi-bin/vestrano.cgi" % PORT

FORM = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Contact</title>
<script type="module" src="/altcha.js"></script></head>
<body>
<form method="post" action="/cgi-bin/vestrano.cgi">
  <input type="hidden" name="SERVER" value="127.0.0.1">
  <input type="hidden" name="TO" value="sales">
  <input type="hidden" name="SUBJECT" value="From the site">
  <input name="FROM" type="email">
  <input name="name">
  <textarea name="message"></textarea>
  <altcha-widget challenge="/cgi-bin/vestrano.cgi/altcha" auto="onload"></altcha-widget>
  <button type="submit">Send</button>
</form>
</body></html>
"""


def write(path, text, mode=0o644, owner=None):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    if owner:
        os.chown(path, owner.pw_uid, owner.pw_gid)


def main():
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    www = pwd.getpwnam("www-data")
    root = tempfile.mkdtemp(prefix="vestrano-altcha-")
    os.chmod(root, 0o755)
    postfix = Postfix(os.path.join(root, "postfix"))
    site = Site(os.path.join(root, "site"), build)
    state = os.path.join(root, "state")
    os.mkdir(state, 0o700)
    os.chown(state, www.pw_uid, www.pw_gid)
    settings = os.path.join(root, "site.conf")
    write(settings, "servers = 127.0.0.1\nreferers = 127.0.0.1\ncaptcha = altcha\n"
          "captcha_secret = a key of the site's own\nstate = %s\n"
          "aliases = sales: sales@example.com\n" % state, 0o600, www)
    driver = None
    try:
        write(os.path.join(site.htdocs, "altcha.html"), FORM)
        shutil.copy(os.path.join(packages, "node_modules", "altcha", "dist", "main", "altcha.js"),
                    os.path.join(site.htdocs, "altcha.js"))
        postfix.start()
        # The shipped settings serve the widget; only the settings file is added.
        site.lighttpd(PORT, 'server.modules += ( "mod_setenv" )\n'
                      '$HTTP["url"] =~ "^/cgi-bin/" {\n'
                      '  setenv.add-environment = ( "VESTRANO_CONFIG" => "%s" )\n}\n' % settings)
        driver = chromium()
        before = len(postfix.messages())
        started = time.monotonic()
        driver.get(PAGE)
        payload = lambda d: d.find_element(By.NAME, "altcha").get_attribute("value")  # noqa: E731
        WebDriverWait(driver, 90).until(lambda d: payload(d))
        print("the widget solved the challenge in %.1f s (page load included)"
              % (time.monotonic() - started))
        solved = payload(driver)
        driver.find_element(By.NAME, "FROM").send_keys("erin@example.org")
        driver.find_element(By.NAME, "name").send_keys("Erin")
        driver.find_element(By.NAME, "message").send_keys("Hello from altcha-browser")
        driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        WebDriverWait(driver, 60).until(lambda d: d.current_url.startswith(PROGRAM))
        checks.true("the form's answer: sent", "Message sent" in driver.title or
                    "sent" in driver.page_source.lower(), driver.page_source[:300])
        messages = postfix.wait_messages(before + 1)
        mine = [m for m in messages if b"Hello from altcha-browser" in m]
        checks.equal("stored once", len(mine), 1)
        checks.true("to the alias's address, no payload in it",
                    mine and b"sales@example.com" in mine[0] and solved.encode() not in mine[0],
                    mine[0][:400] if mine else b"")
        # A robot that replays what the browser posted.
        form = urllib.parse.urlencode({"SERVER": "127.0.0.1", "TO": "sales", "FROM": "r@x.org",
                                       "name": "Robot", "message": "again", "altcha": solved})
        request = urllib.request.Request(PROGRAM, form.encode(),
                                         {"Origin": "http://127.0.0.1:%d" % PORT})
        answer = urllib.request.urlopen(request, timeout=30).read()
        checks.true("the payload replayed: not solved", b"Captcha not solved!" in answer,
                    answer[:300])
        time.sleep(1)
        checks.equal("the payload replayed: nothing more stored",
                     len([m for m in postfix.messages() if b"Robot" in m]), 0)
    except Exception:
        traceback.print_exc()
        checks.true("the test ran to its end", False)
    finally:
        if driver:
            driver.quit()
        site.stop()
        postfix.stop()
    checks.finish()


main()
