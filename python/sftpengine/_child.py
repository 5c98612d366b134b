"""The child process: ssh's command line for the sftp subsystem, or a server run here, on one
end of a socketpair."""

from __future__ import annotations

import math
import os
import socket
import subprocess
import time
from typing import Any, List, Optional, Sequence

from ._operations import PathArg
from .errors import STDERR_KEPT

# The server runs a whole batch of replies ahead of us without waiting for each read.
SOCKET_BUFFER = 4 << 20
# Seconds between ssh's checks that the server still answers (four missed: ssh gives up).
SERVER_ALIVE_INTERVAL = 15


# host_key_policy -> ssh's StrictHostKeyChecking.
HOST_KEY_POLICIES = {"strict": "yes", "accept-new": "accept-new", "no": "no"}
DEFAULT = object()  # known_hosts not given: ssh's own files


def ssh_command(destination: str, port: Optional[int] = None, identity: Optional[PathArg] = None,
                options: Sequence[str] = (), batch: bool = True,
                ssh: str = "ssh", known_hosts: Any = DEFAULT,
                host_key_policy: Optional[str] = None,
                connect_timeout: Optional[float] = None) -> List[str]:
    """ssh's command line for the sftp subsystem on destination ("user@host" or "host")."""
    argv = [ssh, "-oForwardX11=no", "-oForwardAgent=no", "-oPermitLocalCommand=no",
            "-oClearAllForwardings=yes"]
    # The named arguments come before options: ssh takes an option's first value.
    if known_hosts is None:  # accept any key and record none, as asyncssh's known_hosts=None
        argv += ["-oUserKnownHostsFile=/dev/null", "-oGlobalKnownHostsFile=/dev/null",
                 "-oStrictHostKeyChecking=no"]
    elif known_hosts is not DEFAULT:
        argv.append("-oUserKnownHostsFile=" + os.fsdecode(os.path.expanduser(known_hosts)))
    if host_key_policy is not None:
        if host_key_policy not in HOST_KEY_POLICIES:
            raise ValueError(f"host_key_policy is one of {', '.join(HOST_KEY_POLICIES)}, not "
                             f"{host_key_policy!r}")
        argv.append("-oStrictHostKeyChecking=" + HOST_KEY_POLICIES[host_key_policy])
    if batch:
        argv.append("-oBatchMode=yes")
    if port is not None:
        argv += ["-p", str(int(port))]
    if identity is not None:
        argv += ["-i", os.fsdecode(identity)]
    for o in options:
        argv.append("-o" + o)
    # A call waits on a silent server for as long as it takes (a slow request is no dead
    # connection); ssh finds a dead one and ends, which ends the session. ssh takes an option's
    # first value, so that the caller's own come first and win.
    argv += [f"-oServerAliveInterval={SERVER_ALIVE_INTERVAL}", "-oServerAliveCountMax=4"]
    if connect_timeout is not None:  # ssh's own, for its TCP connect; the session keeps its own
        argv.append(f"-oConnectTimeout={max(1, math.ceil(connect_timeout))}")
    argv += ["-s", "--", destination, "sftp"]
    return argv


def spawn(argv: Sequence[str],
          stderr: Any = None) -> "tuple[subprocess.Popen[bytes], socket.socket]":
    """Starts argv with its standard input and output on one end of a socketpair; returns the
    child and our end, non-blocking."""
    ours, theirs = socket.socketpair()
    try:
        for s in (ours, theirs):
            s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, SOCKET_BUFFER)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SOCKET_BUFFER)
        proc = subprocess.Popen(list(argv), stdin=theirs, stdout=theirs, stderr=stderr)
    except BaseException:
        ours.close()
        raise
    finally:
        theirs.close()
    ours.setblocking(False)
    return proc, ours


class Child:
    """The child on its socketpair, and the last STDERR_KEPT bytes of its standard error
    (when the caller gave no stderr of its own), which say why a session ended."""

    def __init__(self, argv: Sequence[str], stderr: Any = None) -> None:
        self.proc, self.sock = spawn(argv, subprocess.PIPE if stderr is None else stderr)
        self.stderr = self.proc.stderr if stderr is None else None
        if self.stderr is not None:
            os.set_blocking(self.stderr.fileno(), False)
        self.kept = bytearray()

    def read_stderr(self) -> None:
        """Keeps what the child has written; at its end, the pipe is closed."""
        while self.stderr is not None:
            try:
                chunk = os.read(self.stderr.fileno(), 65536)
            except BlockingIOError:
                return
            except OSError:
                chunk = b""
            if not chunk:
                self.stderr.close()
                self.stderr = None
                return
            self.kept += chunk
            del self.kept[:-STDERR_KEPT]

    def last_words(self, wait: float) -> Optional[str]:
        """The child's standard error once it has ended (waited for up to wait seconds): what
        it wrote as it went."""
        deadline = time.monotonic() + wait
        while self.stderr is not None and time.monotonic() < deadline:
            self.read_stderr()
            if self.proc.poll() is not None:
                self.read_stderr()
                break
            time.sleep(0.01)
        self.read_stderr()
        return self.kept.decode("utf-8", "replace") if self.kept else None

    def end(self, wait: float) -> None:
        """Waits up to wait seconds for the child to leave, then kills it."""
        end_child(self.proc, wait)
        if self.stderr is not None:
            self.stderr.close()
            self.stderr = None


def end_child(proc: "subprocess.Popen[bytes]", wait: float) -> None:
    try:
        proc.wait(wait)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
