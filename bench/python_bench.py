#!/usr/bin/env python3
"""The Python package beside sftpx, paramiko and asyncssh.

    python3 bench/python_bench.py [file] [--size-mib 1024] [--dir /dev/shm] [--runs 3]
    python3 bench/python_bench.py tree [--files 2000] [--kib 4] [--rtt-ms 20] [--runs 3]
    python3 bench/python_bench.py connect [--rtt-ms 20] [--runs 7]
    python3 bench/python_bench.py many [--sessions 500] [--runs 3]

file: get and put of one file against the local sftp-server. Each figure is the best of the
runs (the clients take turns), from starting the server to the last byte written; every copy is
compared with the source. The package runs with its defaults, and once more over 4 channels
(connect_local(channels=4)). paramiko runs with its defaults (get prefetches), over the same
kind of socketpair to sftp-server, since its SFTPClient takes any socket.

tree: get_r and put_r of a tree of small files (20 directories) over ssh to an sshd started
here, every byte held for half the round trip by the delay line (build/bench/delayline as
ssh's ProxyCommand), beside paramiko's loop of get and put and asyncssh's get and put with
recurse=True, each with its defaults, through the same delay line; connect: connect() to the
first listing beside `ssh host true`; many: sessions at once from one asyncio loop, each with a
local sftp-server of its own, each listing a directory and getting a 64 KiB file, beside
asyncssh's SFTP client on the same kind of child (its client over the child's pipes), with the
client's own memory (its RSS at the peak, less what it held before) per session. Figures are
medians of the runs, min and max beside them; the clients alternate within each run.
"""

import argparse
import filecmp
import os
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


def median_line(name, values, unit="s"):
    v = sorted(values)
    return (f"{name:28} {statistics.median(v):9.3f} {unit}  (min {v[0]:.3f}, max {v[-1]:.3f}, "
            f"{len(v)} runs)")


class Sshd:
    """An sshd on 127.0.0.1 with keys of its own, and the ssh options that reach it through
    the delay line, holding every byte for half of rtt_ms."""

    def __init__(self, work, rtt_ms):
        self.dir = work / "ssh"
        self.dir.mkdir()
        for name in ("host", "user"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                            str(self.dir / name)], check=True)
        shutil.copy(self.dir / "user.pub", self.dir / "authorized_keys")
        os.makedirs("/run/sshd", exist_ok=True)
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        (self.dir / "sshd_config").write_text(
            f"Port {self.port}\nListenAddress 127.0.0.1\nHostKey {self.dir}/host\n"
            f"AuthorizedKeysFile {self.dir}/authorized_keys\nStrictModes no\n"
            "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
            f"PidFile none\nMaxStartups 1000\nSubsystem sftp {SERVER}\n")
        self.proc = subprocess.Popen(["/usr/sbin/sshd", "-f", str(self.dir / "sshd_config"),
                                      "-D", "-E", str(self.dir / "sshd.log")])
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                break
            except OSError:
                time.sleep(0.05)
        delay = ROOT / "build" / "bench" / "delayline"
        self.proxy = f"{delay} {rtt_ms / 2} 127.0.0.1 {self.port}"
        self.user = subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
        self.options = [f"ProxyCommand={self.proxy}", f"IdentityFile={self.dir}/user",
                        "IdentitiesOnly=yes", "StrictHostKeyChecking=no",
                        "UserKnownHostsFile=/dev/null", "LogLevel=ERROR", f"User={self.user}"]

    def ssh_argv(self, *command):
        return ["ssh", "-oBatchMode=yes"] + ["-o" + o for o in self.options] + \
            ["127.0.0.1"] + list(command)

    def ours(self, **kw):
        return sftpengine.connect("127.0.0.1", options=self.options, known_hosts=None, **kw)

    def paramiko(self):
        import paramiko
        client = paramiko.SSHClient()
        client.set_missing_host_key_policy(paramiko.AutoAddPolicy())
        client.connect("127.0.0.1", self.port, self.user, key_filename=str(self.dir / "user"),
                       sock=paramiko.ProxyCommand(self.proxy), allow_agent=False,
                       look_for_keys=False)
        return client

    def asyncssh(self):
        import asyncssh
        return asyncssh.connect("127.0.0.1", self.port, username=self.user,
                                client_keys=[str(self.dir / "user")], known_hosts=None,
                                proxy_command=self.proxy, agent_path=None)

    def close(self):
        self.proc.kill()
        self.proc.wait()


def alternate(runs, clients, check=None):
    """Each client's times over runs, the clients taking turns within each run."""
    times = {name: [] for name in clients}
    for _ in range(runs):
        for name, f in clients.items():
            t = time.perf_counter()
            f()
            times[name].append(time.perf_counter() - t)
            if check is not None:
                check(name)
    return times


def same_tree(a, b):
    for d, _, files in os.walk(a):
        for f in files:
            p = os.path.join(d, f)
            assert filecmp.cmp(p, os.path.join(b, os.path.relpath(p, a)), shallow=False), p
    assert sum(len(f) for _, _, f in os.walk(a)) == sum(len(f) for _, _, f in os.walk(b))


def bench_tree(a):
    import asyncio
    work = Path(tempfile.mkdtemp(prefix="python-bench-", dir=a.dir))
    sshd = Sshd(work, a.rtt_ms)
    try:
        src = work / "tree"
        for i in range(a.files):
            d = src / f"d{i % 20:02d}"
            d.mkdir(parents=True, exist_ok=True)
            (d / f"f{i:05d}").write_bytes(os.urandom(a.kib << 10))
        out = work / "out"

        def fresh():
            shutil.rmtree(out, ignore_errors=True)

        def ours_get():
            fresh()
            with sshd.ours() as s:
                s.get_r(str(src), str(out))

        def ours_put():
            fresh()
            with sshd.ours() as s:
                s.put_r(str(src), str(out))

        def paramiko_get():
            fresh()
            client = sshd.paramiko()
            sftp = client.open_sftp()
            for d, _, files in os.walk(src):  # the remote tree is the local one: one machine
                local = out / os.path.relpath(d, src)
                local.mkdir(parents=True, exist_ok=True)
                for f in files:
                    sftp.get(os.path.join(d, f), str(local / f))
            client.close()

        def paramiko_put():
            fresh()
            client = sshd.paramiko()
            sftp = client.open_sftp()
            for d, _, files in os.walk(src):
                remote = out / os.path.relpath(d, src)
                sftp.mkdir(str(remote))
                for f in files:
                    sftp.put(os.path.join(d, f), str(remote / f))
            client.close()

        async def asyncssh_copy(get):
            async with sshd.asyncssh() as conn:
                async with conn.start_sftp_client() as sftp:
                    if get:
                        await sftp.get(str(src), str(out), recurse=True)
                    else:
                        await sftp.put(str(src), str(out), recurse=True)

        def asyncssh_get():
            fresh()
            asyncio.run(asyncssh_copy(True))

        def asyncssh_put():
            fresh()
            asyncio.run(asyncssh_copy(False))

        clients = {"sftpengine get_r": ours_get, "sftpengine put_r": ours_put,
                   "paramiko get loop": paramiko_get, "paramiko put loop": paramiko_put,
                   "asyncssh get recurse": asyncssh_get, "asyncssh put recurse": asyncssh_put}
        if a.only:
            clients = {k: v for k, v in clients.items() if k.split()[0] in a.only.split(",")}
        print(f"{a.files} files of {a.kib} KiB in 20 directories, round trip {a.rtt_ms} ms")
        times = alternate(a.runs or 3, clients, lambda name: same_tree(src, out))
        for name, t in times.items():
            print(median_line(name, t))
        med = {k: statistics.median(v) for k, v in times.items()}
        for way in ("get", "put"):
            ours = med.get(f"sftpengine {way}_r")
            for other in (f"paramiko {way} loop", f"asyncssh {way} recurse"):
                if ours and other in med:
                    print(f"{other} / sftpengine {way}_r: {med[other] / ours:.1f}")
    finally:
        sshd.close()
        shutil.rmtree(work, ignore_errors=True)


def bench_connect(a):
    """connect() to the end of the first listing (the session's close is timed apart)
    beside `ssh host true`, the two taking turns."""
    work = Path(tempfile.mkdtemp(prefix="python-bench-", dir=a.dir))
    sshd = Sshd(work, a.rtt_ms)
    times = {"sftpengine connect+listdir": [], "sftpengine close": [], "ssh host true": []}
    try:
        for _ in range(a.runs or 7):
            t = time.perf_counter()
            s = sshd.ours()
            s.listdir("/")
            times["sftpengine connect+listdir"].append(time.perf_counter() - t)
            t = time.perf_counter()
            s.close()
            times["sftpengine close"].append(time.perf_counter() - t)
            t = time.perf_counter()
            subprocess.run(sshd.ssh_argv("true"), check=True)
            times["ssh host true"].append(time.perf_counter() - t)
        print(f"connect to the first listing, round trip {a.rtt_ms} ms")
        for name, t in times.items():
            print(median_line(name, t))
        m = {k: statistics.median(v) for k, v in times.items()}
        print(f"sftpengine / ssh true: {m['sftpengine connect+listdir'] / m['ssh host true']:.2f}")
    finally:
        sshd.close()
        shutil.rmtree(work, ignore_errors=True)


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class PipeReader:
    """asyncssh's SFTP client over a child's pipes: the reader it asks for."""

    def __init__(self, stream):
        import asyncssh
        self.stream = stream
        self.logger = asyncssh.logging.logger

    async def readexactly(self, n):
        return await self.stream.readexactly(n)

    def get_extra_info(self, name, default=None):
        return default


class PipeWriter:
    def __init__(self, proc):
        self.proc = proc
        self.channel = self

    def write(self, data):
        self.proc.stdin.write(data)

    def write_eof(self):
        self.proc.stdin.close()

    def close(self):
        if not self.proc.stdin.is_closing():
            self.proc.stdin.close()

    async def wait_closed(self):
        await self.proc.wait()


class PipeConnection:
    def __init__(self):
        self.tasks = []

    def create_task(self, coro, logger=None):
        import asyncio
        task = asyncio.get_running_loop().create_task(coro)
        self.tasks.append(task)
        return task


def many_child(client, sessions, work):
    """One run of the many workload in this process: its time and the client's memory per
    session (the peak RSS less what the interpreter held before the sessions)."""
    import asyncio
    import resource
    from sftpengine import aio
    if client == "asyncssh":
        from asyncssh.sftp import start_sftp_client
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

    async def ours_one(i, gate):
        async with aio.connect_local(SERVER) as s:
            await s.listdir(str(work / "d"))
            await s.get(str(work / "f"), str(work / f"o{i}"))
            await gate.wait()

    async def asyncssh_one(i, gate):
        proc = await asyncio.create_subprocess_exec(SERVER, stdin=subprocess.PIPE,
                                                    stdout=subprocess.PIPE)
        sftp = await start_sftp_client(PipeConnection(), asyncio.get_running_loop(),
                                       PipeReader(proc.stdout), PipeWriter(proc), "utf-8",
                                       "strict", 3)
        await sftp.listdir(str(work / "d"))
        await sftp.get(str(work / "f"), str(work / f"o{i}"))
        await gate.wait()
        sftp.exit()
        await proc.wait()

    async def main():
        one = ours_one if client == "sftpengine.aio" else asyncssh_one
        gate = asyncio.Event()
        tasks = [asyncio.create_task(one(i, gate)) for i in range(sessions)]
        # Every session open, listed and got, none closed yet: the peak.
        while sum(1 for i in range(sessions) if (work / f"o{i}").exists()) < sessions:
            await asyncio.sleep(0.01)
            failed = [t for t in tasks if t.done() and t.exception()]
            if failed:
                raise failed[0].exception()
        gate.set()
        await asyncio.gather(*tasks)

    before = rss_kib()
    t = time.perf_counter()
    asyncio.run(main())
    took = time.perf_counter() - t
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(took, (peak - before) / sessions)


def bench_many(a):
    work = Path(tempfile.mkdtemp(prefix="python-bench-", dir=a.dir))
    try:
        (work / "d").mkdir()
        for i in range(20):
            (work / "d" / f"e{i}").write_bytes(b"")
        (work / "f").write_bytes(os.urandom(64 << 10))
        memory = {}

        def run(name):
            def go():
                for p in work.glob("o*"):
                    p.unlink()
                out = subprocess.run([sys.executable, __file__, "many-child", "--client", name,
                                      "--sessions", str(a.sessions), "--dir", str(work)],
                                     check=True, capture_output=True, text=True).stdout
                took, kib = (float(x) for x in out.split()[-2:])
                memory.setdefault(name, []).append(kib)
                times.setdefault(name, []).append(took)
            return go

        print(f"{a.sessions} sessions from one loop, each a local sftp-server: a listing and "
              "a 64 KiB get; each run a fresh interpreter")
        times = {}
        alternate(a.runs or 3, {"sftpengine.aio": run("sftpengine.aio"),
                                "asyncssh": run("asyncssh")})
        for name, t in times.items():
            print(median_line(name, t))
            print(f"{'':28} {statistics.median(memory[name]):9.1f} KiB of the client's own "
                  "memory per session")
        m = {k: statistics.median(v) for k, v in times.items()}
        print(f"sftpengine.aio / asyncssh: {m['sftpengine.aio'] / m['asyncssh']:.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("workload", nargs="?", default="file",
                    choices=["file", "tree", "connect", "many", "many-child"])
    ap.add_argument("--client", default="sftpengine.aio")
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else "/tmp")
    ap.add_argument("--runs", type=int, default=None)
    ap.add_argument("--sftpx", default=str(ROOT / "build" / "tools" / "sftpx" / "sftpx"))
    ap.add_argument("--no-paramiko", action="store_true")
    ap.add_argument("--files", type=int, default=2000)
    ap.add_argument("--kib", type=int, default=4)
    ap.add_argument("--rtt-ms", type=float, default=20)
    ap.add_argument("--sessions", type=int, default=500)
    ap.add_argument("--only", default="", help="the clients to run, comma-separated")
    a = ap.parse_args()
    if a.workload == "many-child":
        many_child(a.client, a.sessions, Path(a.dir))
        return
    if a.workload != "file":
        {"tree": bench_tree, "connect": bench_connect, "many": bench_many}[a.workload](a)
        return
    a.runs = a.runs or 3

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
