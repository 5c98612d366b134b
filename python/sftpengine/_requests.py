"""The requests of the public calls, one object held by each session (blocking and asyncio):
each method starts an Operation on the session's engine, which the session then waits for; and
what the calls that make several requests read from them."""

from __future__ import annotations

import ctypes
import errno
import os
import posixpath
from typing import Any, Callable, List, Optional, Sequence

from . import _native
from ._engine import Engine
from ._native import lib
from ._operations import (Download, Listing, Operation, Parts, PathArg, PathResult, Progress,
                          RangeDownload, RangeUpload, SFTPAttributes, Simple, Stat, StatVfs,
                          Upload, remote_path)
from .errors import SFTPConnectionError, SFTPError, make_error


class Requests:
    """The requests of the public calls on one engine: each method starts one (or, for a
    listing's links and a link's checks, several) and returns its started Operation."""

    def __init__(self, engine: Engine) -> None:
        self.engine = engine
        # chdir's directory, which a relative path is taken from (None: the server's own, its
        # home directory as a rule), as paramiko does it on the client.
        self.cwd: Optional[str] = None

    def path(self, path: PathArg) -> bytes:
        """path as it goes on the wire: a relative one joined to the cwd."""
        p = remote_path(path)
        if self.cwd is not None and not p.startswith(b"/"):
            p = os.fsencode(self.cwd).rstrip(b"/") + b"/" + p
        return p

    def realpath(self, path: PathArg) -> Operation:
        p = self.path(path)
        return self.engine.start(PathResult(_native.EVENT_REALPATH, os.fsdecode(p)),
                                 lib.sftpe_realpath, p)

    def readlink(self, path: PathArg) -> Operation:
        p = self.path(path)
        return self.engine.start(PathResult(_native.EVENT_READLINK, os.fsdecode(p)),
                                 lib.sftpe_readlink, p, what="readlink")

    def _simple(self, call: Callable[..., Optional[int]], kind: int, *paths: PathArg,
                extra: Sequence[Any] = (), what: str = "") -> Operation:
        raw = [self.path(p) for p in paths]
        names = [os.fsdecode(p) for p in raw]
        op = Simple(kind, names[0], names[1] if len(names) > 1 else None)
        return self.engine.start(op, call, *raw, *extra, what=what)

    def mkdir(self, path: PathArg) -> Operation:
        return self._simple(lib.sftpe_mkdir, _native.EVENT_MKDIR, path)

    def rmdir(self, path: PathArg) -> Operation:
        return self._simple(lib.sftpe_rmdir, _native.EVENT_RMDIR, path)

    def remove(self, path: PathArg) -> Operation:
        return self._simple(lib.sftpe_remove, _native.EVENT_REMOVE, path)

    def chmod(self, path: PathArg, mode: int) -> Operation:
        return self._simple(lib.sftpe_chmod, _native.EVENT_CHMOD, path, extra=(mode,))

    def rename(self, old: PathArg, new: PathArg) -> Operation:
        if self.engine.has_extension(b"posix-rename@openssh.com"):
            return self._simple(lib.sftpe_posix_rename, _native.EVENT_POSIX_RENAME, old, new)
        return self._simple(lib.sftpe_rename, _native.EVENT_RENAME, old, new)

    def symlink(self, target: PathArg, linkpath: PathArg) -> Operation:
        """sftpe_symlink takes the link path first; a failure names it. The target goes as
        typed: a relative one is taken from the link's directory, not from the cwd."""
        link, want = self.path(linkpath), remote_path(target)
        op = Simple(_native.EVENT_SYMLINK, os.fsdecode(link), os.fsdecode(want))
        return self.engine.start(op, lib.sftpe_symlink, link, want, what="symlink")

    def hardlink(self, target: PathArg, linkpath: PathArg) -> Operation:
        return self._simple(lib.sftpe_hardlink, _native.EVENT_HARDLINK, linkpath, target,
                            what="hardlink@openssh.com")

    def copy(self, source: PathArg, dest: PathArg) -> Operation:
        """copy-data of the whole of source to dest, created or emptied."""
        src, dst = self.path(source), self.path(dest)
        op = Simple(_native.EVENT_COPY_DATA, os.fsdecode(src), os.fsdecode(dst))
        return self.engine.start(op, lib.sftpe_copy_data, src, 0, 0, dst, 0, what="copy-data")

    def setstat(self, path: PathArg, *, size: Optional[int] = None, mode: Optional[int] = None,
                times: "Optional[tuple[int, int]]" = None, uid: Optional[int] = None,
                gid: Optional[int] = None, owner: Optional[str] = None,
                group: Optional[str] = None) -> Operation:
        """The fields given, in one SETSTAT. ENOTSUP where the version cannot carry them
        (numeric ids in version 4, names in version 3)."""
        c = _native.StatChange()
        if size is not None:
            c.fields |= _native.FIELD_SIZE
            c.size = size
        if mode is not None:
            c.fields |= _native.FIELD_PERMISSIONS
            c.permissions = mode & 0o7777
        if times is not None:
            c.fields |= _native.FIELD_ATIME | _native.FIELD_MTIME
            c.atime, c.mtime = (int(t) for t in times)
        if uid is not None or gid is not None:
            c.fields |= _native.FIELD_UIDGID
            c.uid = -1 & 0xFFFFFFFF if uid is None else uid
            c.gid = -1 & 0xFFFFFFFF if gid is None else gid
        if owner is not None or group is not None:
            c.fields |= _native.FIELD_OWNER
            c.owner = os.fsencode(owner) if owner is not None else None
            c.group = os.fsencode(group) if group is not None else None
        p = self.path(path)
        what = f"that change of attributes in version {lib.sftpe_version(self.engine.ptr)}"
        return self.engine.start(Simple(_native.EVENT_SETSTAT, os.fsdecode(p)),
                                 lib.sftpe_setstat, p, ctypes.byref(c), 0, what=what)

    def link_checks(self, target: PathArg, linkpath: PathArg) -> List[Operation]:
        """What symlink_error reads, in its order."""
        return [self.readlink(linkpath), self.stat(linkpath, True), self.readlink(target)]

    def stat(self, path: PathArg, link: bool = False) -> Operation:
        p = self.path(path)
        call = lib.sftpe_lstat if link else lib.sftpe_stat
        return self.engine.start(Stat(os.fsdecode(p)), call, p, what="lstat" if link else "stat")

    def statvfs(self, path: PathArg) -> Operation:
        p = self.path(path)
        return self.engine.start(StatVfs(os.fsdecode(p)), lib.sftpe_statvfs, p,
                                 what="statvfs@openssh.com")

    def listdir(self, path: PathArg, attributes: bool) -> Operation:
        # Links as the directory gives them: a name needs no look-up, and a followed link is
        # looked up here, so that its target's file type survives (see lookups).
        p = self.path(path)
        return self.engine.start(Listing(os.fsdecode(p), attributes), lib.sftpe_list_directory,
                                 p, _native.LIST_LINKS_AS_LINKS)

    def lookups(self, path: PathArg, links: List[SFTPAttributes]
                ) -> "List[tuple[SFTPAttributes, Operation]]":
        """A stat of each link in the directory path."""
        base = os.fsdecode(self.path(path))
        return [(e, self.stat(posixpath.join(base, e.filename))) for e in links]

    def get(self, remote: PathArg, local: Any, progress: Optional[Progress],
            size: bool = True) -> Operation:
        """size: the progress callback is told the file's size (an FSTAT beside the READs)."""
        p = self.path(remote)
        options = _native.RECEIVE_FILE_SIZE if progress is not None and size else 0
        return self.engine.start(Download(os.fsdecode(p), local, progress),
                                 lib.sftpe_receive_file, p, 0, 0, options)

    def put(self, local: Any, remote: PathArg, progress: Optional[Progress],
            fsync: bool = False) -> Operation:
        """fsync: fsync@openssh.com before the CLOSE (ENOTSUP where the server lacks it)."""
        p = self.path(remote)
        owned = not hasattr(local, "readinto")
        f = open(local, "rb", buffering=0) if owned else local
        try:
            try:
                total: Optional[int] = os.fstat(f.fileno()).st_size
            except (AttributeError, OSError, ValueError):
                total = None
            return self.engine.start(Upload(os.fsdecode(p), f, owned, total, progress),
                                     lib.sftpe_send_file, p, 0, 0, 0,
                                     _native.SEND_FSYNC if fsync else 0,
                                     what="fsync@openssh.com" if fsync else "")
        except BaseException:
            if owned:
                f.close()
            raise

    def get_range(self, remote: PathArg, fd: int, start: int, stop: int,
                  shared: Parts) -> RangeDownload:
        """A range of a split get: the bytes from start up to stop, and no READ past stop."""
        p = self.path(remote)
        return self.engine.start(RangeDownload(os.fsdecode(p), fd, start, stop, shared),
                                 lib.sftpe_receive_file_range, p, start, stop - start, 0)

    def put_range(self, remote: PathArg, fd: int, start: int, stop: Optional[int],
                  shared: Parts) -> RangeUpload:
        """A range of a split put, written from start (the remote file is emptied only at 0)."""
        p = self.path(remote)
        return self.engine.start(RangeUpload(os.fsdecode(p), fd, start, stop, shared),
                                 lib.sftpe_send_file, p, start, 0, 0, 0)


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
