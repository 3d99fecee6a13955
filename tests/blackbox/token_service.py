"""A local OAuth 2.0 token endpoint over HTTPS (RFC 6749 4.4 and 6) that
plays both grants and the failures: a client it refuses, silence, a 500,
bad JSON, an answer without a token, a token that ends in 61 s. Each token
it issues is new ("token-1", "token-2", ...). It records every request's
form in `asked`."""

import http.server
import json
import socketserver
import ssl
import threading
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        form = dict(urllib.parse.parse_qsl(self.rfile.read(length).decode(),
                                           keep_blank_values=True))
        self.server.asked.append(form)
        client = form.get("client_id", "")
        grant = form.get("grant_type")
        if client == "silent":
            time.sleep(30)
            return
        if client == "broken":
            return self.answer(500, {"error": "server_error"})
        if client == "garbled":
            return self.answer(200, b"<html>sign in</html>")
        if client == "tokenless":
            return self.answer(200, {"token_type": "Bearer", "expires_in": 3600})
        if client not in ("app", "short") or form.get("client_secret") != "client-secret":
            return self.answer(401, {"error": "invalid_client"})
        if grant == "refresh_token" and form.get("refresh_token") != "refresh-1":
            return self.answer(400, {"error": "invalid_grant"})
        if grant not in ("client_credentials", "refresh_token"):
            return self.answer(400, {"error": "unsupported_grant_type"})
        self.server.issued += 1
        self.answer(200, {"access_token": "token-%d" % self.server.issued, "token_type": "Bearer",
                          "expires_in": 61 if client == "short" else 3599})


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass


def start(certificate, key, port=8444):
    server = Server(("127.0.0.1", port), Handler)
    server.asked = []
    server.issued = 0
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(certificate, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server
