"""End to end, with real programs from Debian's packages, in a private network
namespace: lighttpd, Apache and nginx+fcgiwrap run the installed vestrano.cgi
for a GET and a POST form; Postfix stores what it accepts in a Maildir; a
headless Chromium fills in the sample form, sent to a build with the demo's
honeypot and referring sites, and an upload form with a long Greek message
and a 1 MB file, through lighttpd and through Apache; a build locked to its
allow-lists delivers only what they allow; one installed program serves two
sites of one Apache, each with its own settings file.
Usage: e2e_test.py BUILD_DIR LOCKED_CGI DEMO_CGI"""

import email
import email.policy
import hashlib
import http.client
import grp
import os
import shutil
import sys
import tempfile
import time
import traceback
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "blackbox"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
from harness import CLOSING, NINE, Checks, answer_page  # noqa: E402
from servers import Postfix, Site, wait_until  # noqa: E402
from browser import chromium  # noqa: E402
from sample import (ask, fields, send_by_get_and_post, serves_beside_the_form,  # noqa: E402
                    stored_as_sent)

build = os.path.abspath(sys.argv[1])
locked = os.path.abspath(sys.argv[2])
demo = os.path.abspath(sys.argv[3])
artefacts = os.path.join(build, "e2e")
os.makedirs(artefacts, exist_ok=True)
checks = Checks()
SERVERS = {"lighttpd": 8081, "apache": 8082, "nginx": 8083}


def check_stored(name, messages, form):
    stored_as_sent(checks, name, messages, form)


def allow_lists(site, postfix, sent, error):
    """The locked build allows the servers localhost and mail.example.org and
    the recipients ann@example.com and anyone at example.org."""
    shutil.copy(locked, os.path.join(site.cgi_bin, "locked.cgi"))
    port = SERVERS["lighttpd"]
    before = len(postfix.messages())
    form = [("SERVER", "localhost"), ("FROM", "ann@example.com"), ("TO", "Sales@Example.ORG"),
            ("SUBJECT", "Allowed"), ("name", "Ann <Admin>"), (".dot", "x"), ("msg", "allowed")]
    _, _, body = ask(port, "POST", form, "locked.cgi")
    checks.equal("allow-lists: allowed form: page", body, answer_page(sent, form))
    check_stored("allow-lists: allowed form", postfix.wait_messages(before + 1), form)
    form[0] = ("SERVER", "127.0.0.1")
    _, _, body = ask(port, "POST", form, "locked.cgi")
    checks.equal("allow-lists: server not allowed", body, b"\r\nServer not allowed!<br>" + CLOSING)
    form[0] = ("SERVER", "localhost")
    form[2] = ("TO", "eve@evil.test")
    _, _, body = ask(port, "POST", form, "locked.cgi")
    checks.equal("allow-lists: recipient not allowed", body,
                 b"\r\nRecipient not allowed!<br>\r\n" + answer_page(error, form)[2:])
    time.sleep(0.5)
    checks.equal("allow-lists: nothing more stored", len(postfix.messages()), before + 1)


def fill_in(driver, by, subject):
    """The sample form as a visitor fills it in."""
    driver.get("http://127.0.0.1:%d/" % SERVERS["lighttpd"])
    driver.find_element(by.NAME, "FROM").send_keys("carol@example.org")
    field = driver.find_element(by.NAME, "SUBJECT")
    field.clear()
    field.send_keys(subject)
    driver.find_element(by.NAME, "name").send_keys("Carol")
    driver.find_element(by.NAME, "phone").send_keys("+1 555 0100")
    driver.find_element(by.NAME, "message").send_keys("Hello,\n.world & <friends>")


def browser(site, postfix):
    """The sample form in Chromium, sent to the demo's build: its honeypot
    and its list of referring sites at work."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions
    from selenium.webdriver.support.ui import WebDriverWait

    shutil.copy(demo, os.path.join(site.cgi_bin, "vestrano.cgi"))
    answered = expected_conditions.presence_of_element_located((By.CSS_SELECTOR, ".fields"))
    listing_expected = "name: Carol\nphone: +1 555 0100\nmessage: Hello, .world & <friends>"
    before = len(postfix.messages())
    driver = chromium()
    try:
        fill_in(driver, By, "From the browser")
        trap = driver.find_element(By.NAME, "website")
        checks.true("browser: honeypot out of sight", trap.rect["x"] + trap.rect["width"] < 0,
                    trap.rect)
        driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        WebDriverWait(driver, 60).until(answered)
        shot = os.path.join(artefacts, "answer.png")
        driver.save_screenshot(shot)
        checks.true("browser: screenshot saved", os.path.getsize(shot) > 1000)
        checks.equal("browser: answer page title", driver.title, "Message sent")
        checks.equal("browser: listing", driver.find_element(By.CSS_SELECTOR, ".fields").text,
                     listing_expected)
        form = [("SERVER", "127.0.0.1"), ("FROM", "carol@example.org"),
                ("TO", "webmaster@example.com"), ("SUBJECT", "From the browser"),
                ("name", "Carol"), ("phone", "+1 555 0100"),
                ("message", "Hello,\r\n.world & <friends>")]
        check_stored("browser", postfix.wait_messages(before + 1), form)

        # A robot fills in every field, the hidden one too.
        fill_in(driver, By, "From a robot")
        driver.execute_script("document.getElementsByName('website')[0].value = "
                              "'http://spam.test/';")
        driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        WebDriverWait(driver, 60).until(answered)
        checks.equal("browser: honeypot filled: page says sent", driver.title, "Message sent")
        checks.equal("browser: honeypot filled: listing", driver.find_element(
            By.CSS_SELECTOR, ".fields").text, listing_expected)
    finally:
        driver.quit()
    # A post crafted on another site.
    conn = http.client.HTTPConnection("127.0.0.1", SERVERS["lighttpd"], timeout=60)
    conn.request("POST", "/cgi-bin/vestrano.cgi", body=urllib.parse.urlencode(form),
                 headers={"Content-Type": "application/x-www-form-urlencoded",
                          "Origin": "https://evil.test"})
    page = conn.getresponse().read()
    conn.close()
    checks.true("foreign Origin: refused", page.startswith(b"\r\nReferer not allowed!<br>\r\n"),
                page[:200])
    time.sleep(2)
    checks.equal("robot and foreign post: nothing stored", len(postfix.messages()), before + 1)


UPLOAD_FORM = """<!DOCTYPE html>
<html lang="el"><head><meta charset="utf-8"><title>Upload</title></head><body>
<form method="post" action="/cgi-bin/vestrano.cgi" enctype="multipart/form-data">
<input type="hidden" name="SERVER" value="127.0.0.1">
<input type="hidden" name="TO" value="webmaster@example.com">
<input type="hidden" name="FROM" value="dora@example.org">
<input type="text" name="SUBJECT">
<textarea name="message"></textarea>
<input type="file" name="attachment">
<button type="submit">Send</button>
</form></body></html>
"""
# 6,000 characters of Greek, no line breaks: one body line far past 998 octets.
GREEK = ("Καλημέρα σας, θα ήθελα να μάθω περισσότερα για τα προϊόντα σας "
         "και τους χρόνους παράδοσης. Ευχαριστώ πολύ! ") * 60
GREEK = GREEK[:6000]


def upload(site, postfix):
    """A visitor in Chromium types a long Greek message and chooses a 1 MB
    binary file, through lighttpd and through Apache."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions
    from selenium.webdriver.support.ui import WebDriverWait

    with open(os.path.join(site.htdocs, "upload.html"), "w", encoding="utf-8") as f:
        f.write(UPLOAD_FORM)
    data = os.urandom(1 << 20)
    path = os.path.join(site.root, "photo.bin")
    with open(path, "wb") as f:
        f.write(data)
    answered = expected_conditions.title_is("Message sent")
    before = len(postfix.messages())
    driver = chromium()
    try:
        for server in ("lighttpd", "apache"):
            driver.get("http://127.0.0.1:%d/upload.html" % SERVERS[server])
            driver.find_element(By.NAME, "SUBJECT").send_keys("Upload through " + server)
            driver.find_element(By.NAME, "message").send_keys(GREEK)
            driver.find_element(By.NAME, "attachment").send_keys(path)
            driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
            WebDriverWait(driver, 60).until(answered)
            checks.equal("upload %s: listing" % server,
                         driver.find_element(By.CSS_SELECTOR, ".fields").text,
                         "message: %s\nattachment: photo.bin (1048576 bytes)" % GREEK)
    finally:
        driver.quit()
    found = {}
    for raw in postfix.wait_messages(before + 2):
        message = email.message_from_bytes(raw, policy=email.policy.default)
        found[str(message["Subject"])] = message
    for server in ("lighttpd", "apache"):
        name = "upload " + server
        message = found.get("Upload through " + server)
        checks.true(name + ": stored", message is not None)
        if message is None:
            continue
        defects = [d for part in message.walk() for d in part.defects]
        checks.equal(name + ": no defect", defects, [])
        checks.equal(name + ": multipart/mixed", message.get_content_type(), "multipart/mixed")
        text, attached = (list(message.iter_parts()) + [None, None])[:2]
        checks.equal(name + ": text as typed", text.get_content(),
                     "message: %s\nattachment: photo.bin (1048576 bytes)\n\n\n" % GREEK)
        checks.equal(name + ": file name", attached.get_filename(), "photo.bin")
        checks.equal(name + ": file's SHA-256", hashlib.sha256(attached.get_content()).hexdigest(),
                     hashlib.sha256(data).hexdigest())


TWO_SITES = """ScriptAlias /site-a/ {cgi_bin}/
ScriptAlias /site-b/ {cgi_bin}/
<Location /site-a/>
    SetEnv VESTRANO_CONFIG {root}/site-a/vestrano.conf
</Location>
<Location /site-b/>
    SetEnv VESTRANO_CONFIG {root}/site-b/vestrano.conf
</Location>
"""


def two_sites_settings(root):
    """Each site's settings file, readable by the web server's group only,
    and its own templates."""
    www = grp.getgrnam("www-data").gr_gid
    for name, domain in (("a", "example.com"), ("b", "example.org")):
        folder = os.path.join(root, "site-" + name)
        os.makedirs(folder)
        os.chmod(folder, 0o755)
        for page in ("sent", "error"):
            with open(os.path.join(folder, page + ".html"), "w") as f:
                f.write("Site %s %s\n$DATASENT$\n" % (name.upper(), page))
        conf = os.path.join(folder, "vestrano.conf")
        with open(conf, "w") as f:
            f.write("# site %s\nservers = 127.0.0.1\nrecipients = @%s\ntemplates = %s\n"
                    "user = forms\npassword = not-used-yet\n" % (name, domain, folder))
        os.chown(conf, 0, www)
        os.chmod(conf, 0o640)


def two_sites(postfix):
    """One installed vestrano.cgi behind two ScriptAliases of one Apache."""
    port = SERVERS["apache"]
    before = len(postfix.messages())
    for site, to, answer in [("a", "webmaster@example.com", "sent"),
                             ("b", "webmaster@example.com", "refused"),
                             ("b", "sales@example.org", "sent"),
                             ("a", "sales@example.org", "refused")]:
        name = "site %s to %s" % (site, to)
        form = fields(name, to=to)
        _, _, body = ask(port, "POST", form, program="/site-%s/vestrano.cgi" % site)
        listing = answer_page(b"$DATASENT$\n", form)[2 + len(NINE):-len(CLOSING)]
        if answer == "sent":
            expected = NINE + b"Site %s sent\r\n" % site.upper().encode() + listing
        else:
            expected = (b"Recipient not allowed!<br>\r\n" + NINE +
                        b"Site %s error\r\n" % site.upper().encode() + listing)
        checks.equal(name + ": page", body, b"\r\n" + expected + CLOSING)
    messages = postfix.wait_messages(before + 2)
    check_stored("site a to webmaster@example.com", messages,
                 fields("site a to webmaster@example.com", to="webmaster@example.com"))
    check_stored("site b to sales@example.org", messages,
                 fields("site b to sales@example.org", to="sales@example.org"))
    time.sleep(0.5)
    checks.equal("two sites: nothing more stored", len(postfix.messages()), before + 2)


def main():
    root = tempfile.mkdtemp(prefix="vestrano-e2e-")
    os.chmod(root, 0o755)  # the servers run as their own users
    # Started from a folder that only root may enter, as a root user's
    # checkout lies (/root, or mktemp -d): they must not need it.
    private = os.path.join(root, "private")
    os.mkdir(private, 0o700)
    os.chdir(private)
    postfix = Postfix(os.path.join(root, "postfix"))
    site = Site(os.path.join(root, "site"), build)
    try:
        postfix.start()
        site.lighttpd(SERVERS["lighttpd"])
        two_sites_settings(root)
        site.apache(SERVERS["apache"], TWO_SITES.format(cgi_bin=site.cgi_bin, root=root))
        site.nginx(SERVERS["nginx"])
        with open(os.path.join(site.cgi_bin, "sent.html"), "rb") as f:
            sent = f.read()
        with open(os.path.join(site.cgi_bin, "error.html"), "rb") as f:
            error = f.read()
        send_by_get_and_post(checks, SERVERS, sent, postfix)
        serves_beside_the_form(checks, SERVERS, site.htdocs)

        form = fields("nobody", to="nobody@unknown.test")
        status, _, body = ask(SERVERS["lighttpd"], "POST", form)
        checks.equal("unknown recipient refused by postfix: page", body, answer_page(error, form))
        # Postfix writes its log through postlogd, a moment after the reply.
        refused = wait_until(lambda: "unknown.test" in postfix.log(None), 10)
        checks.true("unknown recipient refused by postfix: log", refused, postfix.log())

        upload(site, postfix)
        two_sites(postfix)
        allow_lists(site, postfix, sent, error)
        browser(site, postfix)
    except Exception:
        traceback.print_exc()
        checks.failed.append("setup")
        print("postfix log:\n" + postfix.log())
    finally:
        site.stop()
        postfix.stop()
        shutil.rmtree(root, ignore_errors=True)
    checks.finish()


main()
