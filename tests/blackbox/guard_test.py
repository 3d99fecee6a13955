"""The checks that keep robots out, as a visitor, a robot and the site's
owner meet them: each CAPTCHA vendor through a local HTTPS verify service
that plays its test keys and its failures, the rate limit over many
processes, the link and word rules, aliases and fixed copies, and the
settings errors of each. With none of them set nothing changes (the other
tables show it). Usage: guard_test.py VESTRANO."""

import json
import os
import pwd
import re
import subprocess
import sys
import tempfile

import harness
from harness import (CLOSING, ERROR, HEADER, LISTING, QUERY, SENT, Checks, page, run,
                     template)

import verify_service as vs
from smtp_peer import BYE, GO, HAPPY, OK, G, Peer

exe = sys.argv[1]
checks = Checks()
scratch = tempfile.mkdtemp(prefix="vestrano-guard-")
JSON = "application/json"
SERVICE = "https://127.0.0.1:8443"


vs.make_certificates(scratch)
service = vs.start(os.path.join(scratch, "service.pem"), os.path.join(scratch, "service.key"))
CA = os.path.join(scratch, "ca.pem")
LOG = os.path.join(scratch, "vestrano.log")
counter = [0]


def settings(text, mode=0o600):
    counter[0] += 1
    path = os.path.join(scratch, "s%d.conf" % counter[0])
    with open(path, "w") as f:
        f.write("timeout = 2\nlog = %s\n%s" % (LOG, text))
    os.chmod(path, mode)
    return path


def vendor(captcha, secret, path, extra=""):
    return settings("captcha = %s\ncaptcha_secret = %s\ncaptcha_url = %s%s\ncaptcha_ca = %s\n%s"
                    % (captcha, secret, SERVICE, path, CA, extra))


TURNSTILE = "/turnstile/v0/siteverify"
HCAPTCHA = "/siteverify"
RECAPTCHA = "/recaptcha/api/siteverify"


def post(query=QUERY, config=None, script=None, errors=None, client="127.0.0.1", **headers):
    """One form; the peer's bytes and the answer split at its blank line."""
    body = query.encode("latin-1")
    env = {"REQUEST_METHOD": "POST", "REMOTE_ADDR": client, "CONTENT_LENGTH": str(len(body)),
           "VESTRANO_CONFIG": config}
    env.update(headers)
    listener = Peer(script) if script is not None else None
    out, _ = run(exe, env, body, timeout=60, errors=errors)
    received = listener.finish() if listener else b""
    head, _, rest = out.partition(b"\r\n\r\n")
    return received, out, head.split(b"\r\n"), rest


def last_log_line():
    with open(LOG) as f:
        return f.read().splitlines()[-1]


def sent(received):
    return received.endswith(b"\r\n.\r\nQUIT\r\n")


REFUSED_PAGE = {
    "failed": HEADER + page("Captcha not solved!<br>\n") + template(ERROR, LISTING) + CLOSING,
    "unavailable": HEADER + page("Captcha not checked!<br>\n") + template(ERROR, LISTING) +
    CLOSING,
}
SENT_PAGE = HEADER + template(SENT, LISTING) + CLOSING

# Each vendor as its test keys make it answer, and each way a check cannot be
# made: (case, settings, the token fields, outcome, the log's captcha-errors,
# whether the vendor is asked).
T = "&cf-turnstile-response=" + vs.TURNSTILE_TOKEN
VENDOR_CASES = [
    ("Turnstile passes", vendor("turnstile", vs.TURNSTILE_PASS, TURNSTILE), T, "sent", None, 1),
    ("Turnstile fails", vendor("turnstile", vs.TURNSTILE_FAIL, TURNSTILE), T, "failed",
     "invalid-input-response", 1),
    ("Turnstile's token already spent", vendor("turnstile", vs.TURNSTILE_SPENT, TURNSTILE), T,
     "failed", "timeout-or-duplicate", 1),
    ("Turnstile in reCAPTCHA's compatibility mode",
     vendor("turnstile", vs.TURNSTILE_PASS, TURNSTILE),
     "&g-recaptcha-response=" + vs.TURNSTILE_TOKEN, "sent", None, 1),
    ("no token: nobody asked", vendor("turnstile", vs.TURNSTILE_PASS, TURNSTILE), "", "failed",
     "missing-input-response", 0),
    ("an empty token: nobody asked", vendor("turnstile", vs.TURNSTILE_PASS, TURNSTILE),
     "&cf-turnstile-response=", "failed", "missing-input-response", 0),
    ("another vendor's field only", vendor("turnstile", vs.TURNSTILE_PASS, TURNSTILE),
     "&h-captcha-response=" + vs.TURNSTILE_TOKEN, "failed", "missing-input-response", 0),
    ("hCaptcha passes", vendor("hcaptcha", vs.HCAPTCHA_SECRET, HCAPTCHA),
     "&h-captcha-response=" + vs.HCAPTCHA_TOKEN, "sent", None, 1),
    ("hCaptcha, a wrong token", vendor("hcaptcha", vs.HCAPTCHA_SECRET, HCAPTCHA),
     "&h-captcha-response=forged", "failed", "invalid-input-response", 1),
    ("reCAPTCHA passes", vendor("recaptcha", vs.RECAPTCHA_SECRET, RECAPTCHA),
     "&g-recaptcha-response=anything", "sent", None, 1),
    ("reCAPTCHA v3, a low score", vendor("recaptcha", "low-score", RECAPTCHA),
     "&g-recaptcha-response=t", "failed", "score-too-low", 1),
    ("reCAPTCHA v3, the score allowed", vendor("recaptcha", "low-score", RECAPTCHA,
                                               "captcha_score = 0.2\n"),
     "&g-recaptcha-response=t", "sent", None, 1),
    ("reCAPTCHA v3, a score as text, captcha_score set",
     vendor("recaptcha", "text-score", RECAPTCHA, "captcha_score = 0.5\n"),
     "&g-recaptcha-response=t", "failed", "bad-score", 1),
    ("reCAPTCHA v3, a score as an object, captcha_score set",
     vendor("recaptcha", "object-score", RECAPTCHA, "captcha_score = 0.5\n"),
     "&g-recaptcha-response=t", "failed", "bad-score", 1),
    ("a token longer than any vendor's: nobody asked",
     vendor("turnstile", vs.TURNSTILE_PASS, TURNSTILE), "&cf-turnstile-response=" + "x" * 16385,
     "failed", "too-long", 0),
    ("an answer nested 30,000 deep", vendor("turnstile", "deep", TURNSTILE), T,
     "unavailable", "bad-json", 1),
    ("reCAPTCHA v3, the action named", vendor("recaptcha", "high-score", RECAPTCHA,
                                              "captcha_action = submit\n"),
     "&g-recaptcha-response=t", "sent", None, 1),
    ("reCAPTCHA v3, another action", vendor("recaptcha", "high-score", RECAPTCHA,
                                            "captcha_action = login\n"),
     "&g-recaptcha-response=t", "failed", "action-mismatch", 1),
    ("the hostname on the referers", vendor("turnstile", vs.TURNSTILE_PASS, TURNSTILE,
                                            "referers = example.com\n"), T, "sent", None, 1),
    ("the hostname not on the referers",
     vendor("turnstile", vs.TURNSTILE_PASS, TURNSTILE, "referers = www.example.com\n"), T,
     "failed", "hostname-not-allowed", 1),
    ("a chunked answer", vendor("turnstile", "chunked", TURNSTILE), T, "sent", None, 1),
    ("silence", vendor("turnstile", "silent", TURNSTILE), T, "unavailable", "timed-out", 1),
    ("status 500", vendor("turnstile", "status-500", TURNSTILE), T, "unavailable", "status-500",
     1),
    ("a redirect, not followed", vendor("turnstile", "redirect", TURNSTILE), T, "unavailable",
     "status-302", 1),
    ("no JSON", vendor("turnstile", "bad-json", TURNSTILE), T, "unavailable", "bad-json", 1),
    ("an answer over 64 KiB", vendor("turnstile", "huge", TURNSTILE), T, "unavailable",
     "bad-answer", 1),
    ("nobody listening",
     settings("captcha = turnstile\ncaptcha_secret = %s\ncaptcha_url = https://127.0.0.1:8444/v"
              "\ncaptcha_ca = %s\n" % (vs.TURNSTILE_PASS, CA)), T, "unavailable", "unreachable",
     0),
    ("a certificate nobody trusts",
     settings("captcha = turnstile\ncaptcha_secret = %s\ncaptcha_url = %s%s\n"
              % (vs.TURNSTILE_PASS, SERVICE, TURNSTILE)), T, "unavailable", "tls-failed", 0),
    ("a certificate for another name",
     settings("captcha = turnstile\ncaptcha_secret = %s\ncaptcha_url = https://localhost:8443%s"
              "\ncaptcha_ca = %s\n" % (vs.TURNSTILE_PASS, TURNSTILE, CA)), T, "unavailable",
     "tls-failed", 0),
]
for name, config, tokens, outcome, errors, asked in VENDOR_CASES:
    before = len(service.asked)
    # A post from a page the referers allow, whatever the vendor says.
    referers = [line.split("=")[1].strip() for line in open(config) if line.startswith("referers")]
    origin = {"HTTP_ORIGIN": "https://" + referers[0]} if referers else {}
    received, out, _, _ = post(QUERY + tokens, config, HAPPY if outcome == "sent" else None,
                               **origin)
    checks.equal(name + ": the page", out, SENT_PAGE if outcome == "sent" else
                 REFUSED_PAGE[outcome])
    checks.equal(name + ": mailed", sent(received), outcome == "sent")
    line = last_log_line()
    checks.true(name + ": the log", ("outcome=sent" if outcome == "sent" else
                                     "outcome=captcha-%s error=captcha-%s" % (outcome, outcome))
                in line and (errors is None or "captcha-errors=%s " % errors in line), line)
    checks.true(name + ": no token nor secret in the log",
                vs.TURNSTILE_TOKEN not in line and "1x000" not in line, line)
    mine = [a for a in service.asked[before:]]
    checks.equal(name + ": the vendor asked", len(mine), asked)
    if outcome == "sent":
        checks.true(name + ": no token in the mail", b"DUMMY" not in received and
                    b"-response" not in received, received[-300:])

# What a vendor is sent: the secret, the token and the client, form-encoded.
before = len(service.asked)
post(QUERY + T, vendor("turnstile", vs.TURNSTILE_PASS, TURNSTILE), HAPPY, client="192.0.2.7")
ask = service.asked[before]
checks.equal("the vendor's form", ask["form"], {"secret": vs.TURNSTILE_PASS,
                                                 "response": vs.TURNSTILE_TOKEN,
                                                 "remoteip": "192.0.2.7"})
checks.equal("the vendor's path", ask["path"], TURNSTILE)
checks.equal("the vendor's type", ask["headers"].get("Content-Type"),
             "application/x-www-form-urlencoded")
checks.equal("the vendor's host", ask["headers"].get("Host"), "127.0.0.1:8443")
# Both fields: the vendor's own is the one sent.
before = len(service.asked)
post(QUERY + "&g-recaptcha-response=other" + T, vendor("turnstile", vs.TURNSTILE_PASS, TURNSTILE),
     HAPPY)
checks.equal("both fields: the vendor's own sent", service.asked[before]["form"]["response"],
             vs.TURNSTILE_TOKEN)

# A FastCGI worker keeps the TLS context and resumes the service's session;
# a CGI run starts afresh each time.
before = len(service.asked)
for _ in range(3):
    post(QUERY + T, vendor("turnstile", vs.TURNSTILE_PASS, TURNSTILE), HAPPY)
resumed = [a["resumed"] for a in service.asked[before:]]
if harness.VIA_FASTCGI:
    checks.equal("a worker resumes the service's TLS session", resumed, [True, True, True])
else:
    checks.equal("a CGI run resumes nothing", resumed, [False, False, False])

# A form refused for a cheaper reason never spends the token.
PASSING = vendor("turnstile", vs.TURNSTILE_PASS, TURNSTILE,
                 "honeypot = website\nrequired = name; phone\n")
for name, query, want in (
        ("the honeypot's robot", QUERY + "&phone=1&website=spam" + T, SENT),
        ("a required field missing", QUERY + T, ERROR)):
    before = len(service.asked)
    _, out, _, _ = post(query, PASSING)
    checks.true(name + ": answered", template(want).split(b"\r\n")[1] in out, out[-200:])
    checks.equal(name + ": the vendor not asked", len(service.asked), before)

# JSON posts are checked alike.
for name, config, status, code, message in (
        ("JSON, failed", vendor("turnstile", vs.TURNSTILE_FAIL, TURNSTILE), "403 Forbidden",
         "captcha-failed", "Captcha not solved!"),
        ("JSON, unavailable", vendor("turnstile", "status-500", TURNSTILE),
         "503 Service Unavailable", "captcha-unavailable", "Captcha not checked!")):
    _, _, head, body = post(QUERY + T, config, HTTP_ACCEPT=JSON)
    checks.equal(name + ": status", head[0], b"Status: " + status.encode())
    checks.equal(name + ": body", json.loads(body), {"ok": False, "error": code,
                                                      "message": message})
_, _, head, body = post(QUERY, vendor("turnstile", vs.TURNSTILE_PASS, TURNSTILE),
                        HTTP_ACCEPT=JSON)
checks.equal("JSON without a token: refused", json.loads(body)["error"], "captcha-failed")

# The rate limit: at most 3 forms an hour from an address, an IPv6 address
# counted by its /64, the counts shared by every process on the directory.
STATE = os.path.join(scratch, "state")
os.mkdir(STATE, 0o700)
LIMITED = settings("state = %s\nrate_limit = 3/1h\n" % STATE)
for i in range(3):
    received, out, _, _ = post(config=LIMITED, script=HAPPY, client="198.51.100.1")
    checks.true("rate limit: form %d sent" % (i + 1), sent(received), out[-100:])
received, out, _, _ = post(config=LIMITED, client="198.51.100.1")
checks.equal("rate limit: the fourth refused", out,
             HEADER + page("Too many forms!<br>\n") + template(ERROR, LISTING) + CLOSING)
checks.true("rate limit: the log", "outcome=rate-limited error=rate-limited" in last_log_line(),
            last_log_line())
_, _, head, body = post(config=LIMITED, client="198.51.100.1", HTTP_ACCEPT=JSON)
checks.equal("rate limit, JSON: 429", head[0], b"Status: 429 Too Many Requests")
retry = [h for h in head if h.startswith(b"Retry-After: ")]
checks.true("rate limit, JSON: Retry-After within the hour",
            len(retry) == 1 and 3500 < int(retry[0].split()[1]) <= 3600, head)
checks.equal("rate limit, JSON: the body", json.loads(body),
             {"ok": False, "error": "rate-limited", "message": "Too many forms!"})
received, _, _, _ = post(config=LIMITED, script=HAPPY, client="198.51.100.2")
checks.true("rate limit: another address sends", sent(received))
for i, client in enumerate(("2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2:ffff::9")):
    received, _, _, _ = post(config=LIMITED, script=HAPPY, client=client)
    checks.true("rate limit, IPv6 %s sent" % client, sent(received))
_, out, _, _ = post(config=LIMITED, client="2001:db8:1:2::77")
checks.true("rate limit: the same /64 counted together", b"Too many forms!" in out, out[:200])
received, _, _, _ = post(config=LIMITED, script=HAPPY, client="2001:db8:1:3::1")
checks.true("rate limit: the next /64 apart", sent(received))
sizes = sorted(os.path.getsize(os.path.join(STATE, n)) for n in os.listdir(STATE))
checks.equal("rate limit: one table of fixed size", len(sizes), 1)
# Only a form accepted for delivery counts: refusals of every kind leave the
# address's count as it was, and so does a mail server that refuses. A
# client over its limit is refused before the vendor is asked.
FAIR_STATE = os.path.join(scratch, "fair-state")
os.mkdir(FAIR_STATE, 0o700)
fair_rules = ("state = %s\nrate_limit = 2/1h\nmax_links = 0\nblocked = casino\n"
              "honeypot = website\nrequired = name\n" % FAIR_STATE)
FAIR = vendor("turnstile", vs.TURNSTILE_PASS, TURNSTILE, fair_rules)
FAILING = vendor("turnstile", vs.TURNSTILE_FAIL, TURNSTILE, fair_rules)
DOWN = settings("captcha = turnstile\ncaptcha_secret = x\ncaptcha_url = https://127.0.0.1:8445/v\n"
                "captcha_ca = %s\n%s" % (CA, fair_rules))
GOOD = QUERY + "&name=Ann" + T
REFUSED_KINDS = (("the CAPTCHA failed", GOOD, FAILING, None),
                 ("the CAPTCHA unavailable", GOOD, DOWN, None),
                 ("a link", GOOD + "&m=www.spam.example", FAIR, None),
                 ("a blocked word", GOOD + "&m=Casino", FAIR, None),
                 ("a required field missing", QUERY + T, FAIR, None),
                 ("the honeypot", GOOD + "&website=x", FAIR, None),
                 ("the mail server refused", GOOD, FAIR,
                  [G, OK, b"550 5.7.1 no\r\n", BYE]))
for i, (name, query, config, script) in enumerate(REFUSED_KINDS):
    client = "203.0.113.%d" % (i + 1)
    for _ in range(3):
        post(query, config, script, client=client)
    for n in (1, 2):
        received, out, _, _ = post(GOOD, FAIR, HAPPY, client=client)
        checks.true("three refused (%s), then form %d: sent" % (name, n), sent(received),
                    out[:200])
    before = len(service.asked)
    _, out, _, _ = post(GOOD, FAIR, client=client)
    checks.true("%s: the limit still counts the forms sent" % name, b"Too many forms!" in out,
                out[:200])
    checks.equal("%s: over the limit, the vendor not asked" % name, len(service.asked), before)

# Its counts are kept where the settings say, and its directory is the owner's.
errors = []
_, out, _, _ = post(config=settings("state = %s/gone\nrate_limit = 3/1h\n" % scratch),
                    errors=errors)
checks.true("rate limit, no state directory: refused as a settings error",
            b"Settings error!" in out, out[:200])
checks.true("rate limit, no state directory: said in the error log",
            b"state directory %s/gone cannot be used" % scratch.encode() in b"".join(errors),
            errors)

# State that another user could change is never used: a directory others
# may write is a settings error that says why (and --check says it); a
# table another user owns, or one others may write, is not read. Nothing
# is sent in either case.
OPEN = os.path.join(scratch, "open-state")
os.mkdir(OPEN)
os.chmod(OPEN, 0o1777)
config = settings("state = %s\nrate_limit = 3/1h\n" % OPEN)
errors = []
_, out, _, _ = post(config=config, errors=errors)
checks.true("a state directory of mode 1777: Settings error!", b"Settings error!" in out, out[:200])
checks.true("a state directory of mode 1777: why, in the error log",
            b"state directory %s: others may write it (mode 1777)" % OPEN.encode()
            in b"".join(errors), errors)
shown = subprocess.run([exe, "--check", config], capture_output=True, text=True)
checks.true("a state directory of mode 1777: --check says it",
            shown.returncode == 1 and "others may write it (mode 1777)" in shown.stdout,
            shown.stdout)
nobody = pwd.getpwnam("nobody")
for name, owner, mode in (("another user's table", nobody.pw_uid, 0o600),
                          ("a table others may write", 0, 0o666)):
    PLANTED = os.path.join(scratch, "planted-%d" % mode)
    os.mkdir(PLANTED, 0o700)
    config = settings("state = %s\nrate_limit = 3/1h\n" % PLANTED)
    received, _, _, _ = post(config=config, script=HAPPY, client="198.51.100.9")
    checks.true(name + ": the first form sent, its table made", sent(received) and
                len(os.listdir(PLANTED)) == 1)
    table = os.path.join(PLANTED, os.listdir(PLANTED)[0])
    checks.equal(name + ": the table made is the program's alone", os.stat(table).st_mode & 0o777,
                 0o600)
    os.chown(table, owner, owner)
    os.chmod(table, mode)
    errors = []
    received, out, _, _ = post(config=config, errors=errors, client="198.51.100.9")
    checks.true(name + ": not used, a settings error, nothing sent",
                b"Settings error!" in out and not received, out[:200])

# Links and words.
RULES = settings("max_links = 1\nblocked = viagra; cheap pills; казино\n")
for name, query, refusal in (
        ("one link", "&url=https://www.example.net/x", None),
        ("a link in the subject and one in a field", "&url=www.a.example", "Too many links!"),
        ("a blocked word in capitals of another script", "&m=%D0%9A%D0%90%D0%97%D0%98%D0%9D%D0%9E",
         "Message not accepted!"),
        ("two links", "&url=http://a.example+and+www.b.example", "Too many links!"),
        ("links in two fields", "&a=HTTPS://x.example&b=Www.y.example", "Too many links!"),
        ("a blocked word", "&m=Buy+VIAGRA+now", "Message not accepted!"),
        ("a blocked phrase", "&m=cheap%20pills", "Message not accepted!"),
        ("a blocked word in the subject", "", "Message not accepted!"),
        ("the words apart", "&m=cheap+and+pills", None)):
    q = QUERY + query
    if name.endswith("subject"):
        q = q.replace("SUBJECT=Hello", "SUBJECT=Viagra")
    if name.startswith("a link in the subject"):
        q = q.replace("SUBJECT=Hello", "SUBJECT=visit+HTTP://spam.example")
    received, out, _, _ = post(q, RULES, HAPPY if refusal is None else None)
    if refusal is None:
        checks.true(name + ": sent", sent(received), out[-200:])
    else:
        checks.true(name + ": " + refusal, out.startswith(HEADER + page(refusal + "<br>\n")) and
                    not received, out[:200])
for name, query, code in (("JSON, links", "&u=http://a+http://b", "too-many-links"),
                          ("JSON, words", "&m=viagra", "blocked")):
    _, _, head, body = post(QUERY + query, RULES, HTTP_ACCEPT=JSON)
    checks.equal(name, (head[0], json.loads(body)["error"]),
                 (b"Status: 422 Unprocessable Content", code))

# Aliases: the form names a key, the mail goes to its addresses; fixed copies.
ALIASES = settings("aliases = sales: sales@example.com; Help: help@example.com, "
                   "desk@example.org\nrecipients = @example.com; desk@example.org\n")
received, _, _, _ = post(QUERY.replace("bob%40example.org", "help"), ALIASES,
                         [G, OK, OK, OK, OK, GO, OK, BYE])
checks.true("an alias: each address in RCPT TO", b"RCPT TO: <help@example.com>\r\n"
            b"RCPT TO: <desk@example.org>\r\nDATA\r\n" in received, received[:300])
checks.true("an alias: To: shows them", b"\r\nTo: help@example.com, desk@example.org\r\n"
            in received, received[:400])
checks.true("an alias: the key's letter case aside", sent(
    post(QUERY.replace("bob%40example.org", "SALES"), ALIASES, HAPPY)[0]))
for name, to in (("an address, not a key", "sales%40example.com"), ("no such key", "boss")):
    received, out, _, _ = post(QUERY.replace("bob%40example.org", to), ALIASES)
    checks.true(name + ": Recipient not allowed!",
                out.startswith(HEADER + page("Recipient not allowed!<br>\n")) and not received,
                out[:200])
_, out, _, _ = post(QUERY.replace("bob%40example.org", "x"),
                    settings("aliases = x: eve@example.net\nrecipients = @example.com\n"))
checks.true("an alias the recipients do not allow: refused",
            b"Recipient not allowed!" in out, out[:200])
COPIES = settings("cc = office@example.com, boss@example.com\nbcc = archive@example.com\n")
received, _, _, _ = post(config=COPIES, script=[G] + [OK] * 6 + [GO, OK, BYE])
checks.true("cc and bcc: every address in RCPT TO",
            b"RCPT TO: <bob@example.org>\r\nRCPT TO: <office@example.com>\r\n"
            b"RCPT TO: <boss@example.com>\r\nRCPT TO: <archive@example.com>\r\nDATA\r\n"
            in received, received[:400])
checks.true("cc: in a Cc: line, bcc in none",
            b"\r\nTo: bob@example.org\r\nCc: office@example.com, boss@example.com\r\n"
            in received and b"archive" not in received.split(b"DATA\r\n", 1)[1], received[:500])
received, out, _, _ = post(config=COPIES, script=[G, OK, OK, OK, b"550 no such user\r\n", BYE])
checks.true("a copy refused: the form not sent", not sent(received) and
            b"ERR" in out and b"DATA" not in received, received)

# A copy's message that waits in the spool goes to every recipient when flushed.
SPOOL = os.path.join(scratch, "spool")
os.mkdir(SPOOL, 0o700)
SPOOLED = settings("cc = office@example.com\nbcc = archive@example.com\nspool = %s\n" % SPOOL)
received, out, _, _ = post(config=SPOOLED, script=[G, OK, OK, OK, b"451 try later\r\n", BYE])
checks.true("copies spooled: the visitor told sent", b"SENT" in out, out[-200:])
envelopes = os.listdir(os.path.join(SPOOL, "envelope"))
with open(os.path.join(SPOOL, "envelope", envelopes[0])) as f:
    envelope = f.read()
checks.true("copies spooled: the envelope lists each recipient",
            "to bob@example.org\nalso office@example.com\nalso archive@example.com\n" in envelope,
            envelope)
peer = Peer([G] + [OK] * 5 + [GO, OK, BYE])
flushed = subprocess.run([exe, "--flush", SPOOLED], capture_output=True, timeout=60)
received = peer.finish()
checks.true("copies flushed: every recipient in RCPT TO",
            b"RCPT TO: <bob@example.org>\r\nRCPT TO: <office@example.com>\r\n"
            b"RCPT TO: <archive@example.com>\r\nDATA\r\n" in received and sent(received),
            (flushed.stdout, received[:300]))

# Settings that cannot work, each refused with nothing sent.
for name, text, why in (
        ("captcha without its secret", "captcha = turnstile\n", "needs its captcha_secret"),
        ("an unknown captcha", "captcha = recaptha\ncaptcha_secret = x\n",
         "turnstile, hcaptcha, recaptcha or altcha"),
        ("altcha without state", "captcha = altcha\ncaptcha_secret = x\n",
         "needs a state directory"),
        ("rate_limit without state", "rate_limit = 5/1h\n", "needs a state directory"),
        ("a rate without a period", "state = /tmp\nrate_limit = 5\n", "forms/period"),
        ("a rate of none", "state = /tmp\nrate_limit = 0/1h\n", "forms/period"),
        ("a rate over 30 days", "state = /tmp\nrate_limit = 5/31d\n", "forms/period"),
        ("a plain http verify URL", "captcha_url = http://127.0.0.1/v\n", "an https:// URL"),
        ("a score over 1", "captcha_score = 1.5\n", "a number from 0 to 1"),
        ("max_links not a number", "max_links = some\n", "a whole number of links"),
        ("an alias without addresses", "aliases = sales:\n", "key: address"),
        ("an alias twice", "aliases = a: a@x.org; A: b@x.org\n", "each key once"),
        ("a cc that is no address", "cc = office\n", "','-separated addresses"),
        ("a relative state", "state = var/state\n", "an absolute path")):
    errors = []
    _, out, _, _ = post(config=settings(text), errors=errors)
    checks.true(name + ": Settings error!", b"Settings error!" in out, out[:200])
    checks.true(name + ": why", why.encode() in b"".join(errors), errors)
errors = []
_, out, _, _ = post(config=settings("captcha = turnstile\ncaptcha_secret = s\n", mode=0o644),
                    errors=errors)
checks.true("a captcha_secret others may read: refused",
            b"holds a captcha_secret, yet others may read" in b"".join(errors), errors)

# The page's GET of /altcha without ALTCHA set: answered as ever.
out, _ = run(exe, {"REQUEST_METHOD": "GET", "PATH_INFO": "/altcha",
                   "VESTRANO_CONFIG": vendor("turnstile", vs.TURNSTILE_PASS, TURNSTILE)})
checks.equal("GET /altcha without altcha: the page as ever", out, HEADER + CLOSING)

# The fail2ban filter finds the robots' addresses in these lines too.
with open(os.path.join(os.path.dirname(__file__), "..", "..", "deploy",
                       "fail2ban-filter.conf")) as f:
    failregex = f.read().split("failregex = ", 1)[1].splitlines()[0]
pattern = re.compile(failregex.replace("<HOST>", r"(?P<host>\S+)"))
with open(LOG) as f:
    found = {m.group(0).split()[0] for m in map(pattern.search, f.read().splitlines()) if m}
checks.true("fail2ban: captcha-failed and rate-limited lines found",
            {"outcome=captcha-failed", "outcome=rate-limited"} <= found, found)

checks.finish()
