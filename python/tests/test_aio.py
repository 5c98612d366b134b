"""The asyncio session: the same engine on the event loop's reader and writer callbacks."""

import asyncio
import os
import sys

import pytest

import sftpengine
from sftpengine import aio
from conftest import HERE


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 60))


def test_concurrent_calls(server, work):
    blobs = {f"f{i}": os.urandom(n) for i, n in enumerate([0, 1, 300_000, 3_000_001])}
    for name, data in blobs.items():
        (work / name).write_bytes(data)

    async def main():
        async with aio.connect_local(server[1], version=server[2]) as s:
            assert s.version == server[2]
            gets = [s.get(str(work / n), str(work / (n + ".down"))) for n in blobs]
            puts = [s.put(str(work / n), str(work / (n + ".up"))) for n in blobs]
            results = await asyncio.gather(*gets, *puts, s.stat(str(work / "f3")),
                                           s.normalize(str(work)), return_exceptions=True)
            with pytest.raises(FileNotFoundError) as e:
                await s.stat(str(work / "missing"))
            assert e.value.server_message
            assert sorted(await s.listdir(str(work))) == sorted(os.listdir(work))
            await s.symlink("f3", str(work / "link"))  # read back through the session
            assert os.readlink(work / "link") == "f3"
            entries = {e.filename: e for e in await s.listdir_attr(str(work), True)}
            assert entries["link"].is_link and entries["link"].st_size == len(blobs["f3"])
            return results

    results = run(main())
    sizes = [len(d) for d in blobs.values()]
    assert results[:8] == sizes + sizes
    assert results[8].st_size == len(blobs["f3"]) and results[9] == str(work)
    for name, data in blobs.items():
        assert (work / (name + ".down")).read_bytes() == data
        assert (work / (name + ".up")).read_bytes() == data


def test_cancelled_transfer_leaves_the_session_usable(work):
    (work / "big").write_bytes(os.urandom(64 << 20))

    async def main():
        s = await aio.connect_local()
        try:
            started = asyncio.Event()
            task = asyncio.ensure_future(
                s.get(str(work / "big"), str(work / "part"), progress=lambda d, t: started.set()))
            await started.wait()
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            assert await s.get(str(work / "big"), str(work / "whole")) == 64 << 20
        finally:
            await s.close()

    run(main())
    assert (work / "whole").read_bytes() == (work / "big").read_bytes()


def test_hangup_fails_every_waiting_call(tmp_path):
    async def main():
        argv = [sys.executable, str(HERE / "scripted_server.py"), "hangup"]
        async with aio.connect_local(argv) as s:
            results = await asyncio.gather(s.get("/f", str(tmp_path / "out")), s.stat("/g"),
                                           return_exceptions=True)
            assert all(isinstance(r, sftpengine.SFTPConnectionError) for r in results), results

    run(main())
