"""The asyncio session: the same calls as SFTPClient, as coroutines, over the event loop's
reader and writer callbacks on the child's socket. Calls may run concurrently.

    async with sftpengine.aio.connect_local() as s:
        await asyncio.gather(s.get("a", "a.local"), s.get("b", "b.local"))

Cancelling a task that awaits a call cancels the request in the engine (a transfer stops and
closes its file; the server may still have done a path operation). Progress callbacks run on the
event loop and must not block.
"""

from __future__ import annotations

import asyncio
import os
from typing import Any, Generator, List, Optional, Sequence

from ._child import end_child, spawn, ssh_command
from ._engine import REQUESTS, Engine
from ._file import AsyncFile, open_async
from ._operations import Operation, PathArg, Progress, SFTPAttributes, Version
from ._output import OutputQueue
from ._requests import Requests, followed, symlink_error
from .errors import SFTPError, connection_lost


class AsyncSFTPClient:
    """An SFTP session for asyncio; made by connect() and connect_local()."""

    def __init__(self, argv: Sequence[str], stderr: Any = None) -> None:
        self._loop = asyncio.get_running_loop()
        self._proc, self._sock = spawn(argv, stderr)
        self._fd = self._sock.fileno()
        self._out = OutputQueue(self._sock)
        self.engine = Engine(self._out.send)
        self._requests = Requests(self.engine)
        self._writer = False
        self._drained: Optional[asyncio.Future[None]] = None
        self._loop.add_reader(self._fd, self._on_readable)
        self.version = 0

    async def _start(self, version: int) -> "AsyncSFTPClient":
        try:
            self.version = await self._wait(self.engine.start_version(Version(), version == 3))
        except BaseException:
            await self.close()
            raise
        return self

    # ---- The loop's callbacks.

    def _on_readable(self) -> None:
        try:
            more = self.engine.receive(self._sock)
        except OSError as e:
            self._lost(connection_lost(f"the channel failed ({e.strerror or e})"))
            return
        if not more:
            self._lost(connection_lost("the server closed the channel"))
            return
        self._arm()

    def _on_writable(self) -> None:
        try:
            self._out.flush()
        except OSError as e:
            self._lost(e if isinstance(e, SFTPError) else connection_lost(str(e)))
        self._arm()

    def _arm(self) -> None:
        """Watches for room in the socket while bytes wait, and only then."""
        pending = self._out.pending
        if pending and not self._writer:
            self._loop.add_writer(self._fd, self._on_writable)
        elif not pending and self._writer:
            self._loop.remove_writer(self._fd)
            if self._drained is not None and not self._drained.done():
                self._drained.set_result(None)
        self._writer = pending

    def _lost(self, error: Any) -> None:
        self._loop.remove_reader(self._fd)
        self.engine.fail(error)

    async def _wait(self, op: Operation) -> Any:
        self._arm()
        if not op.done:
            fut = self._loop.create_future()
            op.wake = lambda: fut.done() or fut.set_result(None)
            try:
                await fut
            except asyncio.CancelledError:
                self.engine.cancel(op)
                self._arm()
                raise
        return op.result()

    # ---- Files.

    async def get(self, remotepath: PathArg, localpath: Any,
                  progress: Optional[Progress] = None) -> int:
        """As SFTPClient.get: downloads remotepath to localpath; returns the byte count."""
        return await self._wait(self._requests.get(remotepath, localpath, progress))

    async def put(self, localpath: Any, remotepath: PathArg,
                  progress: Optional[Progress] = None) -> int:
        """As SFTPClient.put: uploads localpath to remotepath; returns the byte count."""
        return await self._wait(self._requests.put(localpath, remotepath, progress))

    async def open(self, filename: PathArg, mode: str = "rb") -> AsyncFile:
        """As SFTPClient.open, binary modes only: `async with await s.open(p, "rb") as f`, and
        each of the file's calls a coroutine (prefetch and set_pipelined start at once)."""
        return await open_async(self._requests.engine, self._wait, filename, mode)

    file = open

    # ---- Directories.

    async def listdir(self, path: PathArg = ".") -> List[str]:
        """The names in the directory, without "." and ".."."""
        return await self._wait(self._requests.listdir(path, False))

    async def listdir_attr(self, path: PathArg = ".",
                           follow_links: bool = False) -> List[SFTPAttributes]:
        """As SFTPClient.listdir_attr."""
        entries = await self._wait(self._requests.listdir(path, True))
        if follow_links:
            links = [e for e in entries if e.is_link]
            for i in range(0, len(links), REQUESTS):
                pairs = self._requests.lookups(path, links[i:i + REQUESTS])
                await asyncio.gather(*(self._wait(op) for _, op in pairs),
                                     return_exceptions=True)
                for e, op in pairs:
                    followed(e, op)
        return entries

    async def mkdir(self, path: PathArg) -> None:
        """Creates a directory."""
        await self._wait(self._requests.mkdir(path))

    async def rmdir(self, path: PathArg) -> None:
        """Removes an empty directory."""
        await self._wait(self._requests.rmdir(path))

    # ---- Names and attributes.

    async def remove(self, path: PathArg) -> None:
        """Removes a file."""
        await self._wait(self._requests.remove(path))

    unlink = remove

    async def rename(self, oldpath: PathArg, newpath: PathArg) -> None:
        """As SFTPClient.rename (posix-rename@openssh.com when offered)."""
        await self._wait(self._requests.rename(oldpath, newpath))

    async def stat(self, path: PathArg) -> SFTPAttributes:
        """The attributes of path, links followed."""
        return await self._wait(self._requests.stat(path))

    async def lstat(self, path: PathArg) -> SFTPAttributes:
        """The attributes of path itself, a link not followed."""
        return await self._wait(self._requests.stat(path, True))

    async def chmod(self, path: PathArg, mode: int) -> None:
        """Sets the permission bits."""
        await self._wait(self._requests.chmod(path, mode))

    async def readlink(self, path: PathArg) -> str:
        """The target of the link at path."""
        return await self._wait(self._requests.readlink(path))

    async def symlink(self, target: PathArg, linkpath: PathArg) -> None:
        """As SFTPClient.symlink: a link at linkpath pointing to target (os.symlink's order),
        read back."""
        await self._wait(self._requests.symlink(target, linkpath))
        checks = self._requests.link_checks(target, linkpath)
        await asyncio.gather(*(self._wait(op) for op in checks), return_exceptions=True)
        error = symlink_error(target, linkpath, *checks)
        if error is not None:
            raise error

    async def normalize(self, path: PathArg) -> str:
        """The server's absolute, canonical form of path."""
        return await self._wait(self._requests.realpath(path))

    realpath = normalize

    async def statvfs(self, path: PathArg) -> os.statvfs_result:
        """The file system's figures (statvfs@openssh.com)."""
        return await self._wait(self._requests.statvfs(path))

    # ---- The session.

    async def close(self) -> None:
        """Ends the session: what waits is sent (for up to a second), the server sees the end
        of its input, and the child is waited for."""
        if self._sock is None:
            return
        if self._out.pending and self.engine.failure is None:
            self._drained = self._loop.create_future()
            try:
                await asyncio.wait_for(asyncio.shield(self._drained), 1.0)
            except asyncio.TimeoutError:
                pass
        self._loop.remove_reader(self._fd)
        if self._writer:
            self._loop.remove_writer(self._fd)
            self._writer = False
        self._sock.close()
        self._sock = None
        try:
            await self._loop.run_in_executor(None, end_child, self._proc, 2.0)
        finally:
            self.engine.close()

    async def __aenter__(self) -> "AsyncSFTPClient":
        return self

    async def __aexit__(self, *exc: Any) -> None:
        await self.close()


class _Connecting:
    """What connect() returns: await it for the session, or use it in async with."""

    def __init__(self, argv: Sequence[str], version: int, stderr: Any) -> None:
        self._argv, self._version, self._stderr = list(argv), version, stderr
        self._session: Optional[AsyncSFTPClient] = None

    async def _open(self) -> AsyncSFTPClient:
        return await AsyncSFTPClient(self._argv, self._stderr)._start(self._version)

    def __await__(self) -> Generator[Any, None, AsyncSFTPClient]:
        return self._open().__await__()

    async def __aenter__(self) -> AsyncSFTPClient:
        self._session = await self._open()
        return self._session

    async def __aexit__(self, *exc: Any) -> None:
        if self._session is not None:
            await self._session.close()


def connect(destination: str, port: Optional[int] = None, identity: Optional[PathArg] = None,
            options: Sequence[str] = (), *, batch: bool = True, version: int = 4,
            ssh: str = "ssh", stderr: Any = None) -> _Connecting:
    """As sftpengine.connect, for asyncio: `async with aio.connect(...) as s` or
    `s = await aio.connect(...)`."""
    return _Connecting(ssh_command(destination, port, identity, options, batch, ssh), version,
                       stderr)


def connect_local(server: Sequence[str] | str = "/usr/lib/openssh/sftp-server", *,
                  version: int = 4, stderr: Any = None) -> _Connecting:
    """As sftpengine.connect_local, for asyncio."""
    argv = [server] if isinstance(server, (str, bytes, os.PathLike)) else list(server)
    return _Connecting([os.fsdecode(a) for a in argv], version, stderr)
