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
import stat as statmod
from typing import (Any, AsyncIterator, Callable, Generator, List, Optional, Sequence,
                    Tuple, TypeVar, Union)

from . import _plans as plans
from ._child import DEFAULT, Child, ssh_command
from ._engine import REQUESTS, Engine
from ._file import AsyncFile, open_async
from ._operations import Operation, PathArg, Progress, SFTPAttributes, Version
from ._output import OutputQueue
from ._requests import Requests, followed
from .client import CONNECT_TIMEOUT
from .errors import SFTPConnectionError, SFTPError, child_failure, connection_lost, timed_out

T = TypeVar("T")


class AsyncSFTPClient:
    """An SFTP session for asyncio; made by connect() and connect_local(). The calls are
    SFTPClient's, as coroutines, and may run concurrently on the one session; timeout and
    connect_timeout hold as there."""

    def __init__(self, argv: Sequence[str], stderr: Any = None,
                 timeout: Optional[float] = None,
                 connect_timeout: Optional[float] = CONNECT_TIMEOUT) -> None:
        self._loop = asyncio.get_running_loop()
        self.timeout = timeout
        self._connect_timeout = connect_timeout
        self._child = Child(argv, stderr)
        self._sock: Any = self._child.sock
        self._fd = self._sock.fileno()
        self._out = OutputQueue(self._sock)
        self._engine = Engine(self._out)
        self._requests = Requests(self._engine)
        self._writer = False
        self._drained: Optional[asyncio.Future[None]] = None
        self._loop.add_reader(self._fd, self._on_readable)
        if self._child.stderr is not None:
            self._loop.add_reader(self._child.stderr.fileno(), self._on_stderr)
        self._heard = self._loop.time()  # the last sign of the server, for timeout
        self._deadline = None if connect_timeout is None else self._heard + connect_timeout
        self.version = 0

    async def _start(self, version: int) -> "AsyncSFTPClient":
        try:
            self.version = await self._wait(self._engine.start_version(Version(), version == 3))
        except SFTPConnectionError as e:
            words = None if type(e) is not SFTPConnectionError or e.ssh_stderr else \
                self._child.last_words(0)
            await self.close()
            if words:
                raise child_failure(words, e.strerror) from None
            raise
        except BaseException:
            await self.close()
            raise
        self._deadline = None
        return self

    # ---- The loop's callbacks.

    def _on_readable(self) -> None:
        try:
            more = self._engine.receive(self._sock)
        except OSError as e:
            self._lost(connection_lost(f"the channel failed ({e.strerror or e})"))
            return
        if not more:
            self._lost(connection_lost("the server closed the channel"))
            return
        self._heard = self._loop.time()
        self._arm()

    def _on_stderr(self) -> None:
        fd = self._child.stderr.fileno() if self._child.stderr is not None else -1
        self._child.read_stderr()
        if self._child.stderr is None:
            self._loop.remove_reader(fd)

    def _on_writable(self) -> None:
        try:
            self._out.flush()
            self._heard = self._loop.time()
        except OSError as e:
            self._lost(e if isinstance(e, SFTPError) else connection_lost(str(e)))
        self._arm()

    def _arm(self) -> None:
        """Watches for room in the socket while bytes wait, and only then."""
        if self._sock is None:
            return
        pending = self._out.pending
        if pending and not self._writer:
            self._loop.add_writer(self._fd, self._on_writable)
        elif not pending and self._writer:
            self._loop.remove_writer(self._fd)
            if self._drained is not None and not self._drained.done():
                self._drained.set_result(None)
        self._writer = pending

    def _lost(self, error: Any) -> None:
        """The channel has ended: every request fails with error, which tells what the child
        wrote on its standard error on its way out."""
        self._loop.remove_reader(self._fd)
        if isinstance(error, SFTPConnectionError) and error.ssh_stderr is None:
            words = self._child.last_words(0)
            if words:
                error = child_failure(words, error.strerror)
        self._engine.fail(error)

    async def _one_of(self, ops: Sequence[Operation]) -> None:
        """Returns once one of ops has ended; past the timeout (the server silent for that
        long since this began), the session is closed and SFTPTimeoutError raised."""
        self._arm()
        if any(op.done for op in ops):
            return
        began = self._loop.time()
        fut = self._loop.create_future()
        for op in ops:
            op.wake = lambda: fut.done() or fut.set_result(None)
        while not fut.done():
            limit = self._deadline if self._deadline is not None else \
                None if self.timeout is None else max(began, self._heard) + self.timeout
            await asyncio.wait([fut], timeout=None if limit is None
                               else max(0.0, limit - self._loop.time()))
            if not fut.done() and limit is not None and self._loop.time() >= limit:
                self._time_out()

    def _time_out(self) -> None:
        connecting = self._deadline is not None
        what = (f"no version from the server in {self._connect_timeout} s" if connecting else
                f"no answer from the server in {self.timeout} s")
        error = timed_out(what + "; the session is closed", self._child.last_words(0))
        self._engine.fail(error)
        self._abort()
        raise error

    def _abort(self) -> None:
        """Closes the session at once: the child is ended, not waited on."""
        if self._sock is None:
            return
        self._detach()
        self._child.end(0)
        self._engine.close()

    def _detach(self) -> None:
        """Leaves the loop and closes the socket: the server sees the end of its input."""
        self._loop.remove_reader(self._fd)
        if self._child.stderr is not None:
            self._loop.remove_reader(self._child.stderr.fileno())
        if self._writer:
            self._loop.remove_writer(self._fd)
            self._writer = False
        self._sock.close()
        self._sock = None

    async def _wait(self, op: Operation) -> Any:
        try:
            while not op.done:
                await self._one_of([op])
        except BaseException:
            self._engine.cancel(op)
            self._arm()
            raise
        return op.result()

    async def _drive(self, plan: "plans.Plan[T]") -> T:
        """Runs a plan (see _plans) to its end."""
        try:
            batch = next(plan)
            while True:
                while batch and not any(op.done for op in batch):
                    await self._one_of(batch)
                batch = plan.send(None)
        except StopIteration as end:
            return end.value
        finally:
            plan.close()
            self._arm()

    # ---- Files.

    async def get(self, remotepath: PathArg, localpath: Any,
                  progress: Optional[Progress] = None) -> int:
        """As SFTPClient.get: downloads remotepath to localpath; returns the byte count."""
        return await self._wait(self._requests.get(remotepath, localpath, progress))

    async def put(self, localpath: Any, remotepath: PathArg,
                  progress: Optional[Progress] = None, fsync: bool = False) -> int:
        """As SFTPClient.put: uploads localpath to remotepath; returns the byte count."""
        return await self._wait(self._requests.put(localpath, remotepath, progress, fsync))

    async def getfo(self, remotepath: PathArg, fl: Any,
                    callback: Optional[Progress] = None) -> int:
        """As SFTPClient.getfo."""
        return await self.get(remotepath, fl, callback)

    async def putfo(self, fl: Any, remotepath: PathArg, file_size: int = 0,
                    callback: Optional[Progress] = None, confirm: bool = True
                    ) -> SFTPAttributes:
        """As SFTPClient.putfo."""
        return await self._drive(plans.putfo(self._requests, fl, remotepath, file_size,
                                             callback, confirm))

    async def get_r(self, remotedir: PathArg, localdir: PathArg, preserve: bool = False,
                    progress: Optional[Progress] = None) -> int:
        """As SFTPClient.get_r (a large file is not split: one session)."""
        tree = await self._drive(plans.get_tree(self._requests, remotedir, localdir, preserve,
                                                progress, None))
        return await self._drive(plans.finish_tree(self._requests, tree, True, preserve))

    async def put_r(self, localdir: PathArg, remotedir: PathArg, preserve: bool = False,
                    progress: Optional[Progress] = None, fsync: bool = False) -> int:
        """As SFTPClient.put_r (a large file is not split: one session)."""
        tree = await self._drive(plans.put_tree(self._requests, localdir, remotedir, preserve,
                                                progress, fsync, None))
        return await self._drive(plans.finish_tree(self._requests, tree, False, preserve))

    async def copy(self, source: PathArg, dest: PathArg) -> None:
        """As SFTPClient.copy (copy-data)."""
        await self._drive(plans.copy(self._requests, source, dest))

    async def open(self, filename: PathArg, mode: str = "rb") -> AsyncFile:
        """As SFTPClient.open, binary modes only: `async with await s.open(p, "rb") as f`, and
        each of the file's calls a coroutine (prefetch and set_pipelined start at once)."""
        return await open_async(self._requests.engine, self._wait, self._requests.path(filename),
                                mode)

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

    async def listdir_iter(self, path: PathArg = ".", read_aheads: int = 50
                           ) -> AsyncIterator[SFTPAttributes]:
        """As SFTPClient.listdir_iter: `async for entry in s.listdir_iter(path)`."""
        op = self._requests.listdir(path, True)
        try:
            while True:
                while not op.entries and not op.done:
                    await self._one_of([op])
                batch, op.entries = op.entries, []
                for entry in batch:
                    yield entry
                if op.done and not op.entries:
                    op.result()
                    return
        finally:
            if not op.done:
                self._engine.cancel(op)
                self._arm()

    async def walk(self, top: PathArg = ".", topdown: bool = True,
                   onerror: Optional[Callable[[OSError], Any]] = None,
                   followlinks: bool = False
                   ) -> AsyncIterator[Tuple[str, List[str], List[str]]]:
        """As SFTPClient.walk: `async for dirpath, dirnames, filenames in s.walk(top)`."""
        stack: List[Any] = [plans.text(top)]
        while stack:
            item = stack.pop()
            if isinstance(item, tuple):
                yield item
                continue
            try:
                entries = await self.listdir_attr(item, follow_links=True)
            except OSError as e:
                if onerror is not None:
                    onerror(e)
                continue
            dirs, files, enter = plans.split_entries(item, entries, followlinks)
            if topdown:
                yield item, dirs, files
            else:
                stack.append((item, dirs, files))
            stack.extend(reversed([plans.child(item, d) for d in dirs if d in enter]))

    async def mkdir(self, path: PathArg, mode: Optional[int] = None) -> None:
        """As SFTPClient.mkdir."""
        await self._drive(plans.mkdir(self._requests, path, mode))

    async def makedirs(self, path: PathArg, mode: Optional[int] = None,
                       exist_ok: bool = False) -> None:
        """As os.makedirs."""
        await self._drive(plans.makedirs(self._requests, path, mode, exist_ok))

    async def rmdir(self, path: PathArg) -> None:
        """As SFTPClient.rmdir."""
        await self._drive(plans.rmdir(self._requests, path))

    async def rmtree(self, path: PathArg) -> None:
        """Removes path and everything below it (a link is removed, not followed)."""
        await self._drive(plans.rmtree(self._requests, path))

    # ---- Names and attributes.

    async def remove(self, path: PathArg) -> None:
        """Removes a file."""
        await self._wait(self._requests.remove(path))

    unlink = remove

    async def rename(self, oldpath: PathArg, newpath: PathArg) -> None:
        """As SFTPClient.rename (posix-rename@openssh.com when offered)."""
        await self._wait(self._requests.rename(oldpath, newpath))

    posix_rename = rename

    async def stat(self, path: PathArg) -> SFTPAttributes:
        """The attributes of path, links followed."""
        return await self._wait(self._requests.stat(path))

    async def lstat(self, path: PathArg) -> SFTPAttributes:
        """The attributes of path itself, a link not followed."""
        return await self._wait(self._requests.stat(path, True))

    async def exists(self, path: PathArg) -> bool:
        """As SFTPClient.exists."""
        return await self._drive(plans.is_kind(self._requests, path, None))

    async def isdir(self, path: PathArg) -> bool:
        """As SFTPClient.isdir."""
        return await self._drive(plans.is_kind(self._requests, path, statmod.S_ISDIR))

    async def isfile(self, path: PathArg) -> bool:
        """As SFTPClient.isfile."""
        return await self._drive(plans.is_kind(self._requests, path, statmod.S_ISREG))

    async def islink(self, path: PathArg) -> bool:
        """As SFTPClient.islink."""
        return await self._drive(plans.is_kind(self._requests, path, statmod.S_ISLNK, True))

    async def chmod(self, path: PathArg, mode: int) -> None:
        """Sets the permission bits."""
        await self._wait(self._requests.chmod(path, mode))

    async def utime(self, path: PathArg, times: "Optional[Tuple[float, float]]" = None
                    ) -> None:
        """As os.utime."""
        await self._drive(plans.utime(self._requests, path, times))

    async def chown(self, path: PathArg, uid: Union[int, str], gid: Union[int, str]) -> None:
        """As SFTPClient.chown."""
        await self._drive(plans.chown(self._requests, path, uid, gid))

    async def truncate(self, path: PathArg, size: int) -> None:
        """Sets the file's size."""
        await self._wait(self._requests.setstat(path, size=size))

    async def readlink(self, path: PathArg) -> str:
        """The target of the link at path."""
        return await self._wait(self._requests.readlink(path))

    async def symlink(self, target: PathArg, linkpath: PathArg) -> None:
        """As SFTPClient.symlink: a link at linkpath pointing to target (os.symlink's order),
        read back."""
        await self._drive(plans.symlink(self._requests, target, linkpath))

    async def hardlink(self, target: PathArg, linkpath: PathArg) -> None:
        """As SFTPClient.hardlink (hardlink@openssh.com)."""
        await self._wait(self._requests.hardlink(target, linkpath))

    async def normalize(self, path: PathArg) -> str:
        """The server's absolute, canonical form of path."""
        return await self._wait(self._requests.realpath(path))

    realpath = normalize

    async def chdir(self, path: Optional[PathArg] = None) -> None:
        """As SFTPClient.chdir; the calls of every task of the session take paths from it."""
        await self._drive(plans.chdir(self._requests, path))

    def getcwd(self) -> Optional[str]:
        """The directory chdir set, None before."""
        return self._requests.cwd

    async def statvfs(self, path: PathArg) -> os.statvfs_result:
        """The file system's figures (statvfs@openssh.com)."""
        return await self._wait(self._requests.statvfs(path))

    # ---- The session.

    async def close(self) -> None:
        """Ends the session: what waits is sent (for up to a second), the server sees the end
        of its input, and the child is waited for."""
        if self._sock is None:
            return
        if self._out.pending and self._engine.failure is None:
            self._drained = self._loop.create_future()
            try:
                await asyncio.wait_for(asyncio.shield(self._drained), 1.0)
            except asyncio.TimeoutError:
                pass
        self._detach()
        try:
            await self._child_exit(2.0)
        finally:
            self._engine.close()

    async def _child_exit(self, wait: float) -> None:
        """Waits up to wait seconds for the child to leave (on the loop, through a pidfd where
        the system has them, else on a thread), then ends it."""
        proc = self._child.proc
        if proc.poll() is None:
            try:
                fd = os.pidfd_open(proc.pid)
            except (AttributeError, OSError):
                await self._loop.run_in_executor(None, self._child.end, wait)
                return
            left = self._loop.create_future()
            self._loop.add_reader(fd, lambda: left.done() or left.set_result(None))
            try:
                await asyncio.wait([left], timeout=wait)
            finally:
                self._loop.remove_reader(fd)
                os.close(fd)
        self._child.end(0)

    async def __aenter__(self) -> "AsyncSFTPClient":
        return self

    async def __aexit__(self, *exc: Any) -> None:
        await self.close()


class _Connecting:
    """What connect() returns: await it for the session, or use it in async with."""

    def __init__(self, argv: Sequence[str], version: int, stderr: Any,
                 timeout: Optional[float], connect_timeout: Optional[float]) -> None:
        self._args = (list(argv), stderr, timeout, connect_timeout)
        self._version = version
        self._session: Optional[AsyncSFTPClient] = None

    async def _open(self) -> AsyncSFTPClient:
        return await AsyncSFTPClient(*self._args)._start(self._version)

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
            timeout: Optional[float] = None,
            connect_timeout: Optional[float] = CONNECT_TIMEOUT, known_hosts: Any = DEFAULT,
            host_key_policy: Optional[str] = None, ssh: str = "ssh",
            stderr: Any = None) -> _Connecting:
    """As sftpengine.connect, for asyncio: `async with aio.connect(...) as s` or
    `s = await aio.connect(...)`."""
    argv = ssh_command(destination, port, identity, options, batch, ssh, known_hosts,
                       host_key_policy, connect_timeout)
    return _Connecting(argv, version, stderr, timeout, connect_timeout)


def connect_local(server: Union[Sequence[str], str] = "/usr/lib/openssh/sftp-server", *,
                  version: int = 4, timeout: Optional[float] = None,
                  connect_timeout: Optional[float] = CONNECT_TIMEOUT,
                  stderr: Any = None) -> _Connecting:
    """As sftpengine.connect_local, for asyncio."""
    argv = [server] if isinstance(server, (str, bytes, os.PathLike)) else list(server)
    return _Connecting([os.fsdecode(a) for a in argv], version, stderr, timeout,
                       connect_timeout)


__all__ = ["AsyncSFTPClient", "connect", "connect_local"]
