"""The queue of bytes for the server, in front of the child's socket."""

from __future__ import annotations

import collections
import ctypes
import socket
from typing import Deque

from ._native import view
from .errors import connection_lost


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
