"""The queue of bytes for the server, in front of the child's socket."""

from __future__ import annotations

import collections
import ctypes
import socket
from typing import Deque

from ._native import view
from .errors import connection_lost


# While corked, packets up to this size are gathered and written together.
SMALL = 4096


class OutputQueue:
    """Bytes for the server: written at once while the socket takes them, so that a packet is
    copied only when the socket is full; the rest waits here, in order. While corked (one call
    into the engine, which may send a whole window of READs), small packets are gathered and go
    in one write when it returns."""

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock
        self.queue: Deque[memoryview] = collections.deque()
        self.closed = False
        self.corked = 0
        self.gathered = bytearray()

    def cork(self) -> None:
        self.corked += 1

    def uncork(self) -> None:
        self.corked -= 1
        if not self.corked:
            self._send_gathered()

    def _send_gathered(self) -> None:
        if self.gathered:
            data, self.gathered = self.gathered, bytearray()
            array = (ctypes.c_char * len(data)).from_buffer(data)
            self._send(ctypes.addressof(array), len(data))

    def send(self, address: int, length: int) -> None:
        if self.closed:
            return
        if self.corked and length <= SMALL:
            self.gathered += view(address, length)
            return
        self._send_gathered()  # what came before goes first
        self._send(address, length)

    def _send(self, address: int, length: int) -> None:
        if not self.queue:
            try:
                n = self.sock.send(view(address, length))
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
