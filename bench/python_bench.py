#!/usr/bin/env python3
"""Get and put of one file against the local sftp-server: the Python package, sftpx and paramiko.

    python3 bench/python_bench.py [--size-mib 1024] [--dir /dev/shm] [--runs 3]

Each figure is the best of the runs (the clients take turns), from starting the server to the
last byte written; every copy is compared with the source. The package runs with its defaults,
and once more over 4 channels (connect_local(channels=4)). paramiko runs with its
defaults (get prefetches), over the same kind of socketpair to sftp-server, since its
SFTPClient takes any socket.
"""

import argparse
import filecmp
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))

import sftpengine  # noqa: E402

SERVER = "/usr/lib/openssh/sftp-server"


def engine_get(src, dst, channels=1):
    with sftpengine.connect_local(SERVER, channels=channels) as s:
        s.get(src, dst)


def engine_put(src, dst, channels=1):
    with sftpengine.connect_local(SERVER, channels=channels) as s:
        s.put(src, dst)


def sftpx(binary, command):
    subprocess.run([binary, "-q", "-D", SERVER, "-c", command], check=True,
                   stdout=subprocess.DEVNULL)


class ParamikoSocket(socket.socket):
    """paramiko's SFTPClient over a plain socket: it asks for recv_ready while uploading."""

    def recv_ready(self):
        return bool(select.select([self], [], [], 0)[0])

    def get_name(self):
        return "sftp-server"


def paramiko_session(f):
    import paramiko
    ours, theirs = socket.socketpair()
    proc = subprocess.Popen([SERVER], stdin=theirs, stdout=theirs)
    theirs.close()
    sock = ParamikoSocket(fileno=ours.detach())
    client = paramiko.SFTPClient(sock)
    try:
        f(client)
    finally:
        client.close()
        proc.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else "/tmp")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--sftpx", default=str(ROOT / "build" / "tools" / "sftpx" / "sftpx"))
    ap.add_argument("--no-paramiko", action="store_true")
    a = ap.parse_args()

    work = Path(tempfile.mkdtemp(prefix="python-bench-", dir=a.dir))
    try:
        src = work / "src"
        with open(src, "wb") as f:
            for _ in range(a.size_mib):
                f.write(os.urandom(1 << 20))
        s, got, put = str(src), str(work / "got"), str(work / "put")

        def check(path):
            assert filecmp.cmp(s, path, shallow=False), path
            os.remove(path)

        print(f"{a.size_mib} MiB in {work}, best of {a.runs}; library {sftpengine.library_path}")
        tools = [("sftpengine (Python)", lambda: engine_get(s, got), lambda: engine_put(s, put))]
        if os.access(a.sftpx, os.X_OK):
            tools.append(("sftpx", lambda: sftpx(a.sftpx, f"get {s} {got}"),
                          lambda: sftpx(a.sftpx, f"put {s} {put}")))
        if not a.no_paramiko:
            tools.append(("paramiko (defaults)",
                          lambda: paramiko_session(lambda c: c.get(s, got)),
                          lambda: paramiko_session(lambda c: c.put(s, put))))
        tools.append(("sftpengine, 4 channels", lambda: engine_get(s, got, 4),
                      lambda: engine_put(s, put, 4)))

        # Rounds alternate the clients, so that a change in the machine's load falls on all.
        times = {name: ([], []) for name, _, _ in tools}
        for _ in range(a.runs):
            for name, get, put_ in tools:
                for f, path, out in ((get, got, times[name][0]), (put_, put, times[name][1])):
                    if f is None:
                        continue
                    t = time.perf_counter()
                    f()
                    out.append(time.perf_counter() - t)
                    check(path)
        best = {name: tuple(min(t) if t else None for t in ts) for name, ts in times.items()}
        for name, (g, p) in best.items():
            put_text = f"put {p:7.3f} s" if p is not None else ""
            print(f"{name:24} get {g:7.3f} s   {put_text}")
        og, op = best["sftpengine (Python)"]
        for name, (g, p) in best.items():
            if name == "sftpx":  # the goal: within 1.3 x of sftpx
                print(f"sftpengine's time / sftpx's: get {og / g:.2f}, put {op / p:.2f}")
            elif name.startswith("paramiko"):  # the goal: at least 5 x faster
                print(f"{name}'s time / sftpengine's: get {g / og:.1f}, put {p / op:.1f}")
                g4, p4 = best["sftpengine, 4 channels"]
                print(f"{name}'s time / sftpengine's over 4 channels: get {g / g4:.1f}, "
                      f"put {p / p4:.1f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
