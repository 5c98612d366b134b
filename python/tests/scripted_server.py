"""A small SFTP server on stdin/stdout (version 3, or 4 for "v4types") that misbehaves as its
first argument says; the packet types it received go, one a line, to the file named by its
second argument (a READ's line also holds the server's pid, the offset and the length)."""

import os
import struct
import sys
import time

SCENARIO = sys.argv[1]
LOG = open(sys.argv[2], "a", buffering=1) if len(sys.argv) > 2 else None
out = sys.stdout.buffer


def read_exact(n):
    data = b""
    while len(data) < n:
        try:
            chunk = os.read(0, n - len(data))
        except ConnectionResetError:  # the client has gone
            chunk = b""
        if not chunk:
            sys.exit(0)
        data += chunk
    return data


def string(b):
    return struct.pack(">I", len(b)) + b


def send(ptype, body):
    try:
        out.write(struct.pack(">IB", len(body) + 1, ptype) + body)
        out.flush()
    except BrokenPipeError:  # the client has gone
        sys.exit(0)


def status(rid, code, message=b""):
    send(101, struct.pack(">II", rid, code) + string(message) + string(b""))


def strings(body):
    """The strings at the start of body."""
    found = []
    while len(body) >= 4:
        n, = struct.unpack(">I", body[:4])
        found.append(body[4:4 + n])
        body = body[4 + n:]
    return found


def v4_attrs(ftype, permissions):
    """Version 4 attributes: the type byte and permissions that lack the type bits, as
    ProFTPD sends them."""
    return struct.pack(">IBI", 0x4, ftype, permissions)


# The "file-" scenarios: four of the engine's blocks, of which "file-short" has three and a bit
# to read (its size was true when it was stated), and the others fail the blocks HOLES names; in
# the "late" ones the first READ waits, so that a later range fails before the first has a byte.
# "file-nowrite" fails every WRITE; "file-nosize" answers an FSTAT without the size.
BLOCK = 256 << 10
FILE_SIZE = 4 * BLOCK
SHORT_END = 3 * BLOCK + 100
HOLES = {"file-hole": (1,), "file-late-hole": (2,), "file-late-holes": (1, 2)}
links = {}  # the symlink scenarios: link path -> target
readdirs = 0


while True:
    length, = struct.unpack(">I", read_exact(4))
    body = read_exact(length)
    ptype = body[0]
    if LOG and ptype != 5:
        LOG.write(f"{ptype}\n")
    if ptype == 1:  # INIT: version 3, no extensions ("badversion": version 1)
        if SCENARIO != "mute":
            send(2, struct.pack(">I", {"badversion": 1, "v4types": 4}.get(SCENARIO, 3)))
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
    elif SCENARIO == "longnames":  # 200 READDIRs of one 120 000-byte name each, then the end
        if ptype == 11:
            send(102, struct.pack(">I", rid) + string(b"d"))
        elif ptype == 12 and readdirs < 200:
            readdirs += 1
            name = b"%06d" % readdirs + b"n" * 119_994
            send(104, struct.pack(">II", rid, 1) + string(name) + string(name) +
                 struct.pack(">I", 0))
        elif ptype == 12:
            status(rid, 1, b"eof")
        else:
            status(rid, 0)
    elif SCENARIO == "v4types":  # "/t/N" is of version 4 type N; a listing of one of each
        if ptype in (7, 17):  # LSTAT, STAT
            send(105, struct.pack(">I", rid) + v4_attrs(int(strings(body[5:])[0][3:]), 0o644))
        elif ptype == 11:
            send(102, struct.pack(">I", rid) + string(b"d"))
        elif ptype == 12 and readdirs == 0:
            readdirs += 1
            entries = [(b"dir", 2, 0o755), (b"link", 3, 0o777), (b"file", 1, 0o644),
                       (b"pipe", 9, 0o600)]
            send(104, struct.pack(">II", rid, len(entries)) +
                 b"".join(string(n) + v4_attrs(t, p) for n, t, p in entries))
        elif ptype == 12:
            status(rid, 1, b"eof")
        else:
            status(rid, 0)
    elif SCENARIO.startswith("symlink-"):  # the engine sends the link path first, then target
        paths = strings(body[5:])
        if ptype == 20:
            link, target = paths[:2]
            if SCENARIO == "symlink-swapped":
                links[target] = link
            elif SCENARIO == "symlink-other":
                links[link] = b"elsewhere"
            elif SCENARIO == "symlink-right":
                links[link] = target
            status(rid, 0, b"ok")  # "symlink-none" makes nothing and says the same
        elif ptype == 19 and paths[0] in links:  # READLINK
            send(104, struct.pack(">II", rid, 1) + string(links[paths[0]]) +
                 string(links[paths[0]]) + struct.pack(">I", 0))
        elif ptype == 7 and paths[0] in links:  # LSTAT: a link
            send(105, struct.pack(">III", rid, 0x4, 0o120777))
        else:
            status(rid, 2, b"no such file")
    elif SCENARIO.startswith("file-"):  # a file of FILE_SIZE bytes, i % 251 at offset i
        if ptype == 8 and SCENARIO == "file-nosize":  # an FSTAT without the size
            send(105, struct.pack(">II", rid, 0))
        elif ptype in (8, 17):  # FSTAT, STAT: its size and times
            mtime = os.getpid() if SCENARIO == "file-moving" else 1_600_000_000
            send(105, struct.pack(">IIQII", rid, 0x9, FILE_SIZE, mtime, mtime))
        elif ptype == 3:
            send(102, struct.pack(">I", rid) + string(b"h"))
        elif ptype == 5:
            offset, count = struct.unpack(">QI", body[5 + 4 + 1:])
            if LOG:
                LOG.write(f"{ptype} {os.getpid()} {offset} {count}\n")
            end = min(offset + count, SHORT_END if SCENARIO == "file-short" else FILE_SIZE)
            if offset == 0 and "late" in SCENARIO:
                time.sleep(0.3)
            if offset // BLOCK in HOLES.get(SCENARIO, ()):
                status(rid, 4, b"bad sector in block %d" % (offset // BLOCK))
            elif offset >= end:
                status(rid, 1, b"eof")
            else:
                send(103, struct.pack(">I", rid) + string(bytes(i % 251 for i in
                                                                range(offset, end))))
        elif ptype == 6 and SCENARIO == "file-nowrite":
            status(rid, 4, b"no space left")
        else:
            status(rid, 0)
    elif SCENARIO == "deep-tree":  # every directory holds one directory, "d", without end
        if ptype in (7, 17):  # LSTAT, STAT: a directory
            send(105, struct.pack(">III", rid, 0x4, 0o040755))
        elif ptype == 11:  # a handle of its own for each listing
            send(102, struct.pack(">I", rid) + string(b"%d" % rid))
        elif ptype == 12 and strings(body[5:])[0] not in links:
            links[strings(body[5:])[0]] = True  # listed once
            send(104, struct.pack(">II", rid, 1) + string(b"d") + string(b"d") +
                 struct.pack(">II", 0x4, 0o040755))
        elif ptype == 12:
            status(rid, 1, b"eof")
        else:
            status(rid, 0)
    elif SCENARIO == "escape-tree":  # a directory listing a name that climbs out of it
        if ptype in (7, 17):  # LSTAT, STAT: a directory
            send(105, struct.pack(">III", rid, 0x4, 0o040755))
        elif ptype == 11:  # each listing anew
            readdirs = 0
            send(102, struct.pack(">I", rid) + string(b"d"))
        elif ptype == 12 and readdirs == 0:
            readdirs += 1
            names = [b"../../escaped", b"sub/../../escaped"]
            send(104, struct.pack(">II", rid, len(names)) +
                 b"".join(string(n) + string(n) + struct.pack(">IQI", 0x5, 5, 0o100644)
                          for n in names))
        elif ptype == 12:
            status(rid, 1, b"eof")
        else:
            status(rid, 0)
    # "silent": answers nothing past the version, and leaves at the end of its input; "mute":
    # not even the version.
