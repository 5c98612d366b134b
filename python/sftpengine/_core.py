"""What the blocking and the asyncio sessions share: the engine and its operations, the child
process on a socketpair, and the queue of bytes for it. No I/O waits here."""

from __future__ import annotations

import collections
import ctypes
import errno
import os
import posixpath
import socket
import stat as statmod
import subprocess
import threading
from dataclasses import dataclass
from typing import Any, Callable, Deque, Dict, List, Optional, Sequence, Union

from . import _native
from ._native import lib
from .errors import (SFTPConnectionError, SFTPError, connection_lost, event_error, make_error,
                     unsupported)

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Progress = Callable[[int, Optional[int]], Any]

# sftpx's wide window: 256 KiB blocks (within the server's limits@openssh.com), 64 in flight.
BLOCK_SIZE = 256 << 10
REQUESTS = 64
# The server runs a whole batch of replies ahead of us without waiting for each read.
SOCKET_BUFFER = 4 << 20
# Seconds between ssh's checks that the server still answers (four missed: ssh gives up).
SERVER_ALIVE_INTERVAL = 15
READ_CHUNK = 1 << 20


def remote_path(path: PathArg) -> bytes:
    """A remote path as the bytes that go on the wire (str as UTF-8, undecodable bytes kept)."""
    b = os.fsencode(path)
    if b"\0" in b:
        raise ValueError("embedded null byte")
    return b


def _view(address: int, length: int) -> memoryview:
    """The engine's bytes in place, as a plain byte buffer (format "B", which slicing and
    assignment in Python code take): no copy."""
    return memoryview((ctypes.c_char * length).from_address(address)).cast("B")


@dataclass
class SFTPAttributes:
    """A remote file's attributes with os.stat_result's field names.

    A field the server did not send is None. st_mode holds the file type bits, so the stat
    module's S_ISDIR and friends work on it; where a version 4 server's permissions lack them
    they come from its type byte (an entry of a listing has them for a directory or a link
    only: the engine's entry says nothing of the other types). In a listing, filename is the
    entry's name and longname the server's ls -l line (version 3; outside text: escape it
    before showing it).
    """

    st_size: Optional[int] = None
    st_mode: Optional[int] = None
    st_uid: Optional[int] = None
    st_gid: Optional[int] = None
    st_atime: Optional[int] = None
    st_mtime: Optional[int] = None
    owner: Optional[str] = None
    group: Optional[str] = None
    filename: str = ""
    longname: str = ""
    is_link: bool = False

    def is_dir(self) -> bool:
        return self.st_mode is not None and statmod.S_ISDIR(self.st_mode)

    def is_file(self) -> bool:
        return self.st_mode is not None and statmod.S_ISREG(self.st_mode)


# SSH_FILEXFER_TYPE_ -> the file type bits; SPECIAL and UNKNOWN have none.
_TYPE_BITS = {1: statmod.S_IFREG, 2: statmod.S_IFDIR, 3: statmod.S_IFLNK, 6: statmod.S_IFSOCK,
              7: statmod.S_IFCHR, 8: statmod.S_IFBLK, 9: statmod.S_IFIFO}


def _attributes(fields: int, size: int, permissions: int, atime: int, mtime: int,
                owner: Optional[bytes], group: Optional[bytes], ftype: int) -> SFTPAttributes:
    """ftype: the SSH_FILEXFER_TYPE_ the server sent, for permissions that lack the type bits
    (a version 4 server need not repeat the type there)."""
    a = SFTPAttributes()
    if fields & _native.FIELD_SIZE:
        a.st_size = size
    if fields & _native.FIELD_PERMISSIONS:
        a.st_mode = permissions
        if not statmod.S_IFMT(permissions):
            a.st_mode |= _TYPE_BITS.get(ftype, 0)
    if fields & _native.FIELD_ATIME:
        a.st_atime = atime
    if fields & _native.FIELD_MTIME:
        a.st_mtime = mtime
    if fields & _native.FIELD_OWNER:
        a.owner = _native.text(owner) or None
        a.group = _native.text(group) or None
    return a


# ---- Operations: one object per request, fed the request's events.


class Operation:
    """One request: its events come to on_event; done once its outcome is known."""

    expected: Sequence[int] = ()

    def __init__(self, path: Optional[str] = None, path2: Optional[str] = None) -> None:
        self.path = path
        self.path2 = path2
        self.handle: Optional[int] = None
        self.done = False
        self.value: Any = None
        self.error: Optional[BaseException] = None
        self.wake: Optional[Callable[[], None]] = None

    def on_event(self, ev: _native.Event) -> int:
        """Handles one event; the engine's answer (0 refuses a block or aborts an upload)."""
        if ev.finished:
            self.finish(ev)
        return 1

    def finish(self, ev: _native.Event) -> None:
        # Success is the engine's result OK on the kind this request raises, nothing else.
        if ev.result != _native.RESULT_OK or ev.kind not in self.expected:
            self.end(event_error(ev, self.path, self.path2))
            return
        try:
            self.value = self.outcome(ev)
        except SFTPError as e:
            self.end(e)
            return
        self.end()

    def outcome(self, ev: _native.Event) -> Any:
        """The call's return value, from its successful final event."""
        return None

    def end(self, error: Optional[BaseException] = None) -> None:
        if self.done:
            return
        self.error = error
        self.done = True
        self.release()
        if self.wake is not None:
            self.wake()

    def release(self) -> None:
        """Lets go of local resources (files) once the request has ended."""

    def result(self) -> Any:
        if self.error is not None:
            raise self.error
        return self.value


class Simple(Operation):
    """A request whose final event, of kind, says only whether it worked."""

    def __init__(self, kind: int, path: str, path2: Optional[str] = None) -> None:
        super().__init__(path, path2)
        self.expected = (kind,)


class PathResult(Simple):
    """realpath, readlink: a path in the final event."""

    def outcome(self, ev: _native.Event) -> str:
        p = ev.u.path.path
        if p is None:
            raise make_error(4, "the server sent no path", self.path)
        return _native.text(p)


class Stat(Operation):
    expected = (_native.EVENT_STAT,)

    def outcome(self, ev: _native.Event) -> SFTPAttributes:
        s = ev.u.stat
        a = _attributes(s.fields, s.size, s.permissions, s.atime, s.mtime, s.owner, s.group,
                        s.type)
        if s.fields & _native.FIELD_UIDGID:
            a.st_uid, a.st_gid = s.uid, s.gid
        a.is_link = bool(s.is_link)
        a.filename = os.path.basename(self.path or "")
        return a


class StatVfs(Operation):
    expected = (_native.EVENT_STATVFS,)

    def outcome(self, ev: _native.Event) -> os.statvfs_result:
        v = ev.u.statvfs
        # The eleventh item is f_fsid, which os.statvfs_result keeps out of its tuple.
        return os.statvfs_result((v.bsize, v.frsize, v.blocks, v.bfree, v.bavail, v.files,
                                  v.ffree, v.favail, v.flag, v.namemax, v.fsid))


class Listing(Operation):
    """Entries as they come; "." and ".." and names that hold a NUL byte (no path can: such a
    name stands for another file) are left out. A listing whose entries come to more than
    max_bytes fails with ENOBUFS: a server that never ends its listing, or sends huge names,
    must not take all memory. An entry counts its texts and what its object costs here."""

    expected = (_native.EVENT_LIST_DIRECTORY,)
    max_bytes = 1 << 30
    # Measured: a str in the list about 60 bytes, an SFTPAttributes about 400.
    NAME_COST = 64
    ATTRIBUTES_COST = 512

    def __init__(self, path: str, attributes: bool) -> None:
        super().__init__(path)
        self.attributes = attributes
        self.entries: List[Any] = []
        self.bytes = 0

    def on_event(self, ev: _native.Event) -> int:
        if ev.finished:
            self.finish(ev)
            return 1
        e = ev.u.entry
        raw = ctypes.string_at(e.name, e.name_length) if e.name else b""
        # Every entry counts, kept or not: the bound is on what the server sends.
        self.bytes += len(raw) + (self.NAME_COST if not self.attributes else
                                  self.ATTRIBUTES_COST + sum(len(t or b"") for t in
                                                             (e.longname, e.owner, e.group)))
        if self.bytes > self.max_bytes:
            raise make_error(4, f"the directory's entries take more than {self.max_bytes} "
                             "bytes", self.path, err=errno.ENOBUFS)
        if raw in (b"", b".", b"..") or b"\0" in raw:
            return 1
        name = os.fsdecode(raw)
        if not self.attributes:
            self.entries.append(name)
            return 1
        # An entry tells only whether it is a directory or a link, not the other types.
        ftype = 2 if e.is_directory else 3 if e.is_link else 0
        a = _attributes(e.fields, e.size, e.permissions, e.atime, e.mtime, e.owner, e.group,
                        ftype)
        a.filename = name
        a.longname = _native.text(e.longname)
        a.is_link = bool(e.is_link)
        self.entries.append(a)
        return 1

    def outcome(self, ev: _native.Event) -> List[Any]:
        return self.entries


class Version(Operation):
    expected = (_native.EVENT_VERSION,)

    def outcome(self, ev: _native.Event) -> int:
        return ev.u.version.version

    def finish(self, ev: _native.Event) -> None:
        if ev.result == _native.RESULT_OK:
            super().finish(ev)
        else:  # no session to speak of
            self.end(connection_lost("the version exchange failed"))


def _write_all(f: Any, data: memoryview) -> None:
    while data:
        n = f.write(data)
        if n is None:  # a non-blocking file that took nothing
            continue
        data = data[n:]


class Download(Operation):
    """Blocks go from the engine's buffer to the file: no copy on the way. A local path is
    opened at the first block (or at the end, for an empty file), so that a download the server
    refuses leaves the local file as it was."""

    expected = (_native.EVENT_RECEIVE_FILE,)

    def __init__(self, path: str, local: Any, progress: Optional[Progress]) -> None:
        super().__init__(path)
        self.local = local
        self.file: Any = local if hasattr(local, "write") else None
        self.progress = progress
        self.count = 0

    def on_event(self, ev: _native.Event) -> int:
        if ev.finished:
            if ev.result == _native.RESULT_OK and self.file is None:
                try:
                    self.open()
                except OSError as e:
                    self.end(e)
                    return 1
            self.finish(ev)
            return 1
        r = ev.u.receive
        if r.length:
            if self.file is None:
                self.open()
            _write_all(self.file, _view(r.data, r.length))
            self.count += r.length
        if self.progress is not None:
            self.progress(self.count, r.file_size if r.file_size_known else None)
        return 1

    def open(self) -> None:
        self.file = open(self.local, "wb", buffering=0)

    def outcome(self, ev: _native.Event) -> int:
        return self.count

    def release(self) -> None:
        if self.file is not None and self.file is not self.local:
            self.file.close()


class Parts:
    """What the parts of one transfer split over several sessions share, across threads: the
    byte count, the progress callback (called under the lock) and the first failure."""

    def __init__(self, total: int, progress: Optional[Progress]) -> None:
        self.lock = threading.Lock()
        self.count = 0
        self.total = total
        self.progress = progress
        self.error: Optional[BaseException] = None

    def add(self, n: int) -> None:
        with self.lock:
            self.count += n
            if self.progress is not None:
                self.progress(self.count, self.total)

    def failed(self, error: BaseException) -> None:
        with self.lock:
            if self.error is None:
                self.error = error


class RangeDownload(Operation):
    """One part of a download split over several sessions: the bytes from start up to stop,
    written at their offsets in fd. A part that ends before stop fails: the split was planned
    for a size, and the file must reach it. Once another part has failed, the next block is
    refused, which closes the remote file."""

    expected = (_native.EVENT_RECEIVE_FILE,)

    def __init__(self, path: str, fd: int, start: int, stop: int, shared: Parts) -> None:
        super().__init__(path)
        self.fd = fd
        self.pos = start
        self.stop = stop
        self.shared = shared

    def on_event(self, ev: _native.Event) -> int:
        if ev.finished:
            if ev.result == _native.RESULT_OK and self.pos < self.stop:
                self.end(make_error(4, f"the file ended at {self.pos} bytes, before its size "
                                    f"of {self.shared.total}", self.path))
            else:
                self.finish(ev)
            return 1
        if self.shared.error is not None:
            self.end(self.shared.error)
            return 0
        r = ev.u.receive
        view = _view(r.data, r.length) if r.length else memoryview(b"")
        while view:
            k = os.pwrite(self.fd, view, self.pos)
            self.pos += k
            view = view[k:]
        self.shared.add(r.length)
        return 1


class RangeUpload(Operation):
    """One part of an upload split over several sessions: the local bytes of fd from start up
    to stop (None: to the end of the file), read at their offsets into the engine's area. The
    remote file is opened at start without being emptied (the first part, at 0, empties it);
    once another part has failed, the next data request aborts this one."""

    expected = (_native.EVENT_SEND_FILE,)

    def __init__(self, path: str, fd: int, start: int, stop: Optional[int],
                 shared: Parts) -> None:
        super().__init__(path)
        self.fd = fd
        self.pos = start
        self.stop = stop
        self.shared = shared
        self.opened = False  # the server has answered the OPEN: the remote file is there

    def on_event(self, ev: _native.Event) -> int:
        if ev.finished:
            self.finish(ev)
        elif ev.kind == _native.EVENT_SEND_FILE:
            self.opened = True
            if self.shared.error is not None:
                self.end(self.shared.error)
                return 0
            sd = ev.u.send
            room = sd.length if self.stop is None else min(sd.length, self.stop - self.pos)
            n = os.preadv(self.fd, [_view(sd.buffer, room)], self.pos) if room > 0 else 0
            sd.length = n
            self.pos += n
        elif ev.kind == _native.EVENT_SEND_PROGRESS and ev.u.progress.length:
            self.shared.add(ev.u.progress.length)
        return 1


class Upload(Operation):
    """Chunks are read from the file straight into the engine's area."""

    expected = (_native.EVENT_SEND_FILE,)

    def __init__(self, path: str, file: Any, owned: bool, total: Optional[int],
                 progress: Optional[Progress]) -> None:
        super().__init__(path)
        self.file = file
        self.owned = owned
        self.total = total
        self.progress = progress
        self.sent = 0
        self.acknowledged = 0

    def on_event(self, ev: _native.Event) -> int:
        if ev.finished:
            self.finish(ev)
        elif ev.kind == _native.EVENT_SEND_FILE:
            s = ev.u.send
            n = self.file.readinto(_view(s.buffer, s.length)) if s.length else 0
            s.length = n or 0
            self.sent += s.length
        elif ev.kind == _native.EVENT_SEND_PROGRESS and ev.u.progress.length:
            self.acknowledged += ev.u.progress.length
            if self.progress is not None:
                self.progress(self.acknowledged, self.total)
        return 1

    def outcome(self, ev: _native.Event) -> int:
        return self.sent

    def release(self) -> None:
        if self.owned:
            self.file.close()


# ---- The engine.


class Engine:
    """One sftpe_engine. Sends through send(address, length), which must take or copy the
    bytes during the call; routes each event to the operation its request handle names."""

    def __init__(self, send: Callable[[int, int], None]) -> None:
        self._send = send
        # The callbacks live as long as the engine: ctypes frees a thunk with its object.
        self._callbacks = _native.Callbacks(_native.OUTPUT(self._on_output),
                                            _native.EVENT(self._on_event))
        ptr = lib.sftpe_new(ctypes.byref(self._callbacks), None)
        if not ptr:
            raise MemoryError("sftpe_new")
        self.ptr: Optional[int] = ptr
        self.ops: Dict[Optional[int], Operation] = {}
        self.failure: Optional[SFTPError] = None
        self.feeding = False

    def _on_output(self, user: int, data: int, length: int) -> None:
        try:
            self._send(data, length)
        except BaseException as e:  # nothing may unwind through the engine
            self.fail(e if isinstance(e, SFTPError) else connection_lost(f"sending: {e}"))

    def _on_event(self, user: int, evp: Any) -> int:
        ev = evp.contents
        if ev.kind == _native.EVENT_PACKET_TOO_LARGE:
            self.fail(connection_lost("the server sent a packet longer than the engine takes"))
            return 0
        op = self.ops.get(ev.request)
        if op is None:  # a request given up on: its remaining events mean nothing now
            return 1
        if ev.finished:
            del self.ops[ev.request]
        try:
            answer = op.on_event(ev)
            if op.done and not ev.finished:  # it stopped the request itself (refused a block)
                self.ops.pop(ev.request, None)
            return answer
        except BaseException as e:
            # The host's side failed (a local file, the progress callback): the request ends
            # with that error; a transfer is stopped by refusing its block or data request.
            if not ev.finished:
                self.ops.pop(ev.request, None)
                if ev.kind not in (_native.EVENT_RECEIVE_FILE, _native.EVENT_SEND_FILE):
                    lib.sftpe_cancel(self.ptr, ev.request)
            op.end(e)
            return 0

    def start(self, op: Operation, call: Callable[..., Optional[int]], *args: Any,
              what: str = "") -> Operation:
        """Starts op with call(engine, *args); raises ENOTSUP when the engine sent nothing."""
        self.check()
        handle = call(self.ptr, *args)
        self.check()  # sending may have found the channel closed
        if not handle:
            raise unsupported(what or call.__name__.replace("sftpe_", ""), op.path)
        op.handle = handle
        self.ops[handle] = op
        return op

    def start_version(self, op: Version, ask_version_3: bool) -> Version:
        self.ops[None] = op
        lib.sftpe_set_transfer_window(self.ptr, BLOCK_SIZE, REQUESTS)
        lib.sftpe_init_version(self.ptr, 1 if ask_version_3 else 0)
        return op

    def input(self, buffer: Any, length: int) -> None:
        if self.failure is not None:
            return
        self.feeding = True
        try:
            ok = lib.sftpe_input(self.ptr, buffer, length)
        finally:
            self.feeding = False
        if not ok:
            self.fail(connection_lost("the server broke the protocol"))

    def cancel(self, op: Operation) -> None:
        """Gives op up: the engine stops it, and what it still raises is dropped."""
        if op.handle is not None and self.ops.pop(op.handle, None) is op and self.ptr:
            lib.sftpe_cancel(self.ptr, op.handle)
            if not self.feeding:
                lib.sftpe_pump(self.ptr)
        op.release()

    def has_extension(self, name: bytes) -> bool:
        return bool(lib.sftpe_get_extension(self.ptr, name, None, None))

    def fail(self, error: SFTPError) -> None:
        """The session cannot go on: every request ends with error."""
        if self.failure is None:
            self.failure = error
        ops, self.ops = self.ops, {}
        for op in ops.values():
            op.end(self.failure)

    def check(self) -> None:
        if self.feeding:
            # The engine is mid-call, and the session's input buffer in use: a callback
            # (progress, a file's write) may not call the session.
            raise RuntimeError("a session call from inside one of its callbacks")
        if self.failure is not None:
            raise self.failure
        if self.ptr is None:
            raise connection_lost("the session is closed")

    def close(self) -> None:
        if self.ptr is not None:
            lib.sftpe_free(self.ptr)
            self.ptr = None
        for op in self.ops.values():
            op.release()
        self.ops = {}


class OutputQueue:
    """Bytes for the server: written at once while the socket takes them, so that a packet is
    copied only when the socket is full; the rest waits here, in order."""

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock
        self.queue: Deque[memoryview] = collections.deque()
        self.closed = False

    def send(self, address: int, length: int) -> None:
        if self.closed:
            return
        if not self.queue:
            try:
                n = self.sock.send(_view(address, length))
            except BlockingIOError:
                n = 0
            except OSError as e:
                self.closed = True
                raise connection_lost(f"the server closed the channel ({e.strerror})") from e
            if n == length:
                return
            address, length = address + n, length - n
        self.queue.append(memoryview(ctypes.string_at(address, length)))

    @property
    def pending(self) -> bool:
        return bool(self.queue)

    def flush(self) -> None:
        """Writes what the socket takes now."""
        q = self.queue
        while q:
            try:
                n = self.sock.send(q[0])
            except BlockingIOError:
                return
            except OSError as e:
                self.closed = True
                q.clear()
                raise connection_lost(f"the server closed the channel ({e.strerror})") from e
            if n == len(q[0]):
                q.popleft()
            else:
                q[0] = q[0][n:]
                return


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


class Plans:
    """The requests of the public calls, shared by both sessions: each returns a started
    Operation, which the session then waits for."""

    engine: Engine

    def p_realpath(self, path: PathArg) -> Operation:
        p = remote_path(path)
        return self.engine.start(PathResult(_native.EVENT_REALPATH, os.fsdecode(p)),
                                 lib.sftpe_realpath, p)

    def p_readlink(self, path: PathArg) -> Operation:
        p = remote_path(path)
        return self.engine.start(PathResult(_native.EVENT_READLINK, os.fsdecode(p)),
                                 lib.sftpe_readlink, p, what="readlink")

    def p_link_checks(self, target: PathArg, linkpath: PathArg) -> List[Operation]:
        """What symlink_error reads, in its order."""
        return [self.p_readlink(linkpath), self.p_stat(linkpath, True), self.p_readlink(target)]

    def p_simple(self, call: Callable[..., Optional[int]], kind: int, *paths: PathArg,
                 extra: Sequence[Any] = (), what: str = "") -> Operation:
        raw = [remote_path(p) for p in paths]
        names = [os.fsdecode(p) for p in raw]
        op = Simple(kind, names[0], names[1] if len(names) > 1 else None)
        return self.engine.start(op, call, *raw, *extra, what=what)

    def p_rename(self, old: PathArg, new: PathArg) -> Operation:
        if self.engine.has_extension(b"posix-rename@openssh.com"):
            return self.p_simple(lib.sftpe_posix_rename, _native.EVENT_POSIX_RENAME, old, new)
        return self.p_simple(lib.sftpe_rename, _native.EVENT_RENAME, old, new)

    def p_stat(self, path: PathArg, link: bool) -> Operation:
        p = remote_path(path)
        call = lib.sftpe_lstat if link else lib.sftpe_stat
        return self.engine.start(Stat(os.fsdecode(p)), call, p, what="lstat" if link else "stat")

    def p_statvfs(self, path: PathArg) -> Operation:
        p = remote_path(path)
        return self.engine.start(StatVfs(os.fsdecode(p)), lib.sftpe_statvfs, p,
                                 what="statvfs@openssh.com")

    def p_listdir(self, path: PathArg, attributes: bool) -> Operation:
        # Links as the directory gives them: a name needs no look-up, and a followed link is
        # looked up here, so that its target's file type survives (see p_follow).
        p = remote_path(path)
        return self.engine.start(Listing(os.fsdecode(p), attributes), lib.sftpe_list_directory,
                                 p, _native.LIST_LINKS_AS_LINKS)

    def p_lookups(self, path: PathArg, links: List[SFTPAttributes]
                  ) -> "List[tuple[SFTPAttributes, Operation]]":
        """A stat of each link in the directory path."""
        base = os.fsdecode(remote_path(path))
        return [(e, self.p_stat(posixpath.join(base, e.filename), False)) for e in links]


    def p_get(self, remote: PathArg, local: Any, progress: Optional[Progress]) -> Operation:
        p = remote_path(remote)
        options = _native.RECEIVE_FILE_SIZE if progress is not None else 0
        return self.engine.start(Download(os.fsdecode(p), local, progress),
                                 lib.sftpe_receive_file, p, 0, 0, options)

    def p_put(self, local: Any, remote: PathArg, progress: Optional[Progress]) -> Operation:
        p = remote_path(remote)
        owned = not hasattr(local, "readinto")
        f = open(local, "rb", buffering=0) if owned else local
        try:
            try:
                total: Optional[int] = os.fstat(f.fileno()).st_size
            except (AttributeError, OSError, ValueError):
                total = None
            return self.engine.start(Upload(os.fsdecode(p), f, owned, total, progress),
                                     lib.sftpe_send_file, p, 0, 0, 0, 0)
        except BaseException:
            if owned:
                f.close()
            raise


def symlink_error(target: PathArg, linkpath: PathArg, readlink: Operation, lstat: Operation,
                  swapped: Operation) -> Optional[SFTPError]:
    """None when the server made the link asked for, from readlink and lstat of linkpath and
    readlink of target; else the error that says what it made and where. A server that swaps
    the two paths, or answers OK and makes nothing, must not pass for one that did it."""
    want, link = (os.fsdecode(remote_path(p)) for p in (target, linkpath))
    for op in (readlink, lstat, swapped):
        if isinstance(op.error, SFTPConnectionError):
            raise op.error
    if readlink.error is None:
        if readlink.value == want:
            return None
        made = f"the link at {link} pointing to {readlink.value}"
    elif (lstat.error is None and lstat.value.is_link
          and getattr(readlink.error, "errno", None) == errno.ENOTSUP):
        return None  # a link is there, and the server cannot say where it points
    elif swapped.error is None and swapped.value == link:
        made = f"the link at {want} pointing to {link}"
    else:
        made = f"no link at {link}"
    return make_error(4, f"the server answered a link at {link} to {want} with success but "
                      f"made {made}", link)


def followed(entry: SFTPAttributes, op: Operation) -> None:
    """entry takes its link's target's attributes; a dangling link keeps its own. A failure
    of the session itself is raised."""
    if isinstance(op.error, SFTPConnectionError):
        raise op.error
    if op.error is None and op.value is not None:
        target: SFTPAttributes = op.value
        for field in ("st_size", "st_mode", "st_uid", "st_gid", "st_atime", "st_mtime", "owner",
                      "group"):
            setattr(entry, field, getattr(target, field))
