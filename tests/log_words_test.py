"""Every word the program writes into its log's outcome= and captcha-errors=
is one the owner can look up: the outcomes in docs/reliability.md, the
CAPTCHA codes in docs/spam.md. The words are read from the sources, so a
new one cannot be left out of the docs. Usage: log_words_test.py SOURCE"""

import glob
import os
import re
import sys

source = sys.argv[1]


def read(*parts):
    with open(os.path.join(source, *parts)) as f:
        return f.read()


def sources(*rooms):
    return "".join(read(path) for room in rooms
                   for path in sorted(glob.glob(os.path.join(source, room, "*.[ch]*"))))


def quoted_in(text, pattern):
    """The "words" in each statement that pattern starts, up to its ';'."""
    found = set()
    for statement in re.findall(pattern + r"[^;]*;", text):
        found.update(re.findall(r'"([a-z]+(?:-[a-z]+)*)"', statement))
    return found


program = sources("request", "spool", "log", "answer", "archive")
outcomes = quoted_in(program, r"\boutcome = ") | quoted_in(program, r"\blog_archive_removal\(")
# The outcome each failure of the table logs: its fourth field.
outcomes |= set(re.findall(r'Failure \w+\{"[^"]*", "[a-z-]+", \d+,\s*"([a-z-]+)"', program))
captcha = sources("captcha")
codes = quoted_in(captcha, r"\brefused\(") | quoted_in(captcha, r"\bverdict\(CaptchaVerdict::")
# What the HTTPS client says of a call that got no answer (but "answered").
codes |= quoted_in(sources("https"), r"\breturn \"") - {"answered"}
codes.add("status-500")

failed = []
for words, doc, what in ((outcomes, "reliability.md", "outcome"),
                         (codes, "spam.md", "captcha-errors code")):
    text = read("docs", doc)
    # reliability.md lists the outcomes in one paragraph, as plain words.
    listing = text.split("`outcome=` is", 1)[-1].split("\n\n", 1)[0] if "`outcome=` is" in text \
        else ""
    missing = sorted(w for w in words if "`%s`" % w not in text and "outcome=%s" % w not in text
                     and not re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(w), listing))
    print("%d %ss found in the sources; missing from docs/%s: %s" % (len(words), what, doc,
                                                                    missing or "none"))
    if len(words) < 5 or missing:
        failed.append(doc)
sys.exit(1 if failed else 0)
