"""The child process: ssh's command line for the sftp subsystem, or a server run here, on one
end of a socketpair."""

from __future__ import annotations

import os
import socket
import subprocess
from typing import Any, List, Optional, Sequence

from ._operations import PathArg

# The server runs a whole batch of replies ahead of us without waiting for each read.
SOCKET_BUFFER = 4 << 20
# Seconds between ssh's checks that the server still answers (four missed: ssh gives up).
SERVER_ALIVE_INTERVAL = 15


def ssh_command(destination: str, port: Optional[int] = None, identity: Optional[PathArg] = None,
                options: Sequence[str] = (), batch: bool = True,
                ssh: str = "ssh") -> List[str]:
    """ssh's command line for the sftp subsystem on destination ("user@host" or "host")."""
    argv = [ssh, "-oForwardX11=no", "-oForwardAgent=no", "-oPermitLocalCommand=no",
            "-oClearAllForwardings=yes"]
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


def end_child(proc: "subprocess.Popen[bytes]", wait: float) -> None:
    try:
        proc.wait(wait)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
