"""Timeouts hold: connect_timeout and timeout end a wait on a stalled server within 10 % of the
value asked, with SFTPTimeoutError (a TimeoutError), and leave the session closed and its
child gone."""

import asyncio
import shutil
import socket
import sys
import time

import pytest

import sftpengine
from sftpengine import aio
from conftest import HERE

LIMIT = 1.5


def stalling(scenario):
    return [sys.executable, str(HERE / "scripted_server.py"), scenario]


def blocking_call(kind):
    """The time a blocking session takes to give up, and the session (None if it never
    came)."""
    t = time.monotonic()
    if kind == "connect":
        with pytest.raises(sftpengine.SFTPTimeoutError) as e:
            sftpengine.connect_local(stalling("mute"), connect_timeout=LIMIT)
        return time.monotonic() - t, e.value, None
    s = sftpengine.connect_local(stalling("silent"), timeout=LIMIT)
    t = time.monotonic()
    with pytest.raises(sftpengine.SFTPTimeoutError) as e:
        {"call": lambda: s.stat("/x"), "tree": lambda: s.rmtree("/x"),
         "listing": lambda: list(s.listdir_iter("/x"))}[kind]()
    return time.monotonic() - t, e.value, s


def async_call(kind):
    async def main():
        t = time.monotonic()
        if kind == "connect":
            with pytest.raises(sftpengine.SFTPTimeoutError) as e:
                await aio.connect_local(stalling("mute"), connect_timeout=LIMIT)
            return time.monotonic() - t, e.value, None
        s = await aio.connect_local(stalling("silent"), timeout=LIMIT)
        t = time.monotonic()
        # Two calls at once: the first timeout ends the session for both.
        a, b = await asyncio.gather(s.stat("/x"), s.rmtree("/y"), return_exceptions=True)
        took = time.monotonic() - t
        assert isinstance(b, sftpengine.SFTPConnectionError)
        with pytest.raises(sftpengine.SFTPConnectionError):
            await s.stat("/x")
        await s.close()
        return took, a, s
    return asyncio.run(main())


@pytest.mark.parametrize("form, kind", [("blocking", "connect"), ("blocking", "call"),
                                        ("blocking", "tree"), ("blocking", "listing"),
                                        ("asyncio", "connect"), ("asyncio", "call")])
def test_a_stalled_server_times_out_on_time_and_closes_the_session(form, kind):
    took, error, s = (blocking_call if form == "blocking" else async_call)(kind)
    assert isinstance(error, TimeoutError) and isinstance(error, sftpengine.SFTPTimeoutError)
    assert str(LIMIT) in error.strerror and "closed" in error.strerror
    assert LIMIT <= took <= LIMIT * 1.1, took
    if s is not None:
        assert s._child.proc.poll() is not None  # the child has been ended and reaped
        if form == "blocking":
            with pytest.raises(sftpengine.SFTPConnectionError):
                s.stat("/x")
            s.close()


def test_timeout_counts_from_the_last_byte_not_the_call_start(tmp_path):
    # A transfer that keeps the server busy for longer than the timeout is alive.
    (tmp_path / "big").write_bytes(b"x" * (64 << 20))
    slow = [0]

    def pace(done, total):
        if slow[0] < 6:
            slow[0] += 1
            time.sleep(0.3)
    with sftpengine.connect_local(timeout=1.0) as s:
        assert s.get(str(tmp_path / "big"), str(tmp_path / "out"), pace) == 64 << 20


@pytest.mark.skipif(shutil.which("ssh") is None, reason="needs ssh")
def test_connect_timeout_holds_over_ssh_to_a_port_that_never_speaks():
    # A listener that takes the connection and sends no banner: ssh would wait.
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]
        t = time.monotonic()
        with pytest.raises(sftpengine.SFTPTimeoutError) as e:
            sftpengine.connect("127.0.0.1", port=port, connect_timeout=LIMIT,
                               known_hosts=None)
        took = time.monotonic() - t
    assert LIMIT <= took <= LIMIT * 1.1 + 0.1, took  # ssh's own start
    assert e.value.errno is not None
