"""The calls that take more than one request, written once for both sessions.

A plan is a generator: it starts requests through a Requests and yields a list of those it
waits for; the session (SFTPClient in its select loop, AsyncSFTPClient on the event loop) runs
until one of them has ended and resumes it. What a plan returns is the call's result. A plan
that is closed early (a failure, a timeout, ^C, a cancelled task) cancels what it still has on
the wire.
"""

from __future__ import annotations

import errno
import os
import posixpath
import stat as statmod
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Generator, Iterable, List, Optional, TypeVar, Union

from ._engine import Engine
from ._operations import Operation, PathArg, Progress, SFTPAttributes, remote_path
from ._requests import Requests, symlink_error
from .errors import SFTPError, make_error

T = TypeVar("T")
Plan = Generator[List[Operation], None, T]

# Files of a tree in flight at once, each with its own transfer window.
FILES_IN_FLIGHT = 32
# Requests of one kind (listings, removes, setstats) in flight at once.
IN_FLIGHT = 64


class Flight:
    """The requests a plan has started; those still running when it leaves are cancelled."""

    def __init__(self, engine: Engine) -> None:
        self.engine = engine
        self.ops: List[Operation] = []

    def __enter__(self) -> "Flight":
        return self

    def __exit__(self, *exc: Any) -> None:
        for op in self.ops:
            if not op.done:
                self.engine.cancel(op)

    def add(self, op: Operation) -> Operation:
        self.ops.append(op)
        return op


def settle(ops: List[Operation]) -> Plan[None]:
    """Waits until each of ops has ended, each keeping its own outcome."""
    pending = [op for op in ops if not op.done]
    while pending:
        yield pending
        pending = [op for op in pending if not op.done]


def result(req: Requests, op: Operation) -> Plan[Any]:
    with Flight(req.engine) as f:
        f.add(op)
        yield from settle([op])
    return op.result()


def window(req: Requests, starts: Iterable[Callable[[], Operation]], limit: int,
           then: Optional[Callable[[Operation], Optional[Operation]]] = None) -> Plan[None]:
    """Runs the requests that starts make, up to limit at once. then(op) is called as each
    ends well and may return a further request, which joins those in flight. The first
    failure stops the starting of more; it is raised once those in flight have ended."""
    with Flight(req.engine) as f:
        todo = iter(starts)
        live: List[Operation] = []
        error: Optional[BaseException] = None
        while True:
            while error is None and len(live) < limit:
                start = next(todo, None)
                if start is None:
                    break
                live.append(f.add(start()))
            if not live:
                break
            yield live
            for op in [op for op in live if op.done]:
                live.remove(op)
                if op.error is not None:
                    error = error or op.error
                elif then is not None and error is None:
                    more = then(op)
                    if more is not None:
                        live.append(f.add(more))
        f.ops = []
    if error is not None:
        raise error


def text(path: PathArg) -> str:
    return os.fsdecode(remote_path(path))


def child(parent: str, name: str) -> str:
    """parent/name for a name a listing gave; a name that is not one (a slash, or a local
    separator) fails the call: a server does not choose the path, remote or local, that a
    tree call reaches."""
    if name in ("", ".", "..") or "/" in name or (os.sep in name) or \
            (os.altsep is not None and os.altsep in name):
        raise make_error(4, f"the server listed a name that is not one: {name!r}", parent,
                         err=errno.EINVAL)
    return posixpath.join(parent, name)


# ---- Names.

def _missing(e: BaseException) -> bool:
    return isinstance(e, (FileNotFoundError, NotADirectoryError))


def lookup(req: Requests, path: PathArg, link: bool = False) -> Plan[Optional[SFTPAttributes]]:
    """path's attributes, or None where there is no such file; other failures are raised."""
    try:
        return (yield from result(req, req.stat(path, link)))
    except OSError as e:
        if _missing(e):
            return None
        raise


def is_kind(req: Requests, path: PathArg, test: Optional[Callable[[int], bool]],
            link: bool = False) -> Plan[bool]:
    a = yield from lookup(req, path, link)
    if a is None:
        return False
    if test is None:
        return True
    if link and a.is_link:
        return test(statmod.S_IFLNK)
    return a.st_mode is not None and test(a.st_mode)


def mkdir(req: Requests, path: PathArg, mode: Optional[int] = None) -> Plan[None]:
    """MKDIR; where it fails with no more than "Failure" (version 3 has no code for a name
    that is taken), a STAT tells whether the name exists. mode: set once made."""
    try:
        yield from result(req, req.mkdir(path))
    except SFTPError as e:
        if e.status != 4:
            raise
        if (yield from lookup(req, path, True)) is None:
            raise
        exists = make_error(11, f"already exists (the server said: {e.strerror})", e.filename,
                            err=errno.EEXIST)
        exists.server_message = e.server_message
        raise exists from e
    if mode is not None:
        yield from result(req, req.chmod(path, mode))


def rmdir(req: Requests, path: PathArg) -> Plan[None]:
    """RMDIR; where it fails with no more than "Failure", a listing tells whether the
    directory still holds something."""
    try:
        yield from result(req, req.rmdir(path))
    except SFTPError as e:
        if e.status != 4:
            raise
        try:
            names = yield from result(req, req.listdir(path, False))
        except OSError:
            raise e from None
        if not names:
            raise
        full = make_error(18, f"the directory is not empty (the server said: {e.strerror})",
                          e.filename, err=errno.ENOTEMPTY)
        full.server_message = e.server_message
        raise full from e


def makedirs(req: Requests, path: PathArg, mode: Optional[int] = None,
             exist_ok: bool = False) -> Plan[None]:
    """As os.makedirs: each missing parent, then path."""
    p = text(path)
    head, tail = posixpath.split(p)
    if not tail:
        head, tail = posixpath.split(head)
    if head and tail and head != p and not (yield from lookup(req, head)):
        try:
            yield from makedirs(req, head, mode, True)
        except FileExistsError:
            pass  # made in the meantime
    try:
        yield from mkdir(req, p, mode)
    except OSError:
        if not exist_ok or not (yield from is_kind(req, p, statmod.S_ISDIR)):
            raise


def chdir(req: Requests, path: Optional[PathArg]) -> Plan[None]:
    """As paramiko: the canonical form of a directory, which relative paths are then taken
    from; None goes back to the server's own."""
    if path is None:
        req.cwd = None
        return
    a = yield from result(req, req.stat(path))
    if not a.is_dir():
        raise make_error(19, "not a directory", text(path), err=errno.ENOTDIR)
    req.cwd = yield from result(req, req.realpath(path))


def utime(req: Requests, path: PathArg, times: "Optional[tuple[float, float]]") -> Plan[None]:
    """As os.utime: times is (atime, mtime), None for now."""
    if times is None:
        now = int(time.time())
        times = (now, now)
    yield from result(req, req.setstat(path, times=(int(times[0]), int(times[1]))))


def chown(req: Requests, path: PathArg, uid: Union[int, str], gid: Union[int, str]
          ) -> Plan[None]:
    """Numeric ids (version 3) or names (version 4); -1 or None leaves one as it is."""
    if isinstance(uid, str) or isinstance(gid, str):
        yield from result(req, req.setstat(path, owner=None if uid in (None, -1) else str(uid),
                                           group=None if gid in (None, -1) else str(gid)))
    else:
        yield from result(req, req.setstat(path, uid=None if uid in (None, -1) else uid,
                                           gid=None if gid in (None, -1) else gid))


def symlink(req: Requests, target: PathArg, linkpath: PathArg) -> Plan[None]:
    """SYMLINK, then the link read back (see symlink_error)."""
    yield from result(req, req.symlink(target, linkpath))
    checks = req.link_checks(target, linkpath)
    with Flight(req.engine) as f:
        for op in checks:
            f.add(op)
        yield from settle(checks)
    error = symlink_error(target, req.path(linkpath), *checks)
    if error is not None:
        raise error


def putfo(req: Requests, fl: Any, remotepath: PathArg, file_size: int,
          progress: Optional[Progress], confirm: bool) -> Plan[SFTPAttributes]:
    """As paramiko's putfo: the upload, then (confirm) a STAT whose size must be what was
    sent."""
    sent = yield from result(req, req.put(fl, remotepath, progress))
    if not confirm:
        return SFTPAttributes(st_size=sent)
    a = yield from result(req, req.stat(remotepath))
    if a.st_size is not None and a.st_size != sent:
        raise make_error(4, f"size mismatch in put: {a.st_size} != {sent}", text(remotepath))
    return a


def copy(req: Requests, source: PathArg, dest: PathArg) -> Plan[None]:
    """copy-data, refused onto its own source (the same canonical path, by REALPATH of both,
    or of dest's directory where the server resolves no missing name), which it would empty."""
    with Flight(req.engine) as f:
        src, dst = f.add(req.realpath(source)), f.add(req.realpath(dest))
        yield from settle([src, dst])
    where = dst.value
    if dst.error is not None:
        head, tail = posixpath.split(text(dest))
        try:
            where = posixpath.join((yield from result(req, req.realpath(head or "."))), tail)
        except OSError:
            where = None
    if src.error is None and where == src.value:
        raise make_error(4, "a copy onto its own source would empty it", text(dest),
                         err=errno.EINVAL)
    yield from result(req, req.copy(source, dest))


# ---- Trees.

# Levels below the top that a tree call goes down, as OpenSSH's sftp: a server that lists a
# directory in every directory would otherwise be listed for ever.
MAX_DEPTH = 64


def _too_deep(path: str) -> OSError:
    return make_error(4, f"more than {MAX_DEPTH} levels below the top", path, err=errno.ELOOP)


def rmtree(req: Requests, path: PathArg, depth: int = 0) -> Plan[None]:
    """Removes path and all below it; a link is removed, never followed. The first failure
    ends the call."""
    top = text(path)
    if depth > MAX_DEPTH:
        raise _too_deep(top)
    entries = yield from result(req, req.listdir(top, True))
    names = [(child(top, e.filename), e) for e in entries]
    dirs = [p for p, e in names if e.is_dir() and not e.is_link]
    files = [p for p, e in names if not (e.is_dir() and not e.is_link)]
    yield from window(req, [lambda p=p: req.remove(p) for p in files], IN_FLIGHT)
    for d in dirs:
        yield from rmtree(req, d, depth + 1)
    yield from rmdir(req, top)


@dataclass
class TreeProgress:
    """Bytes of a whole tree: progress(done, total) after each block of any file."""

    total: int
    progress: Optional[Progress]
    done: int = 0

    def file(self) -> Optional[Progress]:
        if self.progress is None:
            return None
        last = [0]

        def step(count: int, _: Optional[int]) -> None:
            self.add(count - last[0])
            last[0] = count
        return step

    def add(self, n: int) -> None:
        self.done += n
        if self.progress is not None and n:
            self.progress(self.done, self.total)


@dataclass
class Tree:
    """What a tree transfer moves: directories (top first) and files, each as (source,
    destination, attributes); large files are left for the caller, which may split them."""

    dirs: "List[tuple[str, str, Any]]" = field(default_factory=list)
    files: "List[tuple[str, str, Any]]" = field(default_factory=list)
    large: "List[tuple[str, str, Any]]" = field(default_factory=list)
    moved: int = 0
    counter: Optional[TreeProgress] = None


def _remote_tree(req: Requests, top: str, local: str) -> Plan[Tree]:
    """The directories and regular files below top (links and other files left out, as
    OpenSSH's sftp does), listed up to IN_FLIGHT directories at once."""
    tree = Tree()
    top_attrs = yield from result(req, req.stat(top))
    if not top_attrs.is_dir():
        raise make_error(19, "not a directory", top, err=errno.ENOTDIR)
    tree.dirs.append((top, local, top_attrs))
    level = [(top, local, 0)]
    while level:
        listings = [(r, l, d, req.listdir(r, True)) for r, l, d in level[:IN_FLIGHT]]
        rest = level[IN_FLIGHT:]
        with Flight(req.engine) as f:
            for _, _, _, op in listings:
                f.add(op)
            yield from settle([op for _, _, _, op in listings])
        level = rest
        for r, l, d, op in listings:
            for e in op.result():
                rp = child(r, e.filename)
                lp = os.path.join(l, e.filename)
                if e.is_link:
                    continue
                if e.is_dir():
                    if d >= MAX_DEPTH:
                        raise _too_deep(rp)
                    tree.dirs.append((rp, lp, e))
                    level.append((rp, lp, d + 1))
                elif e.is_file():
                    tree.files.append((rp, lp, e))
    return tree


def _local_attrs(st: os.stat_result) -> SFTPAttributes:
    return SFTPAttributes(st_size=st.st_size, st_mode=st.st_mode, st_atime=int(st.st_atime),
                          st_mtime=int(st.st_mtime))


def _local_tree(top: str, remote: str) -> Tree:
    """The directories and regular files below top (a link to a file is read through, a
    link to a directory not entered, as os.walk does)."""
    tree = Tree()
    st = os.stat(top)
    if not statmod.S_ISDIR(st.st_mode):
        raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), top)
    tree.dirs.append((top, remote, _local_attrs(st)))
    todo = [(top, remote)]
    while todo:
        l, r = todo.pop()
        with os.scandir(l) as it:
            entries = sorted(it, key=lambda e: e.name)
        for e in entries:
            lp, rp = e.path, posixpath.join(r, os.fsdecode(e.name))
            if e.is_dir(follow_symlinks=False):
                tree.dirs.append((lp, rp, _local_attrs(e.stat(follow_symlinks=False))))
                todo.append((lp, rp))
            elif e.is_file():
                tree.files.append((lp, rp, _local_attrs(e.stat())))
    return tree


def get_tree(req: Requests, remotedir: PathArg, localdir: PathArg, preserve: bool,
             progress: Optional[Progress], split_at: Optional[int]) -> Plan[Tree]:
    """The remote tree into localdir (made, as are the directories below it; files created
    or emptied), FILES_IN_FLIGHT files at once; preserve: each file's and directory's times
    and permission bits. The tree's files of split_at bytes or more are left in its large,
    with their progress counted in the total, for the caller."""
    tree = yield from _remote_tree(req, text(remotedir), os.fsdecode(localdir))
    for _, l, _ in tree.dirs:
        os.makedirs(l, exist_ok=True)
    if split_at is not None:
        tree.large = [f for f in tree.files if (f[2].st_size or 0) >= split_at]
        tree.files = [f for f in tree.files if (f[2].st_size or 0) < split_at]
    counter = TreeProgress(sum(a.st_size or 0 for _, _, a in tree.files + tree.large), progress)
    tree.counter = counter

    def start(r: str, l: str, a: SFTPAttributes) -> Operation:
        op = req.get(r, l, counter.file(), size=False)
        op.entry = (l, a)  # type: ignore[attr-defined]
        return op

    def done(op: Operation) -> None:
        l, a = op.entry  # type: ignore[attr-defined]
        tree.moved += op.value
        if preserve:
            keep_local(l, a)

    yield from window(req, [lambda f=f: start(*f) for f in tree.files], FILES_IN_FLIGHT, done)
    return tree


def keep_local(path: str, a: SFTPAttributes) -> None:
    """A remote file's times and permission bits on its local copy."""
    if a.st_mode is not None:
        os.chmod(path, statmod.S_IMODE(a.st_mode))
    if a.st_mtime is not None:
        os.utime(path, (a.st_atime if a.st_atime is not None else a.st_mtime, a.st_mtime))


def put_tree(req: Requests, localdir: PathArg, remotedir: PathArg, preserve: bool,
             progress: Optional[Progress], fsync: bool, split_at: Optional[int]) -> Plan[Tree]:
    """The local tree into remotedir (made where missing, as are the directories below it),
    FILES_IN_FLIGHT files at once; preserve: times and permission bits, set on each file once
    written and on the directories at the end."""
    tree = _local_tree(os.fsdecode(localdir), text(remotedir))
    yield from _make_dirs(req, [r for _, r, _ in tree.dirs])
    if split_at is not None:
        tree.large = [f for f in tree.files if (f[2].st_size or 0) >= split_at]
        tree.files = [f for f in tree.files if (f[2].st_size or 0) < split_at]
    counter = TreeProgress(sum(a.st_size or 0 for _, _, a in tree.files + tree.large), progress)
    tree.counter = counter

    def start(l: str, r: str, a: SFTPAttributes) -> Operation:
        op = req.put(l, r, counter.file(), fsync)
        op.entry = (r, a)  # type: ignore[attr-defined]
        return op

    def done(op: Operation) -> Optional[Operation]:
        entry = getattr(op, "entry", None)
        if entry is None:
            return None  # a file's setstat
        tree.moved += op.value
        return keep_remote(req, entry[0], entry[1]) if preserve else None

    yield from window(req, [lambda f=f: start(*f) for f in tree.files], FILES_IN_FLIGHT, done)
    return tree


def _make_dirs(req: Requests, dirs: List[str]) -> Plan[None]:
    """The first of dirs as makedirs(exist_ok=True) does, then the others a depth at a time,
    each depth's MKDIRs in flight together: one that fails is fine where a STAT then finds a
    directory."""
    yield from makedirs(req, dirs[0], exist_ok=True)
    depths: "dict[int, List[str]]" = {}
    for d in dirs[1:]:
        depths.setdefault(d.count("/"), []).append(d)
    for depth in sorted(depths):
        with Flight(req.engine) as f:
            made = [(d, f.add(req.mkdir(d))) for d in depths[depth]]
            yield from settle([op for _, op in made])
            failed = [(op, f.add(req.stat(d))) for d, op in made if op.error is not None]
            yield from settle([look for _, look in failed])
        for op, look in failed:
            if look.error is not None or not look.value.is_dir():
                raise op.error  # type: ignore[misc]


def keep_remote(req: Requests, path: str, a: SFTPAttributes) -> Operation:
    mode = statmod.S_IMODE(a.st_mode) if a.st_mode is not None else None
    return req.setstat(path, mode=mode, times=(a.st_atime or 0, a.st_mtime or 0))


def finish_tree(req: Requests, tree: Tree, get: bool, preserve: bool) -> Plan[int]:
    """The directories' times and modes, deepest first (their files changed them), once
    every file is in; the bytes moved."""
    if preserve:
        dirs = list(reversed(tree.dirs))
        if get:
            for _, l, a in dirs:
                keep_local(l, a)
        else:
            yield from window(req, [lambda d=d: keep_remote(req, d[1], d[2]) for d in dirs],
                              IN_FLIGHT)
    return tree.moved


def split_entries(parent: str, entries: List[SFTPAttributes], followlinks: bool
                  ) -> "tuple[List[str], List[str], set[str]]":
    """walk's dirnames and filenames of a listing whose links were followed, and the
    directories to enter (a link to one only with followlinks)."""
    dirs: List[str] = []
    files: List[str] = []
    enter = set()
    for e in entries:
        child(parent, e.filename)
        if e.is_dir():
            dirs.append(e.filename)
            if followlinks or not e.is_link:
                enter.add(e.filename)
        else:
            files.append(e.filename)
    return dirs, files, enter
