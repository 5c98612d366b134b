"""The ctypes engine: one sftpe_engine, its input buffer, and the operations its requests
belong to."""

from __future__ import annotations

import contextlib
import ctypes
import socket
from typing import Any, Callable, Dict, Iterator, Optional

from . import _native
from ._native import lib
from ._operations import Operation, Version
from ._output import OutputQueue
from .errors import SFTPError, connection_lost, unsupported

# sftpx's wide window: 256 KiB blocks (within the server's limits@openssh.com), 64 in flight.
BLOCK_SIZE = 256 << 10
REQUESTS = 64
# The input buffer starts small (a session that lists and gets little keeps little) and grows
# to READ_CHUNK while reads fill it.
READ_CHUNK = 1 << 20
FIRST_READ_CHUNK = 64 << 10


class Engine:
    """One sftpe_engine. Sends through out, an OutputQueue, corked for each call into the
    engine; routes each event to the operation its request handle names."""

    def __init__(self, out: OutputQueue) -> None:
        self._out = out
        self._send = out.send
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
        # The server's bytes are read into this buffer and fed from it in place.
        self._input_buffer(FIRST_READ_CHUNK)

    def _input_buffer(self, size: int) -> None:
        # A ctypes array: its zeroed memory comes from calloc, untouched until a read fills it.
        self._inarray = (ctypes.c_ubyte * size)()
        self._inview = memoryview(self._inarray).cast("B")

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

    @contextlib.contextmanager
    def _corked(self) -> Iterator[None]:
        """What the engine sends in the block goes out together at its end."""
        self._out.cork()
        try:
            yield
        finally:
            try:
                self._out.uncork()
            except BaseException as e:
                self.fail(e if isinstance(e, SFTPError) else connection_lost(f"sending: {e}"))

    def start(self, op: Operation, call: Callable[..., Optional[int]], *args: Any,
              what: str = "") -> Operation:
        """Starts op with call(engine, *args); raises ENOTSUP when the engine sent nothing."""
        self.check()
        with self._corked():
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

    def receive(self, sock: socket.socket) -> bool:
        """Feeds what sock has for us; False at the end of the channel. recv's OSError (but
        for a socket with nothing to read) is raised."""
        try:
            n = sock.recv_into(self._inview)
        except BlockingIOError:
            return True
        if n == 0:
            return False
        if self.failure is not None:
            return True
        self.feeding = True
        try:
            with self._corked():
                ok = lib.sftpe_input(self.ptr, self._inarray, n)
        finally:
            self.feeding = False
        if not ok:
            self.fail(connection_lost("the server broke the protocol"))
        if n == len(self._inview) < READ_CHUNK:
            self._input_buffer(min(READ_CHUNK, 4 * n))
        return True

    def cancel(self, op: Operation) -> None:
        """Gives op up: the engine stops it, and what it still raises is dropped."""
        if op.handle is not None and self.ops.pop(op.handle, None) is op and self.ptr:
            with self._corked():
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
