"""Uploads as each client sends them, through the program to the scripted
peer: the message is read back with Python's email package, which must find
no defect, and each attachment's name, type and bytes are checked; a body
that cannot be read whole is refused and nothing connects. The bodies are
written from RFC 7578, RFC 2388 and RFC 5987 and from what curl, urllib3,
Perl's LWP and Chromium put on the wire. Usage: upload_test.py VESTRANO."""

import email
import email.policy
import sys

from harness import CLOSING, ERROR, HEADER, SENT, Checks, page, run, template

from smtp_peer import Peer

exe = sys.argv[1]
checks = Checks()

G, OK, GO, BYE = b"220 mx.test ready\r\n", b"250 ok\r\n", b"354 go ahead\r\n", b"221 bye\r\n"
HAPPY = [G, OK, OK, OK, GO, OK, BYE]
B = b"----clientBoundary42"
CONTROL = (b"--" + B + b'\r\nContent-Disposition: form-data; name="SERVER"\r\n\r\nlocalhost\r\n'
           b"--" + B + b'\r\nContent-Disposition: form-data; name="TO"\r\n\r\nbob@example.org\r\n'
           b"--" + B + b'\r\nContent-Disposition: form-data; name="FROM"\r\n\r\nann@example.com\r\n')
END = b"--" + B + b"--\r\n"
BINARY = bytes(range(256)) + b"\r\n.\r\n\0\x1a"
SAVED_MAIL = (b"From: someone@example.net\r\nSubject: saved\r\nContent-Type: text/plain\r\n\r\n"
              b"A saved message.\r\n.\r\n")


def part(disposition, content, *headers):
    return (b"--" + B + b"\r\nContent-Disposition: form-data; " + disposition + b"\r\n" +
            b"".join(h + b"\r\n" for h in headers) + b"\r\n" + content + b"\r\n")


def message_of(received):
    """The message the peer took after DATA, its dot-stuffing undone."""
    start = received.index(b"DATA\r\n") + 6
    end = received.index(b"\r\n.\r\n", start)
    return email.message_from_bytes(received[start:end + 2].replace(b"\r\n..", b"\r\n."),
                                    policy=email.policy.default)


def defects(message):
    return [(p.get_content_type(), d) for p in message.walk() for d in p.defects]


FORM_TYPE = b"multipart/form-data; boundary=" + B


def post(body, content_type):
    """One POST of the body against the happy peer: what it took, the page."""
    listener = Peer(HAPPY)
    env = {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": str(len(body)), "REMOTE_ADDR": "127.0.0.1",
           "CONTENT_TYPE": content_type.decode("latin-1")}
    out, _ = run(exe, env, body)
    return listener.finish(), out


def upload(name, body, lines, files, content_type=FORM_TYPE):
    """Posts the body; the mail must list the lines and carry the files
    (name, type, bytes), in order."""
    received, out = post(body, content_type)
    listing = "".join("<b>%s:</b> %s<br>\n" % tuple(line.split(": ", 1)) for line in lines)
    checks.equal(name + ": page", out,
                 HEADER + template(SENT, listing.encode("utf-8")) + CLOSING)
    if b"DATA\r\n" not in received:
        checks.true(name + ": a message was sent", False)
        return
    message = message_of(received)
    checks.equal(name + ": no defects", defects(message), [])
    parts = list(message.walk())
    text = next(p for p in parts if p.get_content_type() == "text/plain" and
                p.get_filename() is None)
    checks.equal(name + ": text", text.get_content().replace("\r\n", "\n"),
                 "".join(line + "\n" for line in lines) + "\n\n")
    attached = [(p.get_filename(), p.get_content_type(), p.get_payload(decode=True))
                for p in parts if p.get_content_disposition() == "attachment"]
    checks.equal(name + ": attachments", attached, files)


def unreadable(name, body, content_type=FORM_TYPE):
    received, out = post(body, content_type)
    checks.equal(name + ": nothing sent", received, b"")
    checks.equal(name + ": page", out,
                 HEADER + page("Form not readable!<br>\n") + template(ERROR) + CLOSING)


upload("urllib3: filename* for a name beyond ASCII",
       CONTROL + part(b"name=\"file\"; filename*=utf-8''%CF%80%20r%C3%A9sum%C3%A9.bin", BINARY,
                      b"Content-Type: application/octet-stream") + END,
       ["file: \u03c0 r\u00e9sum\u00e9.bin (%d bytes)" % len(BINARY)],
       [("\u03c0 r\u00e9sum\u00e9.bin", "application/octet-stream", BINARY)])
upload("LWP, curl --form-escape and Go: a quote escaped in the name",
       CONTROL + part(b'name="doc"; filename="say \\"hi\\".txt"', b"x" * 9000,
                      b"Content-Type: text/plain") + END,
       ['doc: say "hi".txt (9000 bytes)'], [('say "hi".txt', "text/plain", b"x" * 9000)])
upload("Chromium: a saved e-mail goes as bytes",
       CONTROL + part(b'name="mail"; filename="saved.eml"', SAVED_MAIL,
                      b"Content-Type: message/rfc822") + END,
       ["mail: saved.eml (%d bytes)" % len(SAVED_MAIL)],
       [("saved.eml", "application/octet-stream", SAVED_MAIL)])
upload("old clients: base64 and quoted-printable parts decoded",
       CONTROL + part(b'name="msg"', b"VGVzdCAxMjM=", b"Content-Transfer-Encoding: base64") +
       part(b'name="city"', b"Z=C3=BCrich", b"Content-Transfer-Encoding: quoted-printable") +
       part(b'name="f"; filename="f.bin"', b"AAEC\r\nAw==", b"Content-Type: image/png",
            b"Content-Transfer-Encoding: BASE64") + END,
       ["msg: Test 123", "city: Z\u00fcrich", "f: f.bin (4 bytes)"],
       [("f.bin", "image/png", b"\0\x01\x02\x03")])
upload("a file with content but no name",
       CONTROL + part(b'name="f"; filename=""', b"%PDF-1.7", b"Content-Type: application/pdf") +
       END, ["f: unnamed (8 bytes)"], [("unnamed", "application/pdf", b"%PDF-1.7")])
upload("curl -F f=@a.txt,b.png: RFC 2388's nested files",
       CONTROL + part(b'name="f"',
                      b"--BbC04y\r\nContent-Disposition: file; filename=\"a.txt\"\r\n"
                      b"Content-Type: text/plain\r\n\r\nfirst file\r\n--BbC04y\r\n"
                      b"Content-Disposition: file; filename=\"b.png\"\r\n"
                      b"Content-Type: image/png\r\n\r\n" + BINARY + b"\r\n--BbC04y--",
                      b"Content-Type: multipart/mixed; boundary=BbC04y") + END,
       ["f: a.txt (10 bytes)", "f: b.png (%d bytes)" % len(BINARY)],
       [("a.txt", "text/plain", b"first file"), ("b.png", "image/png", BINARY)])
upload("the boundary parameter without regard to case",
       CONTROL + part(b'name="msg"', b"hi") + END, ["msg: hi"], [],
       content_type=b"multipart/form-data; Boundary=\"" + B + b"\"")

unreadable("mistyped boundary lines: all of it preamble",
           CONTROL.replace(b"--" + B + b"\r\n", b"--" + B + b"x\r\n") + END)
unreadable("an encoding nothing here undoes",
           CONTROL + part(b'name="msg"', b"begin 644 x", b"Content-Transfer-Encoding: x-uuencode") +
           END)
unreadable("base64 that is not", CONTROL + part(b'name="msg"', b"VGVz!",
                                                b"Content-Transfer-Encoding: base64") + END)
unreadable("another parameter named like the boundary",
           CONTROL + part(b'name="msg"', b"hi") + END,
           content_type=b"multipart/form-data; xboundary=" + B)

checks.finish()
