"""Operations: one object per request, fed the request's events by the engine, done once the
request's outcome is known; and the attributes they return."""

from __future__ import annotations

import ctypes
import errno
import os
import stat as statmod
import threading
from dataclasses import dataclass
from typing import Any, Callable, List, Optional, Sequence, Union

from . import _native
from ._native import view
from .errors import SFTPError, connection_lost, event_error, make_error

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Progress = Callable[[int, Optional[int]], Any]


def remote_path(path: PathArg) -> bytes:
    """A remote path as the bytes that go on the wire (str as UTF-8, undecodable bytes kept)."""
    b = os.fsencode(path)
    if b"\0" in b:
        raise ValueError("embedded null byte")
    return b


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
        # A link looked up comes with its target's record, whose type is not the entry's.
        ftype = 2 if e.is_directory else 3 if e.is_link else e.type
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
            _write_all(self.file, view(r.data, r.length))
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
    """What the ranges of one transfer split over several sessions share, across threads: the
    byte count, the progress callback (called under the lock), the ranges in their order, and
    the first failure by offset. A failure stops the ranges after it and lets those before it
    go on, so that the file is whole up to it."""

    def __init__(self, total: int, progress: Optional[Progress]) -> None:
        self.lock = threading.Lock()
        self.count = 0
        self.total = total
        self.progress = progress
        self.ranges: List[Range] = []
        self.failed_at: Optional[int] = None  # the start of the first failed range
        self.error: Optional[BaseException] = None

    def add(self, n: int) -> None:
        with self.lock:
            self.count += n
            if self.progress is not None:
                self.progress(self.count, self.total)

    def failed(self, start: int, error: BaseException) -> None:
        with self.lock:
            if self.failed_at is None or start < self.failed_at:
                self.failed_at, self.error = start, error

    def failure_before(self, start: int) -> Optional[BaseException]:
        with self.lock:
            return self.error if self.failed_at is not None and self.failed_at < start else None

    def outcome(self) -> "tuple[int, Optional[BaseException]]":
        """How far the file is whole from its start, and the failure of the first range that
        did not reach its end: the transfer's (None when every range did)."""
        whole = 0
        for r in self.ranges:
            whole = r.pos
            if r.error is not None or not r.done:
                return whole, r.error
        return whole, None


class Range(Operation):
    """One range of a transfer split over several sessions: the bytes of fd from start up to
    stop (None: on to the end of the local file, for an upload's last range), each at its
    offset. A range that ends before stop, or the last before the size, fails: the split was
    planned for that size, and the file must reach it. Once a range before it has failed, a
    range ends at its next block or data request, which closes the remote file."""

    source = "file"  # the side whose end the range may meet early

    def __init__(self, path: str, fd: int, start: int, stop: Optional[int],
                 shared: Parts) -> None:
        super().__init__(path)
        self.fd = fd
        self.start = start
        self.pos = start
        self.stop = stop
        self.shared = shared
        shared.ranges.append(self)

    def stopped(self) -> bool:
        """Ends the range with the failure before it, if there is one."""
        error = self.shared.failure_before(self.start)
        if error is not None:
            self.end(error)
        return error is not None

    def finish(self, ev: _native.Event) -> None:
        end = self.shared.total if self.stop is None else self.stop
        if ev.result == _native.RESULT_OK and ev.kind in self.expected and self.pos < end:
            self.end(make_error(4, f"the {self.source} ended at {self.pos} bytes, before its "
                                f"size of {self.shared.total}", self.path))
        else:
            super().finish(ev)

    def end(self, error: Optional[BaseException] = None) -> None:
        if error is not None and not self.done:
            self.shared.failed(self.start, error)
        super().end(error)


class RangeDownload(Range):
    """The remote bytes of the range, written at their offsets in fd; the engine asks for
    nothing past stop."""

    expected = (_native.EVENT_RECEIVE_FILE,)

    def on_event(self, ev: _native.Event) -> int:
        if ev.finished:
            self.finish(ev)
            return 1
        if self.stopped():
            return 0
        r = ev.u.receive
        block = view(r.data, r.length) if r.length else memoryview(b"")
        while block:
            k = os.pwrite(self.fd, block, self.pos)
            self.pos += k
            block = block[k:]
        self.shared.add(r.length)
        return 1


class RangeUpload(Range):
    """The local bytes of the range, read at their offsets into the engine's area. The remote
    file is opened at start without being emptied (the first range, at 0, empties it)."""

    expected = (_native.EVENT_SEND_FILE,)
    source = "local file"

    def __init__(self, path: str, fd: int, start: int, stop: Optional[int],
                 shared: Parts) -> None:
        super().__init__(path, fd, start, stop, shared)
        self.opened = False  # the server has answered the OPEN: the remote file is there

    def on_event(self, ev: _native.Event) -> int:
        if ev.finished:
            self.finish(ev)
        elif ev.kind == _native.EVENT_SEND_FILE:
            self.opened = True
            if self.stopped():
                return 0
            sd = ev.u.send
            room = sd.length if self.stop is None else min(sd.length, self.stop - self.pos)
            n = os.preadv(self.fd, [view(sd.buffer, room)], self.pos) if room > 0 else 0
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
            n = self.file.readinto(view(s.buffer, s.length)) if s.length else 0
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
