"""The pictures of docs/webhooks.md: posts a form with hostile text to the
built program (a CGI run, a scripted mail server and a plain-HTTP receiver
on this host's loopback, in a network namespace of its own), takes the
Slack and Discord messages it sends, and has headless Chromium draw each as
the service shows it: OUT_DIR/webhook-slack.png, OUT_DIR/webhook-discord.png.
Debian 12, as root, with chromium, chromium-driver and python3-selenium.
Usage: python3 tools/webhook_pictures.py VESTRANO OUT_DIR"""

import html
import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "blackbox"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
PRIVATE = "VESTRANO_PICTURES_PRIVATE"
PORT = 8460
QUERY = ("SERVER=localhost&FROM=zoe%40example.org&TO=sales%40example.com"
         "&SUBJECT=Price+list+please+%3C%21channel%3E&name=Zo%C3%AB+%C3%85ngstr%C3%B6m"
         "&phone=%2B46+8+123+45+67&message=Hello+%40everyone%2C+could+you+send+me+a+"
         "**price+list**%3F+%3C%40U123%3E")

PAGE = """<!doctype html><meta charset="utf-8"><style>
body {{ margin: 0; padding: 24px; background: {background}; font: 15px/1.45 system-ui,
       sans-serif; color: {color}; }}
.message {{ display: flex; gap: 12px; max-width: 640px; }}
.avatar {{ width: 40px; height: 40px; border-radius: {radius}; background: #3b82f6;
          color: white; font-weight: 700; display: flex; align-items: center;
          justify-content: center; }}
.name {{ font-weight: 700; }} .app {{ font-size: 11px; background: {tag}; color: white;
        border-radius: 3px; padding: 0 4px; margin-left: 4px; }}
.time {{ color: {muted}; font-size: 12px; margin-left: 6px; }}
.text {{ white-space: pre-wrap; margin-top: 2px; }}
.note {{ color: {muted}; font-size: 12px; margin-top: 16px; max-width: 640px; }}
</style><div class="message"><div class="avatar">V</div><div>
<div><span class="name">Vestrano</span><span class="app">{app}</span>
<span class="time">12:04</span></div><div class="text">{text}</div></div></div>
<div class="note">{note}</div>"""


def private():
    env = dict(os.environ, **{PRIVATE: "1"})
    args = [os.path.abspath(a) for a in sys.argv[1:3]]
    return subprocess.run(["unshare", "-n", "sh", "-c",
                           'ip link set lo up && exec /usr/bin/python3 "$0" "$@"',
                           os.path.abspath(__file__)] + args, env=env).returncode


def sent_messages(program):
    """What the program sends to a slack and a discord target for QUERY."""
    from harness import run
    from smtp_peer import Peer

    got = {}

    class Receiver(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            got[self.path] = self.rfile.read(int(self.headers["Content-Length"]))
            answer = b"ok" if self.path == "/slack" else b""
            self.send_response(200 if answer else 204)
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Receiver)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    with tempfile.TemporaryDirectory() as d:
        os.mkdir(os.path.join(d, "spool"))
        conf = os.path.join(d, "site.conf")
        with open(conf, "w") as f:
            f.write("spool = %s/spool\nwebhooks = slack http://127.0.0.1:%d/slack; "
                    "discord http://127.0.0.1:%d/discord\n" % (d, PORT, PORT))
        peer = Peer([b"220 mx.test ready\r\n", b"250 ok\r\n", b"250 ok\r\n", b"250 ok\r\n",
                     b"354 go ahead\r\n", b"250 2.0.0 Ok\r\n", b"221 bye\r\n"])
        run(program, {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": str(len(QUERY)),
                      "CONTENT_TYPE": "application/x-www-form-urlencoded",
                      "VESTRANO_CONFIG": conf}, QUERY.encode())
        peer.finish()
        for _ in range(100):
            if len(got) == 2:
                break
            threading.Event().wait(0.1)
    server.shutdown()
    return json.loads(got["/slack"])["text"], json.loads(got["/discord"])["content"]


def draw(out_dir, slack, discord):
    from browser import chromium

    # Slack shows its three escapes as the characters they stand for, as text.
    shown_slack = slack.replace("&lt;", "<").replace("&gt;", ">").replace("&amp;", "&")
    pictures = {
        "webhook-slack.png": dict(
            background="#ffffff", color="#1d1c1d", muted="#616061", tag="#616061", radius="6px",
            app="APP", text=html.escape(shown_slack),
            note="slack: &lt;!channel&gt; and &lt;@U123&gt; were sent escaped, so Slack shows "
                 "them as text and pings nobody."),
        "webhook-discord.png": dict(
            background="#313338", color="#dbdee1", muted="#949ba4", tag="#5865f2",
            radius="50%", app="BOT", text=html.escape(discord),
            note="discord: allowed_mentions is empty, so @everyone pings nobody."),
    }
    driver = chromium(720, 330)
    try:
        for name, values in pictures.items():
            with tempfile.NamedTemporaryFile("w", suffix=".html", delete=False) as f:
                f.write(PAGE.format(**values))
            driver.get("file://" + f.name)
            driver.save_screenshot(os.path.join(out_dir, name))
            os.unlink(f.name)
    finally:
        driver.quit()


def main():
    program, out_dir = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    slack, discord = sent_messages(program)
    draw(out_dir, slack, discord)
    print("wrote %s" % ", ".join(os.path.join(out_dir, n)
                                 for n in ("webhook-slack.png", "webhook-discord.png")))
    return 0


if __name__ == "__main__":
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    if os.environ.get(PRIVATE) != "1":
        sys.exit(private())
    sys.exit(main())
