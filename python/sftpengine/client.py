"""The blocking session: one call at a time, each waiting on the child's socket."""

from __future__ import annotations

import functools
import os
import selectors
import socket
import threading
from typing import Any, Callable, List, Optional, Sequence, Set

from ._child import end_child, spawn, ssh_command
from ._engine import BLOCK_SIZE, REQUESTS, Engine
from ._file import Blocking, open_file
from ._operations import (Operation, Parts, PathArg, Progress, Range, SFTPAttributes, Version,
                          remote_path)
from ._output import OutputQueue
from ._requests import Requests, followed, symlink_error
from .errors import SFTPError, connection_lost, make_error


# A get or put of this size or more is split when the session has more than one channel.
SPLIT_SIZE = 64 << 20


def _serialized(method: Callable[..., Any]) -> Callable[..., Any]:
    """A public call, which holds the session for its whole length: the engine, the socket
    and the input buffer serve one call at a time."""
    @functools.wraps(method)
    def call(self: "SFTPClient", *args: Any, **kwargs: Any) -> Any:
        if threading.get_ident() in self._part_threads:
            raise RuntimeError("a session call from inside one of its callbacks")
        with self._lock:
            return method(self, *args, **kwargs)
    return call


class SFTPClient:
    """An SFTP session over a child process (ssh, or a local sftp-server) on a socketpair.

    Made by connect() and connect_local(); a context manager that closes the session. Every call
    blocks until the server has answered; errors are OSError subclasses (see sftpengine.errors).
    Several threads may share a session: their calls take turns. close() from another thread
    ends the call that is running with SFTPConnectionError.
    """

    def __init__(self, argv: Sequence[str], version: int = 4, timeout: Optional[float] = None,
                 stderr: Any = None, channels: int = 1) -> None:
        """Starts argv and exchanges versions; version 3 asks the server for version 3 only.

        timeout: seconds a call waits without a byte from the server before it gives up with
        TimeoutError. None (the default) sets no limit, so that a server busy with a slow
        request is not given up on: a call then waits for as long as the server is silent;
        connect() has ssh check the connection itself (ServerAliveInterval). channels: a get
        or put of SPLIT_SIZE bytes or more between the server and a local path goes over this
        many sessions at once, each a child of its own started with the same command line on
        first use, each moving its part of the file.
        """
        self._lock = threading.RLock()
        self._part_threads: Set[int] = set()  # those running a split transfer's parts
        self.timeout = timeout
        self.channels = max(1, int(channels))
        self._argv, self._version, self._stderr = list(argv), version, stderr
        self._more: List["SFTPClient"] = []
        self._proc, self._sock = spawn(argv, stderr)
        self._out = OutputQueue(self._sock)
        self.engine = Engine(self._out.send)
        self._requests = Requests(self.engine)
        self._sel = selectors.DefaultSelector()
        self._sel.register(self._sock, selectors.EVENT_READ, self)
        self._writing = False
        try:
            self.version: int = self._wait(self.engine.start_version(Version(), version == 3))
        except BaseException:
            self.close()
            raise

    # ---- The loop.

    def _wait(self, op: Operation) -> Any:
        try:
            while not op.done:
                self._step()
        except BaseException:
            self.engine.cancel(op)
            raise
        return op.result()

    def _settle(self, ops: Sequence[Operation]) -> None:
        """Waits for every one of ops, each keeping its own failure."""
        try:
            for op in ops:
                while not op.done:
                    self._step()
        except BaseException:
            for op in ops:
                self.engine.cancel(op)
            raise

    def _step(self) -> None:
        self.engine.check()
        writing = self._out.pending
        if writing != self._writing:
            mask = selectors.EVENT_READ | (selectors.EVENT_WRITE if writing else 0)
            self._sel.modify(self._sock, mask, self)
            self._writing = writing
        ready = self._sel.select(self.timeout)
        if not ready:
            raise TimeoutError(f"no answer from the server in {self.timeout} s")
        self._service(ready[0][1])

    def _service(self, mask: int) -> None:
        try:
            if mask & selectors.EVENT_WRITE:
                self._out.flush()
            if mask & selectors.EVENT_READ:
                self._read()
        except OSError as e:
            if self.engine.failure is None:
                self.engine.fail(e if isinstance(e, SFTPError)
                                 else connection_lost(f"the channel failed ({e.strerror or e})"))

    def _read(self) -> None:
        if not self.engine.receive(self._sock):
            self.engine.fail(connection_lost("the server closed the channel"))

    def _sessions(self, n: int) -> List["SFTPClient"]:
        """This session and n - 1 more, started once and kept; fewer when one cannot start."""
        while len(self._more) < n - 1:
            try:
                self._more.append(SFTPClient(self._argv, self._version, self.timeout,
                                             self._stderr))
            except OSError:
                break
        return [self] + self._more[:n - 1]

    def _split(self, size: int) -> "List[tuple[SFTPClient, int, int]]":
        """The sessions of a split transfer, each with its part: whole blocks from start up to
        stop, the last up to size."""
        sessions = self._sessions(self.channels)
        step = -(-size // len(sessions) // BLOCK_SIZE) * BLOCK_SIZE
        return [(s, i * step, min((i + 1) * step, size))
                for i, s in enumerate(sessions) if i * step < size]

    def _run_parts(self, pairs: "List[tuple[SFTPClient, Range]]") -> None:
        """Each session's range on a thread of its own (the engine, the socket and the file calls
        leave the interpreter free), the first here. A failure of the session itself (a timeout,
        ^C) ends its range as the range's own failures do."""
        def run(s: "SFTPClient", op: Range) -> None:
            try:
                s._wait(op)
            except BaseException as e:
                op.end(e)

        def part(s: "SFTPClient", op: Range) -> None:
            self._part_threads.add(threading.get_ident())  # its callbacks may not call us
            run(s, op)

        threads = [threading.Thread(target=part, args=pair, daemon=True) for pair in pairs[1:]]
        try:
            for t in threads:
                t.start()
            run(*pairs[0])
            for t in threads:
                t.join()
        finally:
            self._part_threads.clear()

    def _get_split(self, remote: PathArg, local: Any, planned: SFTPAttributes,
                   progress: Optional[Progress]) -> int:
        p = remote_path(remote)
        size = planned.st_size or 0
        parts = self._split(size)
        # Each further channel is a connection of its own, which may reach another host or come
        # after a change: it must see the file the split was planned for.
        checks = [(i, s, s._requests.stat(p)) for i, (s, _, _) in enumerate(parts) if i]
        for i, s, check in checks:
            seen = s._wait(check)
            if (seen.st_size, seen.st_mtime) != (size, planned.st_mtime):
                raise make_error(4, f"channel {i + 1} sees another file: {seen.st_size} bytes "
                                 f"of mtime {seen.st_mtime}, not {size} of {planned.st_mtime}",
                                 os.fsdecode(p))
        shared = Parts(size, progress)
        fd = os.open(local, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
        pairs: "List[tuple[SFTPClient, Range]]" = []
        whole = False
        try:
            for s, start, stop in parts:
                pairs.append((s, s._requests.get_range(p, fd, start, stop, shared)))
            self._run_parts(pairs)
            error = shared.outcome()[1]
            if error is not None:
                raise error
            whole = True
        finally:
            for s, op in pairs:  # nothing may write to fd once it is closed
                if not op.done:
                    s.engine.cancel(op)
            if not whole:
                # What stays is the file's own bytes from its start, with no hole where a range
                # stopped short.
                os.ftruncate(fd, shared.outcome()[0])
            os.close(fd)
        return shared.count

    def _put_split(self, local: Any, remote: PathArg, size: int,
                   progress: Optional[Progress]) -> int:
        p = remote_path(remote)
        shared = Parts(size, progress)
        fd = os.open(local, os.O_RDONLY)
        pairs: "List[tuple[SFTPClient, Range]]" = []
        try:
            for s, start, stop in self._split(size):
                # The last range reads on to the end of the local file, wherever that is by then.
                op = s._requests.put_range(p, fd, start, stop if stop < size else None, shared)
                pairs.append((s, op))
                if start == 0:
                    # The first range creates or empties the file: the others open it once it
                    # has (they neither create nor empty it).
                    while not (op.opened or op.done):
                        self._step()
                    if op.done:
                        break
            self._run_parts(pairs)
            error = shared.outcome()[1]
            if error is not None:
                raise error
        finally:
            for s, op in pairs:
                if not op.done:
                    s.engine.cancel(op)
            os.close(fd)
        return shared.count

    # ---- Files.

    @_serialized
    def get(self, remotepath: PathArg, localpath: Any, progress: Optional[Progress] = None) -> int:
        """Downloads remotepath to localpath (a path, created or emptied, or a binary file
        open for writing); returns the byte count. progress(bytes_done, total) is called per
        block; total is None when the server does not say the file's size. With channels > 1,
        a large file to a path comes over several sessions at once (see SFTPClient), and
        progress is called from their threads, one call at a time. The file is cut into
        ranges, as sftpx's -n does (README, "Split transfers"): each session must see the size
        and mtime this one stated, and the first range that fails, or ends before its end,
        fails the get, leaving the local file cut to the bytes that arrived whole from its
        start."""
        if self.channels > 1 and not hasattr(localpath, "write"):
            planned = self.stat(remotepath)
            if planned.st_size is not None and planned.st_size >= SPLIT_SIZE:
                return self._get_split(remotepath, localpath, planned, progress)
        return self._wait(self._requests.get(remotepath, localpath, progress))

    @_serialized
    def put(self, localpath: Any, remotepath: PathArg, progress: Optional[Progress] = None) -> int:
        """Uploads localpath (a path or a binary file open for reading) to remotepath, created
        or emptied; returns the byte count. progress(bytes_acknowledged, total) is called as the
        server acknowledges writes. With channels > 1, a large file from a path goes over
        several sessions at once, in ranges as a get does; the local file must still reach its
        size as each range reads it."""
        if self.channels > 1 and not hasattr(localpath, "readinto"):
            size = os.stat(localpath).st_size
            if size >= SPLIT_SIZE:
                return self._put_split(localpath, remotepath, size, progress)
        return self._wait(self._requests.put(localpath, remotepath, progress))

    def open(self, filename: PathArg, mode: str = "r", bufsize: int = -1,
             encoding: Optional[str] = None, errors: Optional[str] = None,
             newline: Optional[str] = None) -> Any:
        """The remote file as a Python file object, as the built-in open gives a local one.

        mode: r, w, a or x, with + and b as open takes them; text modes decode (UTF-8 unless
        encoding says otherwise) through io.TextIOWrapper. bufsize: as open's buffering (0, binary
        only: the raw file, every call a request; -1: a 32 KiB buffer). Reads and writes at the
        position go to the server at their offsets, a large one in blocks that are out at once;
        a read-only file keeps READs in flight ahead of a reader that reads on from where it
        stopped. Beyond io: stat(), prefetch(), set_pipelined() and readv(chunks), as paramiko's
        SFTPFile has them. Calls on the file hold the session as its own calls do."""
        runner = Blocking(self._settle, self._lock, self._part_threads)
        return open_file(self._requests.engine, runner, filename, mode, bufsize, encoding,
                         errors, newline)

    file = open

    # ---- Directories.

    @_serialized
    def listdir(self, path: PathArg = ".") -> List[str]:
        """The names in the directory, as os.listdir gives them: no "." and ".."."""
        return self._wait(self._requests.listdir(path, False))

    @_serialized
    def listdir_attr(self, path: PathArg = ".", follow_links: bool = False) -> List[SFTPAttributes]:
        """The directory's entries with their attributes (filename set). A link has is_link
        set and its own attributes; with follow_links, its target's (a dangling link keeps its
        own)."""
        entries = self._wait(self._requests.listdir(path, True))
        if follow_links:
            links = [e for e in entries if e.is_link]
            for i in range(0, len(links), REQUESTS):
                pairs = self._requests.lookups(path, links[i:i + REQUESTS])
                self._settle([op for _, op in pairs])
                for e, op in pairs:
                    followed(e, op)
        return entries

    @_serialized
    def mkdir(self, path: PathArg) -> None:
        """Creates a directory."""
        self._wait(self._requests.mkdir(path))

    @_serialized
    def rmdir(self, path: PathArg) -> None:
        """Removes an empty directory."""
        self._wait(self._requests.rmdir(path))

    # ---- Names and attributes.

    @_serialized
    def remove(self, path: PathArg) -> None:
        """Removes a file."""
        self._wait(self._requests.remove(path))

    unlink = remove

    @_serialized
    def rename(self, oldpath: PathArg, newpath: PathArg) -> None:
        """Renames oldpath; replaces newpath when the server offers posix-rename@openssh.com,
        else fails where newpath exists."""
        self._wait(self._requests.rename(oldpath, newpath))

    @_serialized
    def stat(self, path: PathArg) -> SFTPAttributes:
        """The attributes of path, links followed."""
        return self._wait(self._requests.stat(path))

    @_serialized
    def lstat(self, path: PathArg) -> SFTPAttributes:
        """The attributes of path itself, a link not followed."""
        return self._wait(self._requests.stat(path, True))

    @_serialized
    def chmod(self, path: PathArg, mode: int) -> None:
        """Sets the permission bits."""
        self._wait(self._requests.chmod(path, mode))

    @_serialized
    def readlink(self, path: PathArg) -> str:
        """The target of the link at path."""
        return self._wait(self._requests.readlink(path))

    @_serialized
    def symlink(self, target: PathArg, linkpath: PathArg) -> None:
        """Creates a link at linkpath pointing to target (os.symlink's order), then reads it
        back: where the server made another link, or none, the call fails and says so."""
        self._wait(self._requests.symlink(target, linkpath))
        checks = self._requests.link_checks(target, linkpath)
        self._settle(checks)
        error = symlink_error(target, linkpath, *checks)
        if error is not None:
            raise error

    @_serialized
    def normalize(self, path: PathArg) -> str:
        """The server's absolute, canonical form of path ("." is the home directory)."""
        return self._wait(self._requests.realpath(path))

    realpath = normalize

    @_serialized
    def statvfs(self, path: PathArg) -> os.statvfs_result:
        """The file system's figures (statvfs@openssh.com)."""
        return self._wait(self._requests.statvfs(path))

    # ---- The session.

    def close(self) -> None:
        """Ends the session: the server sees the end of its input, and the child is waited for.
        A call running in another thread ends with SFTPConnectionError first."""
        if getattr(self, "_sock", None) is None:
            return
        if threading.get_ident() in self._part_threads:
            raise RuntimeError("a session call from inside one of its callbacks")
        if not self._lock.acquire(blocking=False):
            # A call of another thread holds the session, perhaps waiting on a silent server:
            # the end of the channel wakes it, and it fails.
            try:
                self._sock.shutdown(socket.SHUT_RDWR)
            except (AttributeError, OSError):
                pass
            self._lock.acquire()
        try:
            if self.engine.feeding:
                raise RuntimeError("a session call from inside one of its callbacks")
            self._close()
        finally:
            self._lock.release()

    def _close(self) -> None:
        if self._sock is None:
            return
        for more in self._more:
            more.close()
        self._more = []
        try:
            try:
                self._sock.setblocking(True)
                self._sock.settimeout(1.0)
                self._out.flush()
            except OSError:
                pass
            self._sel.close()
            self._sock.close()
            end_child(self._proc, 2.0)
        finally:
            self._sock = None
            self.engine.close()

    def __enter__(self) -> "SFTPClient":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass


def connect(destination: str, port: Optional[int] = None, identity: Optional[PathArg] = None,
            options: Sequence[str] = (), *, batch: bool = True, version: int = 4,
            timeout: Optional[float] = None, ssh: str = "ssh", stderr: Any = None,
            channels: int = 1) -> SFTPClient:
    """A session over ssh to destination ("user@host" or "host").

    port, identity (a private key file) and options (each "Name=value", as ssh's -o) go to ssh;
    batch: ssh may not ask for a password or passphrase (-o BatchMode=yes); ssh checks that the
    server answers (ServerAliveInterval=15, ServerAliveCountMax=4) unless options say otherwise,
    and a dead connection fails the call that waits. version 3 asks the server for version 3;
    the default asks for 4 and takes what the server offers. channels: see SFTPClient (each
    further channel is a further ssh connection).
    """
    return SFTPClient(ssh_command(destination, port, identity, options, batch, ssh), version,
                      timeout, stderr, channels)


def connect_local(server: Sequence[str] | str = "/usr/lib/openssh/sftp-server", *,
                  version: int = 4, timeout: Optional[float] = None,
                  stderr: Any = None, channels: int = 1) -> SFTPClient:
    """A session with a server program run here (its path, or its command line as a list)."""
    argv = [server] if isinstance(server, (str, bytes, os.PathLike)) else list(server)
    return SFTPClient([os.fsdecode(a) for a in argv], version, timeout, stderr, channels)
