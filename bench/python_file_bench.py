#!/usr/bin/env python3
"""Reads through the Python package's file objects, beside a whole-file get and paramiko.

    python3 bench/python_file_bench.py [--size-mib 1024] [--rounds 5] [--rtt-ms 0]
        [--random 10000] [--serial 10000] [--only sequential|random]

Sequential: the file read front to back in 1 MiB reads through SFTPClient.open, beside a get of
the whole file (to /dev/null, the same window) and paramiko's SFTPFile.read(1 MiB) after
prefetch(). Random: --random reads of 4 KiB at random offsets, through one file's readv (64
READs out at once), the same reads one at a time (seek and read on the unbuffered file; the
first --serial of them, the time scaled to all), and paramiko's readv. readv runs twice: with
its default (the READs the window holds out at once) and with 64 out at once. Every random read
is compared with the file's bytes.

With --rtt-ms 0 both clients run the local sftp-server on a socketpair; otherwise they reach
an sshd started for the run on 127.0.0.1 through bench/wan.sh's delay line
(build/bench/delayline as ssh's ProxyCommand, holding each byte for half the round trip), and
paramiko speaks SFTP over the same ssh process's standard streams, so that both pay the same
transport. Sessions start before the clock; each figure is the median of the rounds, the
clients taking turns within each round.
"""

import argparse
import getpass
import os
import random
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))

import sftpengine  # noqa: E402

SERVER = "/usr/lib/openssh/sftp-server"
MIB = 1 << 20


class ParamikoSocket(socket.socket):
    """paramiko's SFTPClient over a plain socket (it asks for recv_ready and get_name)."""

    def recv_ready(self):
        return bool(select.select([self], [], [], 0)[0])

    def get_name(self):
        return "sftp"


class Paramiko:
    def __init__(self, argv):
        import paramiko
        ours, theirs = socket.socketpair()
        self.proc = subprocess.Popen(argv, stdin=theirs, stdout=theirs)
        theirs.close()
        self.client = paramiko.SFTPClient(ParamikoSocket(fileno=ours.detach()))

    def close(self):
        self.client.close()
        self.proc.wait()


class Sshd:
    """An sshd on 127.0.0.1 with keys made for the run, reached as host "bench" through the
    delay line by `ssh -F config`."""

    def __init__(self, tmp, rtt_ms):
        delayline = ROOT / "build" / "bench" / "delayline"
        if not os.access(delayline, os.X_OK):
            sys.exit(f"{delayline}: not built")
        d = tmp / "ssh"
        d.mkdir(mode=0o700)
        for key in ("host", "user"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(d / key)],
                           check=True)
        shutil.copy(d / "user.pub", d / "authorized_keys")
        os.makedirs("/run/sshd", exist_ok=True)
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        (d / "sshd_config").write_text(
            f"Port {port}\nListenAddress 127.0.0.1\nHostKey {d}/host\n"
            f"AuthorizedKeysFile {d}/authorized_keys\nStrictModes no\n"
            "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
            f"PidFile none\nSubsystem sftp {SERVER}\nCiphers aes128-gcm@openssh.com\n")
        self.proc = subprocess.Popen(["/usr/sbin/sshd", "-f", str(d / "sshd_config"), "-D",
                                      "-E", str(d / "sshd.log")])
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), 0.1).close()
                break
            except OSError:
                time.sleep(0.1)
        self.config = d / "config"
        self.config.write_text(
            f"Host bench\n  HostName 127.0.0.1\n  Port {port}\n  User {getpass.getuser()}\n"
            f"  IdentityFile {d}/user\n  IdentitiesOnly yes\n  BatchMode yes\n"
            "  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n  LogLevel ERROR\n"
            "  Ciphers aes128-gcm@openssh.com\n"
            f"  ProxyCommand {delayline} {rtt_ms / 2} 127.0.0.1 {port}\n")
        self.ssh = d / "ssh"
        self.ssh.write_text(f"#!/bin/sh\nexec ssh -F {self.config} \"$@\"\n")
        self.ssh.chmod(0o755)

    def engine(self):
        return sftpengine.connect("bench", ssh=str(self.ssh))

    def paramiko(self):
        return Paramiko(["ssh", "-F", str(self.config), "-s", "bench", "sftp"])

    def close(self):
        self.proc.terminate()
        self.proc.wait()


class Local:
    def engine(self):
        return sftpengine.connect_local(SERVER)

    def paramiko(self):
        return Paramiko([SERVER])

    def close(self):
        pass


def read_through(f, size):
    n = 0
    while True:
        b = f.read(MIB)
        if not b:
            break
        n += len(b)
    assert n == size, (n, size)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--rtt-ms", type=float, default=0)
    ap.add_argument("--random", type=int, default=10000)
    ap.add_argument("--serial", type=int, default=10000)
    ap.add_argument("--only", choices=["sequential", "random"])
    ap.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else "/tmp")
    a = ap.parse_args()

    tmp = Path(tempfile.mkdtemp(prefix="python-file-bench-", dir=a.dir))
    host = Sshd(tmp, a.rtt_ms) if a.rtt_ms > 0 else Local()
    try:
        src = tmp / "src"
        with open(src, "wb") as f:
            for _ in range(a.size_mib):
                f.write(os.urandom(MIB))
        size = a.size_mib * MIB
        s, p = host.engine(), host.paramiko()
        where = f"over ssh with a {a.rtt_ms:g} ms round trip" if a.rtt_ms else \
            "against the local sftp-server"
        print(f"{a.size_mib} MiB {where}; median of {a.rounds} rounds; "
              f"library {sftpengine.library_path}")
        cases = {}
        if a.only != "random":
            def engine_file():
                with s.open(str(src), "rb") as f:
                    read_through(f, size)

            def paramiko_file():
                with p.client.open(str(src), "rb") as f:
                    f.prefetch()
                    read_through(f, size)

            def engine_get():
                assert s.get(str(src), "/dev/null") == size

            cases.update({
                "get (whole file)": engine_get,
                "open, read(1 MiB)": engine_file,
                "paramiko read(1 MiB), prefetch": paramiko_file,
            })
        if a.only != "sequential":
            rng = random.Random(1)
            chunks = [(rng.randrange(size - 4096), 4096) for _ in range(a.random)]
            serial = chunks[:a.serial]
            with open(src, "rb") as f:
                want = [os.pread(f.fileno(), n, o) for o, n in chunks]

            def engine_readv(most=None):
                with s.open(str(src), "rb") as f:
                    assert f.readv(chunks, most) == want

            def engine_serial():
                with s.open(str(src), "rb", 0) as f:
                    for (o, n), w in zip(serial, want):
                        f.seek(o)
                        assert f.read(n) == w
                return len(chunks) / len(serial)  # the time scaled to every read

            def paramiko_readv():
                with p.client.open(str(src), "rb") as f:
                    assert list(f.readv(chunks)) == want

            cases.update({
                f"readv of {a.random} x 4 KiB": engine_readv,
                "readv, 64 out at once": lambda: engine_readv(64),
                "the same, one at a time": engine_serial,
                "paramiko readv": paramiko_readv,
            })
        times = {name: [] for name in cases}
        for _ in range(a.rounds):
            for name, run in cases.items():
                t = time.perf_counter()
                scale = run() or 1
                times[name].append((time.perf_counter() - t) * scale)
        med = {name: statistics.median(t) for name, t in times.items()}
        for name, t in med.items():
            print(f"{name:34} {t:8.3f} s   (min {min(times[name]):.3f}, "
                  f"max {max(times[name]):.3f})")
        if a.only != "random":
            print(f"open/read over get: {med['open, read(1 MiB)'] / med['get (whole file)']:.2f}"
                  f" (goal 1.2 at most); paramiko over open/read: "
                  f"{med['paramiko read(1 MiB), prefetch'] / med['open, read(1 MiB)']:.1f}"
                  " (goal 5 at least)")
        if a.only != "sequential":
            r, r64 = med[f"readv of {a.random} x 4 KiB"], med["readv, 64 out at once"]
            print(f"one at a time over readv with 64 out: "
                  f"{med['the same, one at a time'] / r64:.1f} (goal 30 at least); paramiko "
                  f"readv over ours: {med['paramiko readv'] / r:.2f}, over ours with 64 out: "
                  f"{med['paramiko readv'] / r64:.2f} (goal above 1)")
        s.close()
        p.close()
    finally:
        host.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
