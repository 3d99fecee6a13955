"""A scripted SMTP peer on 127.0.0.1:25 that records every byte it receives.

A script is a list of actions: the first is played on connection (the
greeting), each later one after one unit from the client (a command line, or
after a 354 reply the message text up to its final '.' line). When the script
runs out the peer listens on silently until the client closes.

An action is bytes to send, Chunks(...) sent with pauses, SILENT (send
nothing), CLOSE or RESET; CloseAfter(n) in place of a unit closes the
connection once n bytes of that unit have come in; Stall(reply) sends the
reply and then reads nothing more until the test has finished with the
client, so that the client's sends block; then it takes what was sent.

StartTls(context) sends "220 ready" and then takes the TLS handshake on the
connection (its failure ends the talk); with tls=context the peer speaks TLS
from the first byte. What the client sends inside TLS is recorded decrypted.

With count=N the peer takes N connections at once, each playing the script;
received_each holds what each one received, in the order they connected, and
reads_each what each single read took (a pipelined group comes in one). A
"BDAT n" command's unit holds its n bytes of message."""

import socket
import struct
import threading
import time

# The replies of a server that takes one message: the greeting, HELO, MAIL,
# RCPT, DATA, the message, QUIT.
G, OK, GO, BYE = b"220 mx.test ready\r\n", b"250 ok\r\n", b"354 go ahead\r\n", b"221 bye\r\n"
HAPPY = [G, OK, OK, OK, GO, OK, BYE]

SILENT = "silent"
CLOSE = "close"
RESET = "reset"


class CloseAfter:
    def __init__(self, count):
        self.count = count


class Stall:
    def __init__(self, reply):
        self.reply = reply


class StartTls:
    def __init__(self, context, reply=b"220 ready for TLS\r\n"):
        self.context = context
        self.reply = reply


class Chunks:
    def __init__(self, *pieces, pause=0.4):
        self.pieces = pieces
        self.pause = pause


class Peer(threading.Thread):
    def __init__(self, script, host="127.0.0.1", port=25, limit=120, count=1, rcvbuf=None,
                 tls=None, scripts=None):
        super().__init__(daemon=True)
        self.tls = tls
        self.handshakes = []  # each handshake's outcome: True, or the error's text
        self.resumed = []  # of each handshake that succeeded: whether it resumed a session
        self.script = list(script)
        # One script for each connection in turn, when they differ.
        self.scripts = [list(s) for s in scripts] if scripts else None
        if scripts:
            count = len(scripts)
        self.received_each = []
        self.reads_each = []
        self.count = count
        self.limit = limit
        self.listener = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if rcvbuf:  # accepted connections take it over: a small window fills fast
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.listener.bind((host, port))
        self.listener.listen(count)
        self.connections = 0
        self.stopped = False
        self.start()

    @property
    def received(self):
        return b"".join(self.received_each)

    def run(self):
        self.listener.settimeout(0.2)
        talks = []
        while self.connections < self.count:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                if self.stopped:
                    break
                continue
            except OSError:
                break
            self.connections += 1
            self.received_each.append(b"")
            self.reads_each.append([])
            talk = threading.Thread(target=self.talk, args=(conn, self.connections - 1))
            talk.start()
            talks.append(talk)
        for talk in talks:
            talk.join()
        self.listener.close()

    def talk(self, conn, which):
        conn.settimeout(self.limit)
        with conn:
            if self.tls:
                conn = self.handshake(self.tls, conn)
                if conn is None:
                    return
            self.converse(conn, which)

    def handshake(self, context, conn):
        try:
            wrapped = context.wrap_socket(conn, server_side=True)
        except (OSError, ValueError) as error:
            self.handshakes.append(str(error))
            return None
        self.handshakes.append(True)
        self.resumed.append(wrapped.session_reused)
        return wrapped

    def converse(self, conn, which):
        pending = b""
        data_mode = False
        script = self.scripts[which] if self.scripts else self.script
        for index, action in enumerate(script):
            if isinstance(action, CloseAfter):
                while len(pending) < action.count:
                    data = self.recv(conn, which, action.count - len(pending))
                    if not data:
                        break
                    pending += data
                conn.close()
                return
            if index > 0:
                unit, pending = self.read_unit(conn, which, pending, data_mode)
                if unit is None:
                    return
                data_mode = unit == b"DATA\r\n" and isinstance(action, bytes) and \
                    action.startswith(b"354")
            if isinstance(action, Stall):
                conn.sendall(action.reply)
                while not self.stopped:
                    time.sleep(0.05)
                break
            if isinstance(action, StartTls):
                if not self.act(conn, action.reply):
                    return
                conn = self.handshake(action.context, conn)
                if conn is None:
                    return
                continue
            if not self.act(conn, action):
                # A reply the client had gone from before it came: what it
                # sent first (a QUIT) is still recorded.
                while self.recv(conn, which):
                    pass
                return
        # Out of script: listen until the client closes.
        while self.recv(conn, which):
            pass

    def recv(self, conn, which, most=65536):
        try:
            data = conn.recv(most)
        except OSError:
            return b""
        self.received_each[which] += data
        if data:
            self.reads_each[which].append(data)
        return data

    def read_unit(self, conn, which, pending, data_mode):
        end = b"\r\n.\r\n" if data_mode else b"\r\n"
        while end not in pending:
            data = self.recv(conn, which)
            if not data:
                return None, b""
            pending += data
        cut = pending.index(end) + len(end)
        if not data_mode and pending.startswith(b"BDAT "):
            cut += int(pending[5:cut].split()[0])
            while len(pending) < cut:
                data = self.recv(conn, which)
                if not data:
                    return None, b""
                pending += data
        return pending[:cut], pending[cut:]

    def act(self, conn, action):
        if action == SILENT:
            return True
        if action == CLOSE:
            conn.close()
            return False
        if action == RESET:
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()
            return False
        pieces = action.pieces if isinstance(action, Chunks) else [action]
        for i, piece in enumerate(pieces):
            if i:
                time.sleep(action.pause)
            try:
                conn.sendall(piece)
            except OSError:  # the client gave up first
                return False
        return True

    def finish(self):
        """Called once the client has ended: what it sent."""
        self.stopped = True
        self.join(self.limit)
        try:
            self.listener.close()
        except OSError:
            pass
        return self.received
