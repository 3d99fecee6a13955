"""A small FastCGI client, as a web server speaks to a responder: one request
over one connection, its CGI variables as parameters, its body as standard
input; what comes back on FCGI_STDOUT and FCGI_STDERR."""

import socket
import struct
import time

BEGIN_REQUEST, ABORT_REQUEST, END_REQUEST, PARAMS, STDIN, STDOUT, STDERR = 1, 2, 3, 4, 5, 6, 7
GET_VALUES, GET_VALUES_RESULT = 9, 10
RESPONDER, AUTHORIZER = 1, 2
KEEP_CONN = 1
CANT_MPX_CONN, UNKNOWN_ROLE = 1, 3


def record(kind, content=b"", request_id=1):
    padding = (8 - len(content) % 8) % 8
    return struct.pack(">BBHHBB", 1, kind, request_id, len(content), padding, 0) + content + \
        b"\0" * padding


def length(n):
    return struct.pack(">B", n) if n < 128 else struct.pack(">I", n | 0x80000000)


def name_values(params):
    out = b""
    for name, value in params.items():
        name = name.encode("latin-1") if isinstance(name, str) else name
        value = value.encode("latin-1") if isinstance(value, str) else value
        out += length(len(name)) + length(len(value)) + name + value
    return out


def stream(kind, data, request_id=1):
    """The data in records of at most 32 KiB, then the empty record that ends it."""
    out = b""
    for at in range(0, len(data), 32768):
        out += record(kind, data[at:at + 32768], request_id)
    return out + record(kind, b"", request_id)


def begin_bytes(keep=False, request_id=1, role=RESPONDER):
    return record(BEGIN_REQUEST, struct.pack(">HB5x", role, KEEP_CONN if keep else 0), request_id)


def request_bytes(params, body=b"", keep=False, request_id=1, role=RESPONDER):
    return begin_bytes(keep, request_id, role) + stream(PARAMS, name_values(params), request_id) + \
        stream(STDIN, body, request_id)


def connect(address):
    if isinstance(address, str):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    else:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.connect(address)
    return s


def read_exactly(s, n):
    data = b""
    while len(data) < n:
        got = s.recv(n - len(data))
        if not got:
            raise EOFError("the responder closed the connection")
        data += got
    return data


def next_record(s, timeout=30):
    """(type, request id, content) of the next record."""
    s.settimeout(timeout)
    header = read_exactly(s, 8)
    _, kind, request_id, size, padding, _ = struct.unpack(">BBHHBB", header)
    return kind, request_id, read_exactly(s, size + padding)[:size]


def read_name_values(data):
    pairs, at = {}, 0
    while at < len(data):
        lengths = []
        for _ in range(2):
            if data[at] & 0x80:
                lengths.append(struct.unpack(">I", data[at:at + 4])[0] & 0x7fffffff)
                at += 4
            else:
                lengths.append(data[at])
                at += 1
        name = data[at:at + lengths[0]]
        pairs[name] = data[at + lengths[0]:at + lengths[0] + lengths[1]]
        at += sum(lengths)
    return pairs


def response(s, timeout=30):
    """(stdout, stderr, app status) of one request, read until FCGI_END_REQUEST."""
    out, err = b"", b""
    s.settimeout(timeout)
    while True:
        header = read_exactly(s, 8)
        _, kind, _, size, padding, _ = struct.unpack(">BBHHBB", header)
        content = read_exactly(s, size + padding)[:size]
        if kind == STDOUT:
            out += content
        elif kind == STDERR:
            err += content
        elif kind == END_REQUEST:
            return out, err, struct.unpack(">I", content[:4])[0]


def ask(address, params, body=b"", timeout=30):
    s = connect(address)
    try:
        s.sendall(request_bytes(params, body))
        return response(s, timeout)
    finally:
        s.close()


def abandon(address, params, body=b"", after=0.5, first=0):
    """A web server that gives up: it reads the first bytes of the page (or
    waits after seconds) and drops the connection; what came before."""
    s = connect(address)
    s.sendall(request_bytes(params, body))
    got = b""
    s.settimeout(after)
    deadline = time.monotonic() + after
    try:
        while time.monotonic() < deadline and (not first or len(got) < first):
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except socket.timeout:
        pass
    s.close()
    return got
