"""The request cycle as a web server meets it, page compared byte for byte.
Usage: cgi_test.py VESTRANO_CGI VESTRANO_DEBUG_CGI TEMPLATE_DIR"""

import os
import subprocess
import sys

from harness import (BANNER, CLOSING, DIRECTORY, ERROR, HEADER, NINE, Checks, page, run,
                     template)

exe, debug_exe, template_dir = sys.argv[1:4]
checks = Checks()


def missing_recipient(listing=b"", error=ERROR):
    return HEADER + page("No recipet!<br>\n") + template(error, listing) + CLOSING


def get(query):
    return {"REQUEST_METHOD": "GET", "QUERY_STRING": query}


def post(length, method="POST"):
    env = {"REQUEST_METHOD": method}
    if length is not None:
        env["CONTENT_LENGTH"] = length
    return env


def multipart(body):
    env = post(str(len(body)))
    env["CONTENT_TYPE"] = "multipart/form-data; boundary=XyZ"
    return env


def form_part(name, value):
    return b'--XyZ\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n' % (name, value)


LISTING_AB = b"<b>a:</b> 1<br>\n<b>b:</b> 2<br>\n"
NOT_READABLE = HEADER + page("Form not readable!<br>\n") + template(ERROR) + CLOSING

# name, environment, body, expected page
CASES = [
    ("no REQUEST_METHOD", {}, b"TO=x", HEADER + CLOSING),
    ("GET without QUERY_STRING", {"REQUEST_METHOD": "GET"}, b"", HEADER + CLOSING),
    ("empty QUERY_STRING", get(""), b"", missing_recipient()),
    ("GET without TO lists the free fields", get("a=1&b=2&SUBJECT=s"), b"",
     missing_recipient(LISTING_AB)),
    ("empty TO", get("a=1&TO=&b=2"), b"", missing_recipient(LISTING_AB)),
    ("empty method reads QUERY_STRING", {"REQUEST_METHOD": "", "QUERY_STRING": "a=1&b=2"}, b"",
     missing_recipient(LISTING_AB)),
    ("HEAD reads QUERY_STRING", {"REQUEST_METHOD": "HEAD", "QUERY_STRING": "a=1&b=2"}, b"",
     missing_recipient(LISTING_AB)),
    ("variable names in any case", {"request_method": "get", "Query_String": "a=1&b=2"}, b"",
     missing_recipient(LISTING_AB)),
    ("lower-case post", post("7", "post"), b"a=1&b=2", missing_recipient(LISTING_AB)),
    ("POST reads the body, not QUERY_STRING", dict(post("7"), QUERY_STRING="z=9"), b"a=1&b=2",
     missing_recipient(LISTING_AB)),
    ("POST without CONTENT_LENGTH", post(None), b"a=1", missing_recipient()),
    ("CONTENT_LENGTH 0", post("0"), b"a=1", missing_recipient()),
    ("CONTENT_LENGTH without digits", post("abc"), b"a=1", missing_recipient()),
    ("negative CONTENT_LENGTH", post("-1"), b"a=1", missing_recipient()),
    # More than the largest form: refused, nothing of it listed.
    ("CONTENT_LENGTH 2^63", post("9223372036854775808"), b"a=1&b=2",
     HEADER + page("Form too large!<br>\n") + template(ERROR) + CLOSING),
    ("CONTENT_LENGTH with white space and sign", post(" \t+7xyz"), b"a=1&b=2",
     missing_recipient(LISTING_AB)),
    # A body that ends before its length is a cut form: nothing of it is
    # listed or sent, whatever it holds.
    ("CONTENT_LENGTH larger than the body", post("500"), b"a=1&b=2", NOT_READABLE),
    ("a cut form with a recipient is not sent", post("65"),
     b"SERVER=127.0.0.1:1&TO=t%40y&message=hello+this+is+cut", NOT_READABLE),
    ("an empty body of a set length", post("7"), b"", NOT_READABLE),
    ("body longer than CONTENT_LENGTH", post("7"), b"a=1&b=2&c=3", missing_recipient(LISTING_AB)),
    ("body ends after its first line feed", post("15"), b"a=1&b=2\nc=3&d=4",
     missing_recipient(b"<b>a:</b> 1<br>\n<b>b:</b> 2\n<br>\n")),
    ("CR dropped from the body", post("9"), b"a=1&b\r=2\r", missing_recipient(LISTING_AB)),
    ("Ctrl-Z ends the body", post("15"), b"a=1&b=2\x1ac=3&d=4", missing_recipient(LISTING_AB)),
    ("body over 4095 characters is read whole", post("6000"), b"a=" + b"x" * 5998,
     missing_recipient(b"<b>a:</b> " + b"x" * 5998 + b"<br>\n")),
    ("escaped listing, control fields left out", get("n%3Cm%3E=%3Cb%3E+%25s&Server=s&from=f"), b"",
     missing_recipient(b"<b>n&lt;m&gt;:</b> &lt;b&gt; %s<br>\n")),
    # A browser's multipart form with no successful control: an empty form.
    ("multipart: the closing delimiter alone", multipart(b"--XyZ--\r\n"), b"--XyZ--\r\n",
     missing_recipient()),
    ("multipart: blank lines before the first delimiter",
     multipart(b"\r\n\r\n" + form_part(b"a", b"1") + form_part(b"b", b"2") + b"--XyZ--\r\n"),
     b"\r\n\r\n" + form_part(b"a", b"1") + form_part(b"b", b"2") + b"--XyZ--\r\n",
     missing_recipient(LISTING_AB)),
    # A mistyped first delimiter would put the first part into a preamble.
    ("multipart: a mistyped first delimiter",
     multipart(form_part(b"a", b"1").replace(b"XyZ", b"XyZx") + form_part(b"b", b"2") +
               b"--XyZ--\r\n"),
     form_part(b"a", b"1").replace(b"XyZ", b"XyZx") + form_part(b"b", b"2") + b"--XyZ--\r\n",
     NOT_READABLE),
    ("decoded NUL and every byte value pass", get("v=%00&w=%01%7F%80%FF&TO="), b"",
     missing_recipient(b"<b>v:</b> <br>\n<b>w:</b> \x01\x7f\x80\xff<br>\n")),
]

for name, env, body, expected in CASES:
    out, status = run(exe, env, body)
    checks.equal(name, out, expected)
    checks.equal(name + ": exit status", status, 0)

# A QUERY_STRING as long as the system allows for one variable.
big = "a=" + "%41" * 43000 + "&b=" + "y" * 2000
out, status = run(exe, get(big), b"")
checks.equal("QUERY_STRING of 128 KiB", out,
             missing_recipient(b"<b>a:</b> " + b"A" * 43000 + b"<br>\n<b>b:</b> " + b"y" * 2000 +
                               b"<br>\n"))

# Raw bytes 1 to 255 in names and values ('&' and '=' keep their roles).
raw = bytes(b for b in range(1, 256) if b not in b"&=%+")
out, status = run(exe, {b"REQUEST_METHOD": b"GET", b"QUERY_STRING": raw + b"=" + raw}, b"")
esc = raw.replace(b"<", b"&lt;").replace(b">", b"&gt;")
checks.equal("raw bytes in names and values", out,
             missing_recipient(b"<b>" + esc + b":</b> " + esc + b"<br>\n"))

# Escapes cut off at the end of the query.
for query, listing in (("a=1%", b"<b>a:</b> 1<br>\n"), ("a=1%4", b"<b>a:</b> 1\x04<br>\n"),
                       ("a%", b"<b>a:</b> <br>\n")):
    out, _ = run(exe, get(query), b"")
    checks.equal("escape cut off: " + query, out, missing_recipient(listing))

# Templates.
TEMPLATE_CASES = [
    ("missing template", {"sent.html": b"x"},
     page("<br>Error openning file: <b>error.html</b><br>\n")),
    ("template that is a directory", {"error.html": DIRECTORY},
     page("<br>Error openning file: <b>error.html</b><br>\n")),
    ("empty template", {"error.html": b""}, NINE),
    ("CR LF template, two markers, percent signs", {"error.html": b"%s\r\n$DATASENT$\r\n$DATASENT$\r\n"},
     NINE + page(b"%s\n" + LISTING_AB + LISTING_AB)),
    ("marker without line end, in small letters, with blanks",
     {"error.html": b"$datasent$\n $DATASENT$\n$DATASENT$"},
     NINE + page(b"$datasent$\n $DATASENT$\n$DATASENT$")),
    ("Ctrl-Z ends the template", {"error.html": b"one\n\x1atwo\n"}, NINE + page(b"one\n")),
    ("long line with a marker in its last piece", {"error.html": b"x" * 255 + b"$DATASENT$\n"},
     NINE + page(b"x" * 255 + LISTING_AB)),
]
for name, templates, expected_body in TEMPLATE_CASES:
    out, _ = run(exe, get("a=1&b=2"), b"", templates=templates)
    checks.equal(name, out, HEADER + page("No recipet!<br>\n") + expected_body + CLOSING)

# The sample templates a site starts from.
with open(os.path.join(template_dir, "error.html"), "rb") as f:
    sample_error = f.read()
out, _ = run(exe, get("a=1&b=2"), b"", templates={"error.html": sample_error})
checks.equal("sample error template", out, missing_recipient(LISTING_AB, sample_error))

# Whatever the file is called and however long its path, it finds its templates.
for name in ("vestrano.exe", "form.cgi", "x", "a-much-longer-program-name-than-before.cgi",
             "d" * 200 + "/" + "e" * 200 + "/mail.cgi"):
    out, status = run(exe, get("a=1&b=2"), b"", name=name)
    checks.equal("program called %s" % name[-30:], out, missing_recipient(LISTING_AB))

# A debug build shows its banner right after the header.
for env, after in (({}, b""), (get(""), page("No recipet!<br>\n") + template(ERROR))):
    out, _ = run(debug_exe, env, b"")
    checks.equal("debug banner", out, HEADER + BANNER + after + CLOSING)

# A visitor who went away: the run still ends normally.
out, status = run(exe, get("a=1"), b"", hang_up_after=0)
checks.equal("standard output closed: exit status", status, 0)

# From the shell: the usage and the version on standard output; a call it
# cannot read is refused with the usage on standard error, status 2, and no page.
def shell(*args):
    proc = subprocess.run([exe] + list(args), capture_output=True, env={"PATH": "/usr/bin:/bin"},
                          timeout=10)
    return proc.returncode, proc.stdout, proc.stderr


status, usage, errors = shell("--help")
checks.equal("--help: status and standard error", (status, errors), (0, b""))
checks.true("--help: the usage names every mode and option", usage.startswith(b"usage:\n") and all(
    word in usage for word in (b"--check [FILE]", b"--flush [FILE]", b"--fastcgi ADDRESS",
                               b"--workers N", b"--max-requests N", b"--version")), usage)
checks.equal("-h is --help", shell("-h"), (0, usage, b""))
checks.equal("--version", shell("--version"), (0, b"vestrano 1.0\n", b""))
for args, why in [(["--bogus"], b"unknown argument --bogus"),
                  (["plain"], b"unknown argument plain"),
                  (["--check", "a.conf", "b.conf"], b"--check takes one settings file"),
                  (["--flush", "a.conf", "b.conf"], b"--flush takes one settings file"),
                  (["--workers", "2"], b"--workers is for a responder: with --fastcgi, or a "
                   b"listening socket on standard input")]:
    checks.equal("refused from the shell: %s" % " ".join(args), shell(*args),
                 (2, b"", b"vestrano: " + why + b"\n" + usage))

checks.finish()
