"""A local HTTPS verify service that plays the CAPTCHA vendors' siteverify
endpoints (Cloudflare Turnstile, hCaptcha, Google reCAPTCHA) as their
published test keys make them behave, and their failures: silence, a
status other than 200, bad JSON, a redirect, a chunked answer, a low score.
It records every request it is sent (path, headers, form, and whether its
TLS session was resumed) in `asked`."""

import http.server
import json
import os
import socketserver
import ssl
import subprocess
import threading
import time
import urllib.parse

# The vendors' test secrets (their documentation's) and the tokens their
# test site keys give.
TURNSTILE_PASS = "1x0000000000000000000000000000000AA"
TURNSTILE_FAIL = "2x0000000000000000000000000000000AA"
TURNSTILE_SPENT = "3x0000000000000000000000000000000AA"
TURNSTILE_TOKEN = "XXXX.DUMMY.TOKEN.XXXX"
HCAPTCHA_SECRET = "0x0000000000000000000000000000000000000000"
HCAPTCHA_TOKEN = "10000000-aaaa-bbbb-cccc-000000000001"
RECAPTCHA_SECRET = "6LeIxAcTAAAAAGG-vFI1TnRWxMZNFuojJ4WifJWe"


def answer_for(secret, token):
    """(status, headers, body) as the vendor answers; None for silence."""
    good = {"success": True, "error-codes": [], "challenge_ts": "2026-12-25T10:00:00Z"}
    if secret == TURNSTILE_PASS:
        return 200, {}, dict(good, hostname="example.com", action="contact", cdata="")
    if secret == TURNSTILE_FAIL:
        return 200, {}, {"success": False, "error-codes": ["invalid-input-response"]}
    if secret == TURNSTILE_SPENT:
        return 200, {}, {"success": False, "error-codes": ["timeout-or-duplicate"]}
    if secret == HCAPTCHA_SECRET:
        if token == HCAPTCHA_TOKEN:
            return 200, {}, dict(good, hostname="dummy-key-pass")
        return 200, {}, {"success": False, "error-codes": ["invalid-input-response"]}
    if secret == RECAPTCHA_SECRET:
        return 200, {}, dict(good, hostname="testkey.google.com")
    if secret == "low-score":
        return 200, {}, dict(good, hostname="example.com", score=0.3, action="submit")
    if secret == "high-score":
        return 200, {}, dict(good, hostname="example.com", score=0.9, action="submit")
    if secret == "text-score":
        return 200, {}, dict(good, hostname="example.com", score="0.1", action="submit")
    if secret == "object-score":
        return 200, {}, dict(good, hostname="example.com", score={"v": 0.1}, action="submit")
    if secret == "deep":
        return 200, {}, b'{"success":true,"x":' + b"[" * 30000 + b"]" * 30000 + b"}"
    if secret == "silent":
        return None
    if secret == "status-500":
        return 500, {}, {"success": True}
    if secret == "redirect":
        return 302, {"Location": "https://127.0.0.1/elsewhere"}, {"success": True}
    if secret == "bad-json":
        return 200, {}, b"<html>maintenance</html>"
    if secret == "chunked":
        return 200, {"chunked": "1"}, dict(good, hostname="example.com")
    if secret == "huge":
        return 200, {}, b'{"success":true,"pad":"' + b"x" * 70000 + b'"}'
    return 200, {}, {"success": False, "error-codes": ["invalid-input-secret"]}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length).decode()
        form = dict(urllib.parse.parse_qsl(raw, keep_blank_values=True))
        self.server.asked.append({"path": self.path, "headers": dict(self.headers),
                                  "raw": raw, "form": form,
                                  "resumed": self.connection.session_reused})
        got = answer_for(form.get("secret", ""), form.get("response", ""))
        if got is None:
            time.sleep(30)
            return
        status, headers, body = got
        if not isinstance(body, bytes):
            body = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        if headers.pop("chunked", None):
            self.send_header("Transfer-Encoding", "chunked")
            for name, value in headers.items():
                self.send_header(name, value)
            self.end_headers()
            for piece in (body[:7], body[7:]):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        else:
            for name, value in headers.items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # a client that hangs up on an answer it will not read


def start(certificate, key, port=8443):
    """The service on 127.0.0.1:port with the certificate; its `asked` list."""
    server = Server(("127.0.0.1", port), Handler)
    server.asked = []
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(certificate, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def make_certificates(directory):
    """A test CA (ca.pem) and the service's certificate for 127.0.0.1 alone
    (service.pem, service.key) in the directory."""
    def openssl(*args):
        subprocess.run(["openssl"] + list(args), cwd=directory, check=True, capture_output=True)

    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *key, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=Vestrano test CA")
    openssl("req", *key, "-keyout", "service.key", "-out", "service.csr", "-subj", "/CN=service")
    with open(os.path.join(directory, "service.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "service.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "service.pem", "-days", "2", "-extfile", "service.ext")
