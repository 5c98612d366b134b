"""A small SFTP version 3 server on stdin/stdout that misbehaves as its first argument says;
the packet types it received go, one a line, to the file named by its second argument."""

import os
import struct
import sys

SCENARIO = sys.argv[1]
LOG = open(sys.argv[2], "a", buffering=1) if len(sys.argv) > 2 else None
out = sys.stdout.buffer


def read_exact(n):
    data = b""
    while len(data) < n:
        chunk = os.read(0, n - len(data))
        if not chunk:
            sys.exit(0)
        data += chunk
    return data


def string(b):
    return struct.pack(">I", len(b)) + b


def send(ptype, body):
    out.write(struct.pack(">IB", len(body) + 1, ptype) + body)
    out.flush()


def status(rid, code, message=b""):
    send(101, struct.pack(">II", rid, code) + string(message) + string(b""))


while True:
    length, = struct.unpack(">I", read_exact(4))
    body = read_exact(length)
    ptype = body[0]
    if LOG:
        LOG.write(f"{ptype}\n")
    if ptype == 1:  # INIT: version 3, no extensions ("badversion": version 1)
        send(2, struct.pack(">I", 1 if SCENARIO == "badversion" else 3))
        continue
    rid, = struct.unpack(">I", body[1:5])
    if SCENARIO == "bare":
        status(rid, 0, b"ok")
    elif SCENARIO == "escape":
        status(rid, 2, b"gone\x1b[2J\x07\xff")
    elif SCENARIO == "hangup":  # a handle for the OPEN, one block, then the channel closes
        if ptype == 3:
            send(102, struct.pack(">I", rid) + string(b"h"))
        elif ptype == 5:
            send(103, struct.pack(">I", rid) + string(b"x" * 1000))
            sys.exit(0)
    elif SCENARIO == "huge":  # a length no engine takes
        out.write(struct.pack(">I", 0xFFFFFFF0) + b"\x65")
        out.flush()
    elif SCENARIO == "listing":  # names no listing should pass on, beside one that is fine
        if ptype == 11:
            send(102, struct.pack(">I", rid) + string(b"d"))
        elif ptype == 12 and not globals().get("listed"):
            listed = True
            names = [b".", b"..", b"ok", b"bad\0name", b"\x1b]0;title\x07"]
            send(104, struct.pack(">II", rid, len(names)) +
                 b"".join(string(n) + string(n) + struct.pack(">I", 0) for n in names))
        elif ptype == 12:
            status(rid, 1, b"eof")
        else:
            status(rid, 0)
    elif SCENARIO == "endless":  # a directory whose READDIRs never reach the end
        if ptype == 11:
            send(102, struct.pack(">I", rid) + string(b"d"))
        elif ptype == 12:
            names = [b"n%d" % i for i in range(100)]
            send(104, struct.pack(">II", rid, len(names)) +
                 b"".join(string(n) + string(n) + struct.pack(">I", 0) for n in names))
        else:
            status(rid, 0)
    # "silent": never answers, and leaves at the end of its input.
