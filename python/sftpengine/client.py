"""The blocking session: one call at a time, each waiting on the child's socket."""

from __future__ import annotations

import functools
import os
import selectors
import socket
import stat as statmod
import threading
import time
from typing import (Any, Callable, Iterator, List, Optional, Sequence, Set, Tuple, TypeVar,
                    Union)

from . import _plans as plans
from ._child import DEFAULT, Child, ssh_command
from ._engine import BLOCK_SIZE, REQUESTS, Engine
from ._file import Blocking, open_file
from ._operations import Operation, Parts, PathArg, Progress, Range, SFTPAttributes, Version
from ._output import OutputQueue
from ._requests import Requests, followed
from .errors import (SFTPConnectionError, SFTPError, child_failure, connection_lost, make_error,
                     timed_out)

T = TypeVar("T")
# Seconds the connection (the child's start and the version exchange) may take by default.
CONNECT_TIMEOUT = 30.0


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
                 stderr: Any = None, channels: int = 1,
                 connect_timeout: Optional[float] = CONNECT_TIMEOUT) -> None:
        """Starts argv and exchanges versions; version 3 asks the server for version 3 only.

        connect_timeout: seconds the child's start (ssh's connection and authentication) and
        the version exchange may take, 30 by default; past them the session is closed and
        SFTPTimeoutError raised. timeout: seconds a call waits without a byte from the server
        before the session is closed and the call fails with SFTPTimeoutError (a TimeoutError).
        None (the default) sets no limit, so that a server busy with a slow request is not
        given up on; connect() has ssh check the connection itself (ServerAliveInterval).
        stderr: where the child's standard error goes; None keeps its last lines, which the
        errors of a session that ends tell (ssh_stderr). channels: a get or put of SPLIT_SIZE
        bytes or more between the server and a local path goes over this many sessions at
        once, each a child of its own started with the same command line on first use, each
        moving its part of the file.
        """
        self._lock = threading.RLock()
        self._part_threads: Set[int] = set()  # those running a split transfer's parts
        self.timeout = timeout
        self.channels = max(1, int(channels))
        self._argv, self._version, self._stderr = list(argv), version, stderr
        self._connect_timeout = connect_timeout
        self._more: List["SFTPClient"] = []
        self._child = Child(argv, stderr)
        self._sock: Optional[socket.socket] = self._child.sock
        self._out = OutputQueue(self._child.sock)
        self._engine = Engine(self._out)
        self._requests = Requests(self._engine)
        self._sel = selectors.DefaultSelector()
        self._sel.register(self._child.sock, selectors.EVENT_READ, self)
        if self._child.stderr is not None:
            self._sel.register(self._child.stderr, selectors.EVENT_READ, self._child)
        self._writing = False
        self._heard = time.monotonic()  # the last sign of the server, for timeout
        # The connection's own deadline, in place of timeout while it lasts.
        self._deadline = None if connect_timeout is None else self._heard + connect_timeout
        try:
            self.version: int = self._wait(self._engine.start_version(Version(), version == 3))
        except SFTPConnectionError as e:
            words = None if type(e) is not SFTPConnectionError or e.ssh_stderr else \
                self._child.last_words(0.5)
            self._close(0.2)
            if words:  # the child says why
                raise child_failure(words, e.strerror) from None
            raise
        except BaseException:
            self._close(0.2)
            raise
        self._deadline = None

    # ---- The loop.

    def _wait(self, op: Operation) -> Any:
        self._heard = time.monotonic()
        try:
            while not op.done:
                self._step()
        except BaseException:
            self._engine.cancel(op)
            raise
        return op.result()

    def _settle(self, ops: Sequence[Operation]) -> None:
        """Waits for every one of ops, each keeping its own failure."""
        self._heard = time.monotonic()
        try:
            for op in ops:
                while not op.done:
                    self._step()
        except BaseException:
            for op in ops:
                self._engine.cancel(op)
            raise

    def _drive(self, plan: "plans.Plan[T]") -> T:
        """Runs a plan (see _plans) to its end."""
        self._heard = time.monotonic()
        try:
            batch = next(plan)
            while True:
                while batch and not any(op.done for op in batch):
                    self._step()
                batch = plan.send(None)
        except StopIteration as end:
            return end.value
        finally:
            plan.close()

    def _step(self) -> None:
        self._engine.check()
        writing = self._out.pending
        if writing != self._writing:
            mask = selectors.EVENT_READ | (selectors.EVENT_WRITE if writing else 0)
            self._sel.modify(self._child.sock, mask, self)
            self._writing = writing
        limit = self._deadline if self._deadline is not None else \
            None if self.timeout is None else self._heard + self.timeout
        ready = self._sel.select(None if limit is None else max(0.0, limit - time.monotonic()))
        if not ready and limit is not None and time.monotonic() >= limit:
            self._time_out()
        for key, mask in ready:
            if key.data is self:
                self._service(mask)
            else:
                self._child.read_stderr()
                if self._child.stderr is None:
                    self._sel.unregister(key.fileobj)

    def _time_out(self) -> None:
        """The server has been silent too long: the session ends, its child with it."""
        connecting = self._deadline is not None
        what = (f"no version from the server in {self._connect_timeout} s" if connecting else
                f"no answer from the server in {self.timeout} s")
        error = timed_out(what + "; the session is closed", self._child.last_words(0))
        self._engine.fail(error)
        self._close(0)
        raise error

    def _service(self, mask: int) -> None:
        try:
            if mask & selectors.EVENT_WRITE:
                self._out.flush()
                self._heard = time.monotonic()
            if mask & selectors.EVENT_READ:
                self._read()
        except OSError as e:
            if self._engine.failure is None:
                self._lost(e if isinstance(e, SFTPError)
                           else connection_lost(f"the channel failed ({e.strerror or e})"))

    def _read(self) -> None:
        if not self._engine.receive(self._child.sock):
            self._lost(connection_lost("the server closed the channel"))
        self._heard = time.monotonic()

    def _lost(self, error: SFTPError) -> None:
        """The channel has ended: every request fails with error, which tells the child's
        last words (what ssh said on its way out)."""
        if isinstance(error, SFTPConnectionError) and error.ssh_stderr is None:
            words = self._child.last_words(0.5)
            if words:
                error = child_failure(words, error.strerror)
        self._engine.fail(error)

    def _sessions(self, n: int) -> List["SFTPClient"]:
        """This session and n - 1 more, started once and kept; fewer when one cannot start."""
        while len(self._more) < n - 1:
            try:
                self._more.append(SFTPClient(self._argv, self._version, self.timeout,
                                             self._stderr,
                                             connect_timeout=self._connect_timeout))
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
        p = self._requests.path(remote)  # the further sessions have no cwd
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
                    s._engine.cancel(op)
            if not whole:
                # What stays is the file's own bytes from its start, with no hole where a range
                # stopped short.
                os.ftruncate(fd, shared.outcome()[0])
            os.close(fd)
        return shared.count

    def _put_split(self, local: Any, remote: PathArg, size: int,
                   progress: Optional[Progress]) -> int:
        p = self._requests.path(remote)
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
                    s._engine.cancel(op)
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
    def put(self, localpath: Any, remotepath: PathArg, progress: Optional[Progress] = None,
            fsync: bool = False) -> int:
        """Uploads localpath (a path or a binary file open for reading) to remotepath, created
        or emptied; returns the byte count. progress(bytes_acknowledged, total) is called as the
        server acknowledges writes. fsync: the server flushes the file to disk before it is
        closed (fsync@openssh.com; ENOTSUP where it lacks it). With channels > 1, a large file
        from a path goes over several sessions at once, in ranges as a get does; the local
        file must still reach its size as each range reads it."""
        if self.channels > 1 and not fsync and not hasattr(localpath, "readinto"):
            size = os.stat(localpath).st_size
            if size >= SPLIT_SIZE:
                return self._put_split(localpath, remotepath, size, progress)
        return self._wait(self._requests.put(localpath, remotepath, progress, fsync))

    def getfo(self, remotepath: PathArg, fl: Any, callback: Optional[Progress] = None) -> int:
        """paramiko's name for get into a binary file object: the byte count."""
        return self.get(remotepath, fl, callback)

    @_serialized
    def putfo(self, fl: Any, remotepath: PathArg, file_size: int = 0,
              callback: Optional[Progress] = None, confirm: bool = True) -> SFTPAttributes:
        """As paramiko's putfo: uploads the binary file object fl; with confirm, the remote
        file's attributes, whose size must be the bytes sent (else the call fails)."""
        return self._drive(plans.putfo(self._requests, fl, remotepath, file_size, callback,
                                       confirm))

    @_serialized
    def get_r(self, remotedir: PathArg, localdir: PathArg, preserve: bool = False,
              progress: Optional[Progress] = None) -> int:
        """Downloads the tree at remotedir into localdir (made where missing, as is each
        directory below it); returns the bytes moved. Directories and regular files only: a
        link or a special file is left out, as OpenSSH's sftp does. Up to 32 files are in
        flight at once (a large one split over channels, as get does); a name a listing gives
        that could leave the tree (a slash) fails the call. preserve: each file's and
        directory's mtime, atime and permission bits. progress(bytes_done, bytes_total) over
        the whole tree. The first failure ends the call, once the files in flight have
        ended."""
        split = SPLIT_SIZE if self.channels > 1 else None
        tree = self._drive(plans.get_tree(self._requests, remotedir, localdir, preserve,
                                          progress, split))
        for r, l, a in tree.large:
            assert tree.counter is not None
            tree.moved += self._get_split(r, l, a, tree.counter.file())
            if preserve:
                plans.keep_local(l, a)
        return self._drive(plans.finish_tree(self._requests, tree, True, preserve))

    @_serialized
    def put_r(self, localdir: PathArg, remotedir: PathArg, preserve: bool = False,
              progress: Optional[Progress] = None, fsync: bool = False) -> int:
        """Uploads the tree at localdir into remotedir, as get_r does the other way: the
        remote directories are made where missing; a link to a file is read through, a link
        to a directory is not entered; returns the bytes moved. fsync: as put."""
        split = SPLIT_SIZE if self.channels > 1 and not fsync else None
        tree = self._drive(plans.put_tree(self._requests, localdir, remotedir, preserve,
                                          progress, fsync, split))
        for l, r, a in tree.large:
            assert tree.counter is not None
            tree.moved += self._put_split(l, r, a.st_size or 0, tree.counter.file())
            if preserve:
                self._drive(plans.result(self._requests, plans.keep_remote(self._requests, r,
                                                                            a)))
        return self._drive(plans.finish_tree(self._requests, tree, False, preserve))

    @_serialized
    def copy(self, source: PathArg, dest: PathArg) -> None:
        """Copies a remote file to dest (created or emptied) on the server, the data never
        coming here (copy-data; ENOTSUP where the server lacks it). A copy onto its own
        source (the same canonical path), which would empty it, is refused with EINVAL."""
        self._drive(plans.copy(self._requests, source, dest))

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
        return open_file(self._requests.engine, runner, self._requests.path(filename), mode,
                         bufsize, encoding, errors, newline)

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

    def listdir_iter(self, path: PathArg = ".", read_aheads: int = 50
                     ) -> Iterator[SFTPAttributes]:
        """The entries of listdir_attr, each as soon as it comes (read_aheads is paramiko's,
        and unused: the engine keeps its own READDIRs going). Other calls may be made between
        entries. A failure is raised once the entries before it have been given."""
        with self._lock:
            op = self._requests.listdir(path, True)
        try:
            while True:
                with self._lock:
                    self._heard = time.monotonic()
                    while not op.entries and not op.done:
                        self._step()
                    batch, op.entries = op.entries, []
                yield from batch
                if op.done and not op.entries:
                    op.result()
                    return
        finally:
            if not op.done:
                with self._lock:
                    self._engine.cancel(op)

    def walk(self, top: PathArg = ".", topdown: bool = True,
             onerror: Optional[Callable[[OSError], Any]] = None,
             followlinks: bool = False) -> Iterator[Tuple[str, List[str], List[str]]]:
        """As os.walk: (dirpath, dirnames, filenames) for top and each directory below it, top
        down unless topdown is false (then dirnames may be pruned in place when top-down).
        A link to a directory is in dirnames and entered only with followlinks; onerror(e)
        is told of a directory that cannot be listed."""
        stack: List[Any] = [plans.text(top)]
        while stack:
            item = stack.pop()
            if isinstance(item, tuple):  # a bottom-up directory whose subdirectories are done
                yield item
                continue
            try:
                entries = self.listdir_attr(item, follow_links=True)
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

    @_serialized
    def mkdir(self, path: PathArg, mode: Optional[int] = None) -> None:
        """Creates a directory; mode: its permission bits, set once it is made (None: the
        server's default). FileExistsError where the name is taken, told by a STAT where a
        version 3 server says only "Failure"."""
        self._drive(plans.mkdir(self._requests, path, mode))

    @_serialized
    def makedirs(self, path: PathArg, mode: Optional[int] = None,
                 exist_ok: bool = False) -> None:
        """As os.makedirs: path and each missing directory above it."""
        self._drive(plans.makedirs(self._requests, path, mode, exist_ok))

    @_serialized
    def rmdir(self, path: PathArg) -> None:
        """Removes an empty directory. OSError(ENOTEMPTY) where the directory holds something,
        told by a listing where the server says only "Failure"."""
        self._drive(plans.rmdir(self._requests, path))

    @_serialized
    def rmtree(self, path: PathArg) -> None:
        """Removes path and everything below it (a link is removed, not followed)."""
        self._drive(plans.rmtree(self._requests, path))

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

    posix_rename = rename

    @_serialized
    def exists(self, path: PathArg) -> bool:
        """Whether path names a file (links followed); a failure other than "no such file"
        is raised, not read as False."""
        return self._drive(plans.is_kind(self._requests, path, None))

    @_serialized
    def isdir(self, path: PathArg) -> bool:
        """Whether path is a directory (links followed); as exists for failures."""
        return self._drive(plans.is_kind(self._requests, path, statmod.S_ISDIR))

    @_serialized
    def isfile(self, path: PathArg) -> bool:
        """Whether path is a regular file (links followed); as exists for failures."""
        return self._drive(plans.is_kind(self._requests, path, statmod.S_ISREG))

    @_serialized
    def islink(self, path: PathArg) -> bool:
        """Whether path is a symbolic link; as exists for failures."""
        return self._drive(plans.is_kind(self._requests, path, statmod.S_ISLNK, True))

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
    def utime(self, path: PathArg, times: "Optional[Tuple[float, float]]" = None) -> None:
        """As os.utime: times is (atime, mtime) in seconds, None for now."""
        self._drive(plans.utime(self._requests, path, times))

    @_serialized
    def chown(self, path: PathArg, uid: Union[int, str], gid: Union[int, str]) -> None:
        """Sets the owner and group: numeric ids on version 3, names on version 4 (each
        version carries only its own form; the other is ENOTSUP); -1 leaves one as it is."""
        self._drive(plans.chown(self._requests, path, uid, gid))

    @_serialized
    def truncate(self, path: PathArg, size: int) -> None:
        """Sets the file's size, cutting it or extending it with zeros."""
        self._wait(self._requests.setstat(path, size=size))

    @_serialized
    def readlink(self, path: PathArg) -> str:
        """The target of the link at path."""
        return self._wait(self._requests.readlink(path))

    @_serialized
    def symlink(self, target: PathArg, linkpath: PathArg) -> None:
        """Creates a link at linkpath pointing to target (os.symlink's order; the target goes
        as given, not joined to the cwd), then reads it back: where the server made another
        link, or none, the call fails and says so."""
        self._drive(plans.symlink(self._requests, target, linkpath))

    @_serialized
    def hardlink(self, target: PathArg, linkpath: PathArg) -> None:
        """Creates a hard link at linkpath to the file target (os.link's order;
        hardlink@openssh.com)."""
        self._wait(self._requests.hardlink(target, linkpath))

    @_serialized
    def normalize(self, path: PathArg) -> str:
        """The server's absolute, canonical form of path ("." is the cwd, else the server's
        own directory, as a rule the home directory)."""
        return self._wait(self._requests.realpath(path))

    @_serialized
    def chdir(self, path: Optional[PathArg] = None) -> None:
        """As paramiko: relative paths of later calls are taken from path (made canonical by
        the server; it must be a directory); None goes back to the server's own directory.
        The client keeps it: the protocol has no such request."""
        self._drive(plans.chdir(self._requests, path))

    def getcwd(self) -> Optional[str]:
        """The directory chdir set, None before (paramiko's answer)."""
        return self._requests.cwd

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
            if self._engine.feeding:
                raise RuntimeError("a session call from inside one of its callbacks")
            self._close()
        finally:
            self._lock.release()

    def _close(self, wait: float = 2.0) -> None:
        """Ends the child: the end of its input, then up to wait seconds for it to leave."""
        if self._sock is None:
            return
        for more in self._more:
            more.close()
        self._more = []
        try:
            try:
                if wait:
                    self._sock.setblocking(True)
                    self._sock.settimeout(1.0)
                    self._out.flush()
            except OSError:
                pass
            self._sel.close()
            self._sock.close()
            self._child.end(wait)
        finally:
            self._sock = None
            self._engine.close()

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
            timeout: Optional[float] = None,
            connect_timeout: Optional[float] = CONNECT_TIMEOUT, known_hosts: Any = DEFAULT,
            host_key_policy: Optional[str] = None, ssh: str = "ssh", stderr: Any = None,
            channels: int = 1) -> SFTPClient:
    """A session over ssh to destination ("user@host" or "host").

    port, identity (a private key file) and options (each "Name=value", as ssh's -o) go to ssh;
    batch: ssh may not ask for a password or passphrase (-o BatchMode=yes); ssh checks that the
    server answers (ServerAliveInterval=15, ServerAliveCountMax=4) unless options say otherwise,
    and a dead connection fails the call that waits. known_hosts: the file of host keys
    (UserKnownHostsFile), or None to accept any key and record none; left out, ssh's own.
    host_key_policy: "strict" (the key must be known), "accept-new" (an unknown key is
    recorded, a changed one refused) or "no" (StrictHostKeyChecking); left out, ssh's own
    setting. connect_timeout: seconds for ssh's connection, authentication and the version
    exchange (also ssh's ConnectTimeout), 30 by default, None for no limit. version 3 asks
    the server for version 3; the default asks for 4 and takes what the server offers.
    timeout, stderr, channels: see SFTPClient (each further channel is a further ssh
    connection). A connection that fails raises what ssh said: AuthenticationError,
    HostKeyUnknownError, HostKeyChangedError, SFTPConnectionRefusedError, SFTPTimeoutError,
    HostNotFoundError, SubsystemUnavailableError, else SFTPConnectionError.
    """
    argv = ssh_command(destination, port, identity, options, batch, ssh, known_hosts,
                       host_key_policy, connect_timeout)
    return SFTPClient(argv, version, timeout, stderr, channels, connect_timeout)


def connect_local(server: Union[Sequence[str], str] = "/usr/lib/openssh/sftp-server", *,
                  version: int = 4, timeout: Optional[float] = None,
                  connect_timeout: Optional[float] = CONNECT_TIMEOUT,
                  stderr: Any = None, channels: int = 1) -> SFTPClient:
    """A session with a server program run here (its path, or its command line as a list).
    A missing program raises FileNotFoundError."""
    argv = [server] if isinstance(server, (str, bytes, os.PathLike)) else list(server)
    return SFTPClient([os.fsdecode(a) for a in argv], version, timeout, stderr, channels,
                      connect_timeout)


__all__ = ["CONNECT_TIMEOUT", "SPLIT_SIZE", "SFTPClient", "connect", "connect_local"]
