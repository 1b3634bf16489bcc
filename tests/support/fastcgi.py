"""The tests' FastCGI record codec for Python, as tests/support/fastcgi.h is
for C++: records built byte by byte, apart from the program's own code, and
answers read back. tests/fcgi/operations.py speaks FastCGI through it; any
other Python test that talks to the program on a socket imports it too
(sys.path gets tests/support).
"""

import socket
import struct

BEGIN_REQUEST, ABORT_REQUEST, END_REQUEST, PARAMS, STDIN, STDOUT, STDERR = 1, 2, 3, 4, 5, 6, 7
RESPONDER = 1
KEEP_CONN = 1
PIECE = 65535  # the most content one record holds


def record(kind, content, request_id=1):
    """One record, unpadded."""
    return struct.pack(">BBHHBx", 1, kind, request_id, len(content), 0) + content


def begin_request(request_id=1, role=RESPONDER, flags=0):
    return record(BEGIN_REQUEST, struct.pack(">HB5x", role, flags), request_id)


def pair_length(n):
    return bytes([n]) if n < 128 else struct.pack(">I", n | 0x80000000)


def pairs(params):
    """The name-value pairs of a dict of str (or bytes)."""
    out = b""
    for name, value in params.items():
        name = name if isinstance(name, bytes) else name.encode()
        value = value if isinstance(value, bytes) else value.encode()
        out += pair_length(len(name)) + pair_length(len(value)) + name + value
    return out


def stream(kind, data, request_id=1, end=True):
    """`data` in records of at most PIECE bytes, then (with `end`) the empty
    record that ends the stream."""
    out = b"".join(record(kind, data[i:i + PIECE], request_id) for i in range(0, len(data), PIECE))
    return out + (record(kind, b"", request_id) if end else b"")


def request(params, body=b"", request_id=1, flags=0):
    """A whole responder request: BEGIN_REQUEST, PARAMS and STDIN."""
    return (begin_request(request_id, RESPONDER, flags) + stream(PARAMS, pairs(params), request_id)
            + stream(STDIN, body, request_id))


def read_answer(connection):
    """Reads records from `connection` until END_REQUEST; returns the
    (stdout, stderr) streams. AssertionError when the connection ends first."""
    data = b""
    streams = {STDOUT: b"", STDERR: b""}
    while True:
        while len(data) >= 8:
            _, kind, _, length, padding = struct.unpack(">BBHHBx", data[:8])
            if len(data) < 8 + length + padding:
                break
            if kind == END_REQUEST:
                return streams[STDOUT], streams[STDERR]
            if kind in streams:
                streams[kind] += data[8:8 + length]
            data = data[8 + length + padding:]
        chunk = connection.recv(1 << 16)
        if not chunk:
            raise AssertionError("the connection ended before END_REQUEST")
        data += chunk


def exchange(path, params, body=b"", timeout=30):
    """One request on a new connection to the Unix socket `path`; returns
    the answer's (stdout, stderr)."""
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(timeout)
        s.connect(path)
        s.sendall(request(params, body))
        return read_answer(s)
