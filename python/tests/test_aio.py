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


def test_the_asyncio_session_offers_every_call_of_the_blocking_one():
    def public(cls):
        return {n for n in dir(cls) if not n.startswith("_")}
    assert public(aio.AsyncSFTPClient) == public(sftpengine.SFTPClient)


def test_tree_calls_run_concurrently_on_one_session(server, work):
    for t in ("a", "b"):
        for d in range(3):
            (work / t / f"d{d}").mkdir(parents=True)
            for i in range(40):
                (work / t / f"d{d}" / f"f{i}").write_bytes(os.urandom(i * 100))

    async def main():
        async with aio.connect_local(server[1], version=server[2]) as s:
            walked = []

            async def walk():
                async for d, _, files in s.walk(str(work / "b")):
                    walked.append((d, len(files)))
            moved = await asyncio.gather(
                s.get_r(str(work / "a"), str(work / "a.got"), preserve=True),
                s.put_r(str(work / "b"), str(work / "b.up")), walk(),
                s.makedirs(str(work / "m" / "n")))
            await s.rmtree(str(work / "b.up"))
            return moved[:2], walked

    (got, put), walked = run(main())
    assert got == put == 3 * sum(i * 100 for i in range(40))
    for d in range(3):
        for i in range(40):
            assert (work / "a.got" / f"d{d}" / f"f{i}").read_bytes() == \
                (work / "a" / f"d{d}" / f"f{i}").read_bytes()
    assert sorted(walked) == sorted([(str(work / "b"), 0)] +
                                    [(str(work / "b" / f"d{d}"), 40) for d in range(3)])
    assert not (work / "b.up").exists() and (work / "m" / "n").is_dir()
