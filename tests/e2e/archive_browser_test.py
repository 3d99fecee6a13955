"""The archive's owner's page behind real web servers' own authentication,
in a private network namespace: the snippets of docs/archive.md as they
stand (Apache and lighttpd running the program as a CGI, nginx and Caddy
handing it to its FastCGI responder), each one asking for a password, a
viewer seeing the page, another user and no user a 404; then headless
Chromium behind Apache: the table, paging, a submission, a download, the
exports, an erasure that needs its token and its confirmation, hostile
values that stay text. Saves OUT_DIR/archive-{list,detail,phone}.png.
Usage: archive_browser_test.py BUILD_DIR OUT_DIR"""

import base64
import http.client
import os
import pwd
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(HERE, "..", "blackbox"))
sys.path.insert(0, os.path.join(SOURCE, "scripts"))
sys.path.insert(0, HERE)
from harness import Checks  # noqa: E402
from servers import Catcher, Site, settings_file, wait_until  # noqa: E402

build, out_dir = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
APACHE, LIGHTTPD, NGINX, CADDY = 8201, 8202, 8203, 8204
PASSWORDS = {"ada": "ada-secret", "eve": "eve-secret"}  # ada views, eve only logs in
PAGE = "/cgi-bin/vestrano.cgi/submissions"
checks = Checks()


def snippets():
    """docs/archive.md's web-server snippets, by name."""
    with open(os.path.join(SOURCE, "docs", "archive.md")) as f:
        text = f.read()
    return dict(re.findall(r"<!-- snippet: (\w+) -->\n```\w*\n(.*?)```", text, re.S))


def password_file(root):
    path = os.path.join(root, "htpasswd")
    with open(path, "w") as f:
        for user, password in PASSWORDS.items():
            hashed = subprocess.run(["openssl", "passwd", "-apr1", password], check=True,
                                    capture_output=True, text=True).stdout.strip()
            f.write("%s:%s\n" % (user, hashed))
    os.chmod(path, 0o644)
    return path


def caddy_users():
    lines = []
    for user, password in PASSWORDS.items():
        hashed = subprocess.run(["caddy", "hash-password", "--plaintext", password], check=True,
                                capture_output=True, text=True).stdout.strip()
        lines.append("\t\t%s %s" % (user, hashed))
    return "\n".join(lines)


def request(port, path, user=None, password=None, method="GET", body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = dict(headers or {})
    if user:
        token = base64.b64encode(("%s:%s" % (user, password or PASSWORDS[user])).encode())
        headers["Authorization"] = "Basic " + token.decode()
    try:
        conn.request(method, path, body=body, headers=headers)
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read()
    finally:
        conn.close()


def post_form(port, subject, fields=(), files=()):
    """A form as a browser posts it: multipart when it carries files."""
    form = [("FROM", "ann@example.org"), ("TO", "bob@example.com"), ("SUBJECT", subject)]
    form += list(fields)
    if not files:
        body = urllib.parse.urlencode(form).encode()
        kind = "application/x-www-form-urlencoded"
    else:
        boundary = "----archiveTest"
        parts = [("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n"
                  % (boundary, k, v)).encode() for k, v in form]
        for field, name, kind_of, data in files:
            parts.append(("--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\""
                          "\r\nContent-Type: %s\r\n\r\n" % (boundary, field, name, kind_of))
                         .encode() + data + b"\r\n")
        body = b"".join(parts) + ("--%s--\r\n" % boundary).encode()
        kind = "multipart/form-data; boundary=" + boundary
    status, _, page = request(port, "/cgi-bin/vestrano.cgi", method="POST", body=body,
                              headers={"Content-Type": kind})
    return status == 200 and b"message has been sent" in page


def start_servers(root, conf, htpasswd, parts):
    sites = []
    setenv = 'SetEnv VESTRANO_CONFIG %s' % conf
    apache = Site(os.path.join(root, "apache"), build)
    sites.append(apache)
    modules = "".join("LoadModule %s_module /usr/lib/apache2/modules/mod_%s.so\n" % (m, m)
                      for m in ("auth_basic", "authn_core", "authn_file", "authz_user"))
    # A second way in without a password: the program itself must refuse it.
    apache.apache(APACHE, modules + "<Location /cgi-bin/>\n    %s\n</Location>\n" % setenv +
                  "ScriptAlias /open/ %s/\n<Location /open/>\n    %s\n</Location>\n"
                  % (apache.cgi_bin, setenv) + parts["apache"].replace(
                      "/etc/vestrano/htpasswd", htpasswd))
    lighttpd = Site(os.path.join(root, "lighttpd"), build)
    sites.append(lighttpd)
    lighttpd.lighttpd(LIGHTTPD, 'server.modules += ( "mod_setenv" )\n'
                      'setenv.add-environment = ( "VESTRANO_CONFIG" => "%s" )\n' % conf +
                      parts["lighttpd"].replace("/etc/vestrano/htpasswd", htpasswd))
    nginx = Site(os.path.join(root, "nginx"), build)
    sites.append(nginx)
    sock = nginx.responder(["--workers", "2"])
    param = "fastcgi_param VESTRANO_CONFIG %s;" % conf
    block = parts["nginx"].replace("/etc/vestrano/htpasswd", htpasswd).replace(
        "/run/vestrano/fcgi.sock", sock).replace(
        "include /etc/nginx/fastcgi_params;", "include /etc/nginx/fastcgi_params;\n    " + param)
    nginx.fastcgi_server("nginx", NGINX, sock, edit=lambda text: text.replace(
        "# fastcgi_param VESTRANO_CONFIG /etc/vestrano/vestrano.conf;", param).replace(
        "        location = /cgi-bin/vestrano.cgi {", block + "\n        location = "
        "/cgi-bin/vestrano.cgi {"))
    caddy = Site(os.path.join(root, "caddy"), build)
    sites.append(caddy)
    sock = caddy.responder(["--workers", "2"])
    env = "env VESTRANO_CONFIG %s" % conf
    block = re.sub(r"\t\tada \S+", lambda _: caddy_users(), parts["caddy"]).replace(
        "/run/vestrano/fcgi.sock", sock).replace("split .cgi", "split .cgi\n\t\t\t" + env)
    caddy.fastcgi_server("caddy", CADDY, sock, edit=lambda text: text.replace(
        "# env VESTRANO_CONFIG /etc/vestrano/vestrano.conf", env).replace(
        "\thandle /cgi-bin/vestrano.cgi {", block.replace("\n", "\n\t") + "\n\thandle "
        "/cgi-bin/vestrano.cgi {"))
    return sites


def each_server_guards_the_page(archive):
    for name, port in (("apache", APACHE), ("lighttpd", LIGHTTPD), ("nginx", NGINX),
                       ("caddy", CADDY)):
        subject = "Through %s" % name
        checks.true("%s: a form sent" % name, post_form(port, subject))
        status, headers, _ = request(port, PAGE)
        checks.equal("%s: a password asked for" % name, status, 401)
        status, _, _ = request(port, PAGE, "ada", "wrong")
        checks.equal("%s: a wrong password refused" % name, status, 401)
        status, headers, page = request(port, PAGE, "eve")
        checks.equal("%s: another user gets a 404" % name, (status, page), (404, b"Not Found\n"))
        status, headers, page = request(port, PAGE, "ada")
        checks.equal("%s: the viewer sees the page" % name, status, 200)
        checks.true("%s: the form on it" % name, subject.encode() in page, page[:300])
        checks.true("%s: nosniff" % name, headers.get("X-Content-Type-Options") == "nosniff",
                    headers)
        status, _, page = request(port, PAGE + "?export=csv", "ada")
        checks.true("%s: the export" % name, status == 200 and subject.encode() in page)
    rows = sqlite3.connect(archive).execute(
        "SELECT count(*) FROM submissions WHERE CAST(subject AS TEXT) LIKE 'Through %'")
    checks.equal("every server's form archived once", rows.fetchall(), [(4,)])
    status, _, page = request(APACHE, "/open/vestrano.cgi/submissions")
    checks.equal("no user at all: a 404", (status, page), (404, b"Not Found\n"))


def browse(archive, catcher):
    from selenium.common.exceptions import NoAlertPresentException
    from selenium.webdriver.common.by import By

    from browser import chromium

    for i in range(56):
        post_form(APACHE, "Question %02d" % i, [("name", "Visitor %d" % i),
                                                ("message", "When do you open on day %d?" % i)])
    hostile = [("note", "<script>alert('field')</script>"),
               ("quote", '"onmouseover="alert(1)" x="'), ("site", "javascript:alert('link')"),
               ("big", "B" * 1_000_000)]
    checks.true("hostile form sent", post_form(APACHE, "<img src=x onerror=alert(1)>", hostile))
    report = b"%PDF-1.4 a quote, kept whole\n" + bytes(range(256))
    checks.true("sample form sent", post_form(
        APACHE, "Quote for the new website",
        [("name", "Grace Hopper"), ("company", "Cobol & Co."), ("phone", "+1 555 0100"),
         ("message", "We need a site with a shop and a blog.\nCould you send a quote by "
          "Friday?")], [("brief", "brief.pdf", "application/pdf", report)]))
    downloads = tempfile.mkdtemp(prefix="archive-downloads-")
    driver = chromium(1280, 900, downloads=downloads)
    try:
        # Logged in as a person is once asked: the browser keeps the
        # realm's password for the page's links, its form and its downloads.
        driver.get("http://ada:%s@127.0.0.1:%d%s" % (PASSWORDS["ada"], APACHE, PAGE))
        base = "http://127.0.0.1:%d%s" % (APACHE, PAGE)
        driver.get(base)
        rows = driver.find_elements(By.CSS_SELECTOR, "tbody tr")
        checks.equal("browser: 50 rows on the first page", len(rows), 50)
        checks.true("browser: the newest first", "Quote for" in rows[0].text, rows[0].text)
        stamp = rows[0].find_element(By.TAG_NAME, "time")
        checks.true("browser: the time as its language writes it (en-US)",
                    stamp.get_attribute("datetime").startswith(time.strftime("%Y-", time.gmtime()))
                    and re.fullmatch(r"[A-Z][a-z]{2} \d{1,2}, \d{4}, \d\d:\d\d UTC", stamp.text),
                    (stamp.get_attribute("datetime"), stamp.text))
        driver.find_element(By.LINK_TEXT, "Older submissions").click()
        checks.equal("browser: the rest on the next page",
                     len(driver.find_elements(By.CSS_SELECTOR, "tbody tr")), 4 + 56 + 2 - 50)
        driver.get(base + "?q=" + urllib.parse.quote("onerror"))
        checks.equal("browser: the search finds the hostile form",
                     len(driver.find_elements(By.CSS_SELECTOR, "tbody tr")), 1)
        driver.find_element(By.CSS_SELECTOR, "tbody a").click()
        detail = driver.current_url
        text = driver.find_element(By.TAG_NAME, "main").text
        try:
            driver.switch_to.alert
            checks.true("browser: no script ran", False)
        except NoAlertPresentException:
            checks.true("browser: no script ran", True)
        for shown in ("<script>alert('field')</script>", '"onmouseover="alert(1)" x="',
                      "javascript:alert('link')", "<img src=x onerror=alert(1)>"):
            checks.true("browser: shown as text: " + shown[:20], shown in text)
        checks.equal("browser: no link of the visitor's",
                     [a.get_attribute("href") for a in driver.find_elements(By.TAG_NAME, "a")
                      if "javascript" in (a.get_attribute("href") or "")], [])
        checks.equal("browser: the 1 MB field whole",
                     len(driver.find_elements(By.CSS_SELECTOR, "pre.value")[3].text), 1_000_000)
        # The token taken away: nothing is erased.
        driver.execute_script("document.querySelector('input[name=token]').value = '0'.repeat(64)")
        driver.find_element(By.NAME, "confirm").click()
        driver.find_element(By.CSS_SELECTOR, "button.danger").click()
        checks.true("browser: no erasure without its token", wait_until(
                    lambda: "did not come from the submission" in driver.page_source, 10),
                    (driver.current_url, driver.page_source[-300:]))
        driver.get(detail)
        driver.find_element(By.NAME, "confirm").click()
        driver.find_element(By.CSS_SELECTOR, "button.danger").click()
        checks.true("browser: erased", wait_until(
                    lambda: "The submission is erased." in driver.page_source, 10),
                    (driver.current_url, driver.page_source[-300:]))
        left = sqlite3.connect(archive).execute(
            "SELECT count(*) FROM submissions WHERE instr(subject, 'onerror')").fetchall()
        checks.equal("browser: gone from the archive", left, [(0,)])
        driver.get(base)
        driver.save_screenshot(os.path.join(out_dir, "archive-list.png"))
        driver.get(base + "?q=" + urllib.parse.quote("Grace Hopper"))
        driver.find_element(By.CSS_SELECTOR, "tbody a").click()
        driver.save_screenshot(os.path.join(out_dir, "archive-detail.png"))
        driver.find_element(By.PARTIAL_LINK_TEXT, "brief.pdf").click()
        saved = os.path.join(downloads, "brief.pdf")
        checks.true("browser: the file downloaded", wait_until(
            lambda: os.path.exists(saved) and open(saved, "rb").read() == report, 15),
            os.listdir(downloads))
        driver.set_window_size(390, 844)
        driver.get(base)
        driver.save_screenshot(os.path.join(out_dir, "archive-phone.png"))
        checks.true("browser: no sideways scrolling on a phone", driver.execute_script(
            "return document.documentElement.scrollWidth <= window.innerWidth + 1"))
        driver.get("http://eve:%s@127.0.0.1:%d%s" % (PASSWORDS["eve"], APACHE, PAGE))
        checks.true("browser: another user gets the 404",
                    driver.find_element(By.TAG_NAME, "body").text == "Not Found")
        driver.get("http://127.0.0.1:%d/open/vestrano.cgi/submissions" % APACHE)
        checks.true("browser: no user gets the 404",
                    driver.find_element(By.TAG_NAME, "body").text == "Not Found")
    finally:
        driver.quit()
    checks.true("every form mailed", catcher.wait_messages(4 + 56 + 2))


def main():
    os.makedirs(out_dir, exist_ok=True)
    root = tempfile.mkdtemp(prefix="vestrano-archive-browser-")
    os.chmod(root, 0o755)
    www = pwd.getpwnam("www-data")
    state = os.path.join(root, "state")
    os.mkdir(state, 0o700)
    os.chown(state, www.pw_uid, www.pw_gid)
    archive = os.path.join(state, "submissions.sqlite")
    log = os.path.join(root, "site.log")
    open(log, "w").close()
    os.chown(log, www.pw_uid, www.pw_gid)
    conf = settings_file(root, "site", "relay = 127.0.0.1:25\ntls = off\nlog = %s\n"
                         "archive = %s\narchive_viewers = ada\n" % (log, archive))
    htpasswd = password_file(root)
    catcher = Catcher(root)
    sites = []
    try:
        catcher.start()
        sites = start_servers(root, conf, htpasswd, snippets())
        each_server_guards_the_page(archive)
        browse(archive, catcher)
        checks.equal("the archive is www-data's, 0600",
                     (os.stat(archive).st_uid, oct(os.stat(archive).st_mode & 0o777)),
                     (www.pw_uid, "0o600"))
    except Exception:
        traceback.print_exc()
        checks.true("the test ran to its end", False)
    finally:
        for site in sites:
            site.stop()
        catcher.stop()
    shutil.rmtree(root, ignore_errors=True)
    checks.finish()


main()
