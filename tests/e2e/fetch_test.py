"""The fetch() example in a real browser, across origins: lighttpd serves
examples/fetch.html on http://localhost:8091, Vestrano runs behind another
lighttpd on http://127.0.0.1:8092, Postfix stores what it takes. Headless
Chromium shows the success and a refusal in the page; with JavaScript off the
same form gets sent.html; with the redirect setting it lands on the site's
thank-you page. Usage: fetch_test.py BUILD_DIR"""

import os
import sys
import tempfile
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "blackbox"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
from harness import Checks  # noqa: E402
from servers import Postfix, Site  # noqa: E402
from browser import chromium  # noqa: E402

build = os.path.abspath(sys.argv[1])
checks = Checks()
PAGES, PROGRAM = 8091, 8092
PAGE = "http://localhost:%d/fetch.html" % PAGES
THANKS = "http://localhost:%d/thanks.html" % PAGES
SETTINGS = "servers = 127.0.0.1\nreferers = localhost\nhoneypot = website\nrequired = name\n"


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def fill_in(driver, by, token, name="Erin"):
    driver.get(PAGE)
    driver.find_element(by.NAME, "FROM").send_keys("erin@example.org")
    driver.find_element(by.NAME, "name").send_keys(name)
    driver.find_element(by.NAME, "message").send_keys("Hello from " + token)
    driver.find_element(by.CSS_SELECTOR, "button[type=submit]").click()


def stored(postfix, token, before):
    messages = postfix.wait_messages(before + 1)
    return sum(1 for m in messages if ("Hello from " + token).encode() in m)


def scripted(postfix):
    """JavaScript on: the answer in the page, from the other origin."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    driver = chromium()
    try:
        status = lambda d: d.find_element(By.ID, "status").text  # noqa: E731
        before = len(postfix.messages())
        fill_in(driver, By, "fetch-1")
        WebDriverWait(driver, 60).until(lambda d: status(d) not in ("", "Sending..."))
        checks.equal("fetch: success shown", status(driver), "Thank you, your message has been sent.")
        checks.equal("fetch: the page stayed", driver.current_url, PAGE)
        checks.equal("fetch: stored once", stored(postfix, "fetch-1", before), 1)

        fill_in(driver, By, "fetch-2", name="")
        WebDriverWait(driver, 60).until(lambda d: status(d) not in ("", "Sending..."))
        checks.equal("fetch: a refusal shown", status(driver), "Required field missing: name!")
        checks.equal("fetch: nothing more stored", len(postfix.messages()), before + 1)
    finally:
        driver.quit()


def plain(postfix, expected_title, expected_url, token):
    """JavaScript off: the same form posts as any form."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    driver = chromium(javascript=False)
    try:
        before = len(postfix.messages())
        fill_in(driver, By, token)
        WebDriverWait(driver, 60).until(lambda d: d.title == expected_title)
        checks.equal(token + ": lands on", driver.current_url.split("?")[0], expected_url)
        checks.equal(token + ": stored once", stored(postfix, token, before), 1)
    finally:
        driver.quit()


def main():
    root = tempfile.mkdtemp(prefix="vestrano-fetch-")
    os.chmod(root, 0o755)
    postfix = Postfix(os.path.join(root, "postfix"))
    pages = Site(os.path.join(root, "pages"), build)
    program = Site(os.path.join(root, "program"), build)
    settings_path = os.path.join(root, "site.conf")
    try:
        with open(os.path.join(HERE, "..", "..", "examples", "fetch.html")) as f:
            example = f.read()
        write(os.path.join(pages.htdocs, "fetch.html"), example.replace(
            'action="/cgi-bin/vestrano.cgi"',
            'action="http://127.0.0.1:%d/cgi-bin/vestrano.cgi"' % PROGRAM))
        write(os.path.join(pages.htdocs, "thanks.html"),
              "<!DOCTYPE html><title>Thank you</title><p>We will answer soon.</p>\n")
        write(settings_path, SETTINGS)
        postfix.start()
        pages.lighttpd(PAGES)
        program.lighttpd(PROGRAM, 'server.modules += ( "mod_setenv" )\n'
                         'setenv.add-environment = ( "VESTRANO_CONFIG" => "%s" )\n'
                         % settings_path)
        scripted(postfix)
        plain(postfix, "Message sent",
              "http://127.0.0.1:%d/cgi-bin/vestrano.cgi" % PROGRAM, "no-script")
        write(settings_path, SETTINGS + "redirect = %s\n" % THANKS)
        plain(postfix, "Thank you", THANKS, "redirected")
    except Exception:
        traceback.print_exc()
        checks.true("the test ran to its end", False)
    finally:
        pages.stop()
        program.stop()
        postfix.stop()
    checks.finish()


main()
