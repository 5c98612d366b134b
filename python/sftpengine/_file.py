"""Remote files as Python file objects, on the engine's file handles.

One Handle per open remote file does the protocol side: its calls are generators that yield each
Operation they wait for, so that the blocking session (Blocking.run) and the asyncio one
(AsyncFile) drive the same code. RawFile puts a Handle behind io.RawIOBase, and open_file wraps
it as Python's open does (BufferedReader, BufferedWriter or BufferedRandom, then TextIOWrapper
for text modes); AsyncFile offers the same calls as coroutines.
"""

from __future__ import annotations

import collections
import contextlib
import ctypes
import errno
import io
import os
import threading
from typing import (Any, Callable, Deque, Generator, Iterator, List, Optional, Sequence, Set,
                    Tuple)

from . import _native
from ._engine import BLOCK_SIZE, REQUESTS, Engine
from ._native import lib, view
from ._operations import Operation, PathArg, SFTPAttributes, Simple, Stat, remote_path
from .errors import make_error

# A buffered file's default buffer: one READ of the size every server takes. Reads larger than
# the buffer go to the raw file whole, which splits them into blocks that are out at once.
BUFFER_SIZE = 32768
# A read or write of more than this many bytes is cut into pieces for the engine.
LARGEST = REQUESTS * BLOCK_SIZE
# Small reads out at once: the window in 4 KiB pages, so that what the requests cost here and in
# the engine stays bounded however small the ranges.
MOST_READS = LARGEST // 4096

# The largest position, as a local file's (a signed 64-bit offset).
MAX_OFFSET = (1 << 63) - 1

Wait = Generator[Operation, None, Any]


def parse_mode(mode: str) -> Tuple[int, bool, bool, bool, bool]:
    """Python's open modes: (engine flags, readable, writable, append, binary)."""
    chars = set(mode)
    kinds = chars & set("rwax")
    if (len(mode) != len(chars) or not chars <= set("rwaxbt+") or len(kinds) != 1
            or {"b", "t"} <= chars):
        raise ValueError(f"invalid mode: {mode!r}")
    kind = kinds.pop()
    plus = "+" in chars
    readable, writable = kind == "r" or plus, kind != "r" or plus
    flags = ((_native.OPEN_READ if readable else 0) | (_native.OPEN_WRITE if writable else 0)
             | {"r": 0,
                "w": _native.OPEN_CREATE | _native.OPEN_TRUNCATE,
                # The server's append flag only where nothing is read: a server may read an
                # append handle from its own position, whatever the offset (gesftpserver does).
                "a": _native.OPEN_CREATE | (0 if plus else _native.OPEN_APPEND),
                "x": _native.OPEN_CREATE | _native.OPEN_EXCLUSIVE}[kind])
    return flags, readable, writable, kind == "a", "b" in chars


class _Open(Operation):
    expected = (_native.EVENT_OPEN_FILE,)

    def outcome(self, ev: _native.Event) -> int:
        f = _native.union_as(ev, _native.FileInfo).file
        if not f:
            raise make_error(4, "the engine gave no file", self.path)
        return f


class _Read(Operation):
    """A READ whose bytes go straight into dest; its value is the count, 0 at the end of the
    file (the engine's success with no data)."""

    expected = (_native.EVENT_READ_AT,)

    def __init__(self, path: Optional[str], dest: memoryview) -> None:
        super().__init__(path)
        self.dest = dest

    def outcome(self, ev: _native.Event) -> int:
        r = _native.union_as(ev, _native.ReadInfo)
        if r.length > len(self.dest):  # never past the caller's buffer
            raise make_error(5, f"the server sent {r.length} bytes for a read of "
                             f"{len(self.dest)}", self.path)
        if r.length:
            self.dest[:r.length] = view(r.data, r.length)
        return r.length

    def release(self) -> None:
        self.dest = memoryview(b"")


class _FStat(Stat):
    expected = (_native.EVENT_FSTAT,)


def _address(data: memoryview) -> Tuple[int, Any]:
    """The address of data's bytes, and what must stay alive while it is used."""
    if not data.readonly:
        keep: Any = (ctypes.c_char * len(data)).from_buffer(data)
        return ctypes.addressof(keep), keep
    obj = data.obj
    if isinstance(obj, bytes) and len(obj) == len(data) and data.contiguous:
        keep = obj
    else:
        keep = data.tobytes()
    return ctypes.cast(keep, ctypes.c_void_p).value or 0, keep


def _bytes(b: Any) -> memoryview:
    m = memoryview(b)
    return m if m.format == "B" and m.ndim == 1 else m.cast("B")


class Handle:
    """An open remote file: the position, the read-ahead, and the requests on the handle."""

    def __init__(self, engine: Engine, path: str, mode: str, readable: bool, writable: bool,
                 append: bool) -> None:
        self.engine = engine
        self.path = path
        self.mode = mode
        self.readable, self.writable, self.append = readable, writable, append
        self.file: Optional[int] = None
        self.pos = 0
        self.end_seen = 0  # append: where this file's next write goes
        self.block = BLOCK_SIZE
        # The read-ahead: the offset it serves next (None: off), and the end of the last read,
        # which a read from there continues.
        self.ahead: Optional[int] = None
        self.last_end: Optional[int] = None
        # A read-only file starts the read-ahead when a read continues the one before it.
        self.auto_ahead = readable and not writable

    # ---- Requests.

    def _start(self, op: Operation, call: Callable[..., Optional[int]], *args: Any,
               what: str = "") -> Operation:
        if self.file is None:
            raise ValueError("I/O operation on closed file.")
        op = self.engine.start(op, call, self.file, *args, what=what)
        # An answer the engine has already (a block read ahead, a write behind) comes on a pump.
        lib.sftpe_pump(self.engine.ptr)
        return op

    def open(self, flags: int) -> Wait:
        p = remote_path(self.path)
        op = self.engine.start(_Open(self.path), lib.sftpe_open_file, p, flags, None,
                               what="open")
        yield op
        self.file = op.result()
        if self.append:
            try:
                size = yield from self.size()
            except BaseException:
                with contextlib.suppress(Exception):
                    yield from self.close()
                raise
            self.pos = self.end_seen = size

    def stat(self) -> Wait:
        op = self._start(_FStat(self.path), lib.sftpe_fstat, what="fstat")
        yield op
        return op.result()

    def size(self) -> Wait:
        """The file's size, which appending and a seek from the end need."""
        size = (yield from self.stat()).st_size
        if size is None:
            raise make_error(8, "the server does not tell the file's size", self.path)
        return size

    def _read(self, offset: int, dest: memoryview) -> _Read:
        op = self._start(_Read(self.path, dest), lib.sftpe_read_at, offset, len(dest))
        return op  # type: ignore[return-value]

    def fill(self, pieces: Sequence[Tuple[int, memoryview]], most: Optional[int] = None) -> Wait:
        """Reads each piece (offset, destination) whole, in blocks that are out at once as many
        as the window holds (LARGEST bytes, at most `most` READs); a short answer is
        followed by a READ for the rest. The counts it returns are what each piece holds from
        its start: less than its length where the file ended."""
        todo: Deque[Tuple[int, int, int]] = collections.deque(
            (i, s, min(self.block, len(dest) - s))
            for i, (_, dest) in enumerate(pieces) for s in range(0, len(dest), self.block))
        ends = [len(dest) for _, dest in pieces]
        out: Deque[Tuple[int, int, int, Operation]] = collections.deque()
        most = most or MOST_READS
        asked = 0  # the bytes of the READs out
        try:
            while todo or out:
                while todo and len(out) < most and (not out or asked + todo[0][2] <= LARGEST):
                    i, s, n = todo.popleft()
                    if s < ends[i]:  # nothing is asked for past an end already seen
                        offset, dest = pieces[i]
                        out.append((i, s, n, self._read(offset + s, dest[s:s + n])))
                        asked += n
                if not out:
                    break
                i, s, n, op = out.popleft()
                asked -= n
                yield op
                k = op.result()
                if k == 0:
                    ends[i] = min(ends[i], s)
                elif k < n:
                    todo.appendleft((i, s + k, n - k))
        except BaseException:
            for *_, op in out:
                self.engine.cancel(op)
            raise
        return ends

    def _follow(self, dest: memoryview) -> Wait:
        """Reads at the read-ahead's offset, one READ's worth at a time, as its data comes."""
        got = 0
        while got < len(dest):
            op = self._read(self.pos + got, dest[got:got + self.block])
            yield op
            k = op.result()
            if k == 0:
                break
            got += k
        return got

    def readinto(self, dest: memoryview) -> Wait:
        total = 0
        while total < len(dest):
            if self.ahead != self.pos:
                self.ahead = None  # the engine drops it at a read elsewhere
                if self.auto_ahead and self.last_end == self.pos:
                    self.start_ahead()
            rest = dest[total:]
            if self.ahead == self.pos:
                want = len(rest)
                k = yield from self._follow(rest)
            else:
                want = min(len(rest), LARGEST)
                k = (yield from self.fill([(self.pos, rest[:want])]))[0]
            self.pos += k
            total += k
            if self.ahead is not None:
                self.ahead = self.pos
            self.last_end = self.pos
            if k < want:
                break
        return total

    def readall(self) -> Wait:
        """The rest of the file, in reads that grow from a block to LARGEST."""
        parts = []
        size = self.block
        while True:
            chunk = bytearray(size)
            n = yield from self.readinto(memoryview(chunk))
            del chunk[n:]
            parts.append(chunk)
            if n < size:
                return b"".join(parts)
            size = min(2 * size, LARGEST)

    def start_ahead(self) -> None:
        """The engine's read-ahead from the position, with the transfer window."""
        self._call(lib.sftpe_read_ahead, self.pos, 0)
        self.ahead = self.pos

    def stop_ahead(self) -> None:
        """Ends the read-ahead, whose blocks a write may make stale."""
        if self.readable:
            self._call(lib.sftpe_read_ahead, (1 << 64) - 1, 0)
        self.ahead = None

    def _call(self, call: Callable[..., int], *args: Any) -> None:
        if self.file is None:
            raise ValueError("I/O operation on closed file.")
        self.engine.check()
        call(self.engine.ptr, self.file, *args)

    def readv(self, chunks: Sequence[Tuple[int, int]], most: Optional[int]) -> Wait:
        if most is not None and most < 0:  # no READ would go out, and zeros read as the file
            raise ValueError(f"not a count of READs: {most}")
        for offset, n in chunks:
            if not 0 <= offset <= MAX_OFFSET or n < 0:
                raise ValueError(f"not a range of the file: ({offset}, {n})")
        bufs = [bytearray(n) for _, n in chunks]
        self.ahead = None
        ends = yield from self.fill([(off, memoryview(b)) for (off, _), b in zip(chunks, bufs)],
                                    most)
        for b, n in zip(bufs, ends):
            del b[n:]
        return [bytes(b) for b in bufs]

    def write(self, data: memoryview) -> Wait:
        n = len(data)
        at = self.end_seen if self.append else self.pos
        address, keep = _address(data)
        self.stop_ahead()
        out: Deque[Operation] = collections.deque()
        try:
            for s in range(0, n, self.block):
                if len(out) == REQUESTS:
                    op = out.popleft()
                    yield op
                    op.result()
                k = min(self.block, n - s)
                out.append(self._start(Simple(_native.EVENT_WRITE_AT, self.path),
                                       lib.sftpe_write_at, at + s, address + s, k))
            del keep  # the engine copied the bytes into its packets
            while out:
                op = out.popleft()
                yield op
                op.result()
        except BaseException:
            for op in out:
                self.engine.cancel(op)
            raise
        self.pos = at + n
        if self.append:
            self.end_seen = self.pos
        return n

    def truncate(self, size: int) -> Wait:
        if not 0 <= size <= MAX_OFFSET:  # as ftruncate, rather than a size wrapped around
            raise OSError(errno.EINVAL, "Invalid argument", self.path)
        change = _native.StatChange(fields=_native.FIELD_SIZE, size=size)
        self.stop_ahead()
        op = self._start(Simple(_native.EVENT_FSETSTAT, self.path), lib.sftpe_fsetstat,
                         ctypes.byref(change), what="fsetstat")
        yield op
        op.result()
        if self.append:
            self.end_seen = size
        return size

    def seek(self, offset: int, whence: int) -> Wait:
        if whence == os.SEEK_SET:
            base = 0
        elif whence == os.SEEK_CUR:
            base = self.pos
        elif whence == os.SEEK_END:
            base = yield from self.size()
        else:
            raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
        if base + offset < 0:
            raise OSError(errno.EINVAL, "Invalid argument", self.path)
        if base + offset > MAX_OFFSET:  # past what the engine's offsets hold: it would wrap
            raise OverflowError("the position is past the largest file offset")
        self.pos = base + offset
        return self.pos

    def set_pipelined(self, pipelined: bool) -> None:
        self._call(lib.sftpe_write_behind, LARGEST if pipelined else 0)

    def close(self) -> Wait:
        f, self.file = self.file, None
        if f is None:
            return
        self.engine.check()
        op = self.engine.start(Simple(_native.EVENT_CLOSE_FILE, self.path), lib.sftpe_close_file,
                               f, what="close")
        yield op
        op.result()


class Blocking:
    """Runs a Handle's calls on a blocking session: settle(ops) waits for ops (cancelling them
    when the wait fails), lock holds the session for the whole call. A thread of the session's
    split transfer (part_threads) may not call: the session waits for it."""

    def __init__(self, settle: Callable[[List[Operation]], None], lock: Any,
                 part_threads: Set[int]) -> None:
        self.settle = settle
        self.lock = lock
        self.part_threads = part_threads

    @contextlib.contextmanager
    def _held(self) -> Iterator[None]:
        if threading.get_ident() in self.part_threads:
            raise RuntimeError("a session call from inside one of its callbacks")
        with self.lock:
            yield

    def run(self, gen: Wait) -> Any:
        with self._held():
            try:
                op = next(gen)
                while True:
                    try:
                        self.settle([op])
                    except BaseException as e:
                        op = gen.throw(e)
                    else:
                        op = gen.send(None)
            except StopIteration as stop:
                return stop.value

    def now(self, call: Callable[..., None], *args: Any) -> None:
        """A call that waits for nothing, with the session held."""
        with self._held():
            call(*args)


class RawFile(io.RawIOBase):
    """A remote file as io.RawIOBase: every call is one or more requests on its handle."""

    def __init__(self, handle: Handle, runner: Blocking) -> None:
        super().__init__()
        self._h = handle
        self._run = runner.run
        self._now = runner.now
        self.name = handle.path
        self.mode = handle.mode

    def readable(self) -> bool:
        self._checkClosed()
        return self._h.readable

    def writable(self) -> bool:
        self._checkClosed()
        return self._h.writable

    def seekable(self) -> bool:
        self._checkClosed()
        return True

    def _check(self, readable: bool = False, writable: bool = False) -> None:
        self._checkClosed()
        if readable and not self._h.readable:
            raise io.UnsupportedOperation("File not open for reading")
        if writable and not self._h.writable:
            raise io.UnsupportedOperation("File not open for writing")

    def readinto(self, b: Any) -> int:
        self._check(readable=True)
        return self._run(self._h.readinto(_bytes(b)))

    def readall(self) -> bytes:
        self._check(readable=True)
        return self._run(self._h.readall())

    def write(self, b: Any) -> int:
        self._check(writable=True)
        return self._run(self._h.write(_bytes(b)))

    def seek(self, offset: int, whence: int = os.SEEK_SET) -> int:
        self._checkClosed()
        return self._run(self._h.seek(offset, whence))

    def tell(self) -> int:
        self._checkClosed()
        return self._h.pos

    def truncate(self, size: Optional[int] = None) -> int:
        self._check(writable=True)
        return self._run(self._h.truncate(self._h.pos if size is None else size))

    def close(self) -> None:
        if self.closed:
            return
        try:
            super().close()
        finally:
            self._run(self._h.close())

    # ---- Beyond io: paramiko's names.

    def stat(self) -> SFTPAttributes:
        """The open file's attributes (FSTAT)."""
        self._checkClosed()
        return self._run(self._h.stat())

    def prefetch(self, file_size: Optional[int] = None, max_concurrent_requests: Any = None
                 ) -> None:
        """Keeps the transfer window of READs out from the position on, for reads that follow
        (the engine's read-ahead); a read elsewhere drops it. The arguments are paramiko's and
        not needed here."""
        self._check(readable=True)
        self._now(self._h.start_ahead)

    def set_pipelined(self, pipelined: bool = True) -> None:
        """Pipelined writes return once their WRITE is sent, while the window has room; a
        WRITE that fails fails a later write, or close()."""
        self._checkClosed()
        self._now(self._h.set_pipelined, pipelined)

    def readv(self, chunks: Sequence[Tuple[int, int]],
              max_concurrent_prefetch_requests: Optional[int] = None) -> List[bytes]:
        """The bytes of each (offset, length), shorter where the file ends; the position does
        not move. The READs are out at once as many as the window holds (16 MiB, and 4096
        READs), and no more than max_concurrent_prefetch_requests when given (paramiko's
        name)."""
        self._check(readable=True)
        return self._run(self._h.readv(list(chunks), max_concurrent_prefetch_requests))


class _Extras:
    """The calls beyond io, on a buffered file: they go to its raw file after the buffer is
    written out."""

    raw: RawFile

    def stat(self) -> SFTPAttributes:
        self.flush()  # type: ignore[attr-defined]
        return self.raw.stat()

    def prefetch(self, file_size: Optional[int] = None, max_concurrent_requests: Any = None
                 ) -> None:
        self.raw.prefetch()

    def set_pipelined(self, pipelined: bool = True) -> None:
        self.raw.set_pipelined(pipelined)

    def readv(self, chunks: Sequence[Tuple[int, int]],
              max_concurrent_prefetch_requests: Optional[int] = None) -> List[bytes]:
        self.flush()  # type: ignore[attr-defined]
        return self.raw.readv(chunks, max_concurrent_prefetch_requests)


class BufferedReader(_Extras, io.BufferedReader):
    """A remote file open for reading (SFTPClient.open)."""


class BufferedWriter(_Extras, io.BufferedWriter):
    """A remote file open for writing (SFTPClient.open)."""


class BufferedRandom(_Extras, io.BufferedRandom):
    """A remote file open for reading and writing (SFTPClient.open)."""


def open_file(engine: Engine, runner: Blocking, path: PathArg, mode: str, bufsize: int,
              encoding: Optional[str], errors: Optional[str], newline: Optional[str]) -> Any:
    """SFTPClient.open."""
    flags, readable, writable, append, binary = parse_mode(mode)
    if binary and (encoding is not None or errors is not None or newline is not None):
        raise ValueError("binary mode takes no encoding, errors or newline")
    if not binary and bufsize == 0:
        raise ValueError("can't have unbuffered text I/O")
    raw_mode = {(True, False): "rb", (False, True): "wb", (True, True): "rb+"}[
        (readable, writable)]
    if append:
        raw_mode = "ab+" if readable else "ab"
    elif "x" in mode:
        raw_mode = "xb+" if readable else "xb"
    elif "w" in mode and readable:
        raw_mode = "wb+"
    h = Handle(engine, os.fsdecode(remote_path(path)), raw_mode, readable, writable, append)
    runner.run(h.open(flags))
    raw = RawFile(h, runner)
    try:
        if bufsize == 0:
            return raw
        line_buffering = bufsize == 1 and not binary
        size = bufsize if bufsize > 1 else BUFFER_SIZE
        cls = BufferedRandom if readable and writable else BufferedReader if readable \
            else BufferedWriter
        buffered = cls(raw, size)
        if binary:
            return buffered
        text = io.TextIOWrapper(buffered, encoding or "utf-8", errors, newline, line_buffering)
        text.mode = mode  # type: ignore[misc]
        return text
    except BaseException:
        raw.close()
        raise


class AsyncFile:
    """A remote file for asyncio (AsyncSFTPClient.open): binary, with the calls of a buffered
    file as coroutines. Calls on one file take turns. Reads are not buffered but for what
    readline read past its line, which the next read returns first."""

    def __init__(self, handle: Handle, wait: Callable[[Operation], Any]) -> None:
        self._h = handle
        self._wait = wait
        self._turn: Optional[Any] = None
        self._unread = b""  # bytes before the handle's position not yet returned
        self.name = handle.path
        self.mode = handle.mode

    @property
    def closed(self) -> bool:
        return self._h.file is None

    async def _run(self, gen: Wait) -> Any:
        import asyncio
        if self._turn is None:
            self._turn = asyncio.Lock()
        async with self._turn:
            try:
                op = next(gen)
                while True:
                    try:
                        await self._wait(op)
                    except BaseException as e:
                        op = gen.throw(e)
                    else:
                        op = gen.send(None)
            except StopIteration as stop:
                return stop.value

    def _check(self, readable: bool = False, writable: bool = False) -> None:
        if self.closed:
            raise ValueError("I/O operation on closed file.")
        if readable and not self._h.readable:
            raise io.UnsupportedOperation("File not open for reading")
        if writable and not self._h.writable:
            raise io.UnsupportedOperation("File not open for writing")

    def _read(self, size: int) -> Wait:
        if size is None or size < 0:
            head, self._unread = self._unread, b""
            return head + (yield from self._h.readall())
        head, self._unread = self._unread[:size], self._unread[size:]
        if len(head) == size:
            return head
        rest = bytearray(size - len(head))
        n = yield from self._h.readinto(memoryview(rest))
        return head + bytes(rest[:n])

    async def read(self, size: int = -1) -> bytes:
        self._check(readable=True)
        return await self._run(self._read(size))

    async def readinto(self, b: Any) -> int:
        self._check(readable=True)
        return await self._run(self._readinto(_bytes(b)))

    def _readinto(self, dest: memoryview) -> Wait:
        head, self._unread = self._unread[:len(dest)], self._unread[len(dest):]
        dest[:len(head)] = head
        n = yield from self._h.readinto(dest[len(head):])
        return len(head) + n

    def _readline(self, limit: int) -> Wait:
        line = bytearray()  # grown in place: a long line is copied once, not at every chunk
        while True:
            i = self._unread.find(b"\n") + 1
            take = i if i else len(self._unread)
            if limit >= 0:
                take = min(take, limit - len(line))
            line += self._unread[:take]
            self._unread = self._unread[take:]
            if line.endswith(b"\n") or (limit >= 0 and len(line) >= limit):
                return bytes(line)
            chunk = bytearray(BUFFER_SIZE)
            n = yield from self._h.readinto(memoryview(chunk))
            if n == 0:
                return bytes(line)
            self._unread = bytes(chunk[:n])

    async def readline(self, limit: int = -1) -> bytes:
        self._check(readable=True)
        return await self._run(self._readline(limit))

    def __aiter__(self) -> "AsyncFile":
        return self

    async def __anext__(self) -> bytes:
        line = await self.readline()
        if not line:
            raise StopAsyncIteration
        return line

    def _then(self, gen: Wait) -> Wait:
        """gen with the handle's position back at the caller's: what readline read past its
        line is dropped."""
        self._h.pos -= len(self._unread)
        self._unread = b""
        return (yield from gen)

    async def write(self, b: Any) -> int:
        self._check(writable=True)
        return await self._run(self._then(self._h.write(_bytes(b))))

    async def seek(self, offset: int, whence: int = os.SEEK_SET) -> int:
        self._check()
        return await self._run(self._then(self._h.seek(offset, whence)))

    async def tell(self) -> int:
        self._check()
        return self._h.pos - len(self._unread)

    async def truncate(self, size: Optional[int] = None) -> int:
        self._check(writable=True)
        pos = self._h.pos - len(self._unread)
        return await self._run(self._then(self._h.truncate(pos if size is None else size)))

    async def flush(self) -> None:
        self._check()

    async def stat(self) -> SFTPAttributes:
        self._check()
        return await self._run(self._h.stat())

    async def readv(self, chunks: Sequence[Tuple[int, int]],
                    max_concurrent_prefetch_requests: Optional[int] = None) -> List[bytes]:
        self._check(readable=True)
        return await self._run(self._h.readv(list(chunks), max_concurrent_prefetch_requests))

    def prefetch(self, file_size: Optional[int] = None, max_concurrent_requests: Any = None
                 ) -> None:
        """As RawFile.prefetch, from the position."""
        self._check(readable=True)
        self._h.pos -= len(self._unread)
        self._unread = b""
        self._h.start_ahead()

    def set_pipelined(self, pipelined: bool = True) -> None:
        """As RawFile.set_pipelined."""
        self._check()
        self._h.set_pipelined(pipelined)

    async def close(self) -> None:
        if not self.closed:
            await self._run(self._h.close())

    async def __aenter__(self) -> "AsyncFile":
        return self

    async def __aexit__(self, *exc: Any) -> None:
        await self.close()


async def open_async(engine: Engine, wait: Callable[[Operation], Any], path: PathArg,
                     mode: str) -> AsyncFile:
    """AsyncSFTPClient.open."""
    flags, readable, writable, append, binary = parse_mode(mode)
    if not binary:
        raise ValueError("the asyncio file is binary: give a mode with b")
    h = Handle(engine, os.fsdecode(remote_path(path)), mode, readable, writable, append)
    f = AsyncFile(h, wait)
    await f._run(h.open(flags))
    return f
