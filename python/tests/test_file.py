"""Remote files as Python file objects (SFTPClient.open, AsyncSFTPClient.open), each checked
against a local file that gets the same calls through the built-in open."""

import asyncio
import errno
import io
import os
import random
import sys
import tarfile
import zipfile

import pytest

import sftpengine
from sftpengine import aio
from conftest import HERE, scripted


def scripted_argv(scenario):
    return [sys.executable, str(HERE / "scripted_server.py"), scenario]

BLOCK = 256 << 10


def outcome(call):
    """What a call gives, an error as its kind: a remote and a local file must agree."""
    try:
        return call()
    except io.UnsupportedOperation:
        return "unsupported"
    except FileNotFoundError:
        return "missing"
    except OSError:
        return "refused"  # a version 3 server says only SSH_FX_FAILURE where the file exists


MODES = ["r", "rb", "r+", "r+b", "w", "wb", "w+", "w+b", "a", "ab", "a+", "a+b", "x", "xb",
         "x+", "x+b"]


@pytest.mark.parametrize("exists", [True, False], ids=["exists", "missing"])
@pytest.mark.parametrize("mode", MODES)
def test_every_mode_does_what_open_does(session, work, mode, exists):
    """Open, write, seek to the start and to 1, write again, read, tell and the file's bytes
    after close: the same as the built-in open gives for the same file."""
    def run(f):
        steps = [lambda: f.write("new\n" if "b" not in mode else b"new\n"),
                 lambda: f.seek(0), lambda: f.read(), lambda: f.tell(), lambda: f.seek(1),
                 lambda: f.write("Z" if "b" not in mode else b"Z"), lambda: f.tell()]
        got = [outcome(step) for step in steps]
        f.close()
        return got

    results = []
    for name, opener in (("remote", session.open), ("local", open)):
        path = work / name
        if exists:
            path.write_bytes(b"old line 1\nold line 2\n")
        f = outcome(lambda: opener(str(path), mode))
        got = [f] if isinstance(f, str) else run(f)
        results.append((got, path.read_bytes() if path.exists() else None))
    assert results[0] == results[1]


def test_text_mode_decodes_and_translates_newlines(session, work):
    (work / "t").write_bytes("α line\r\nβ line\rlast".encode())
    with session.open(str(work / "t"), "r") as f:
        assert isinstance(f, io.TextIOWrapper) and f.name == str(work / "t")
        assert f.readlines() == ["α line\n", "β line\n", "last"]
    with session.open(str(work / "t"), newline="") as f:
        assert list(f) == ["α line\r\n", "β line\r", "last"]
    with session.open(str(work / "u"), "w", encoding="latin-1") as f:
        f.write("é\n")
    assert (work / "u").read_bytes() == b"\xe9\n"


# Buffer sizes: none (every call a request), a tiny one, the default, one past a block; the
# modes that write at the end or empty the file first; and read-only, whose reads from where
# the last ended start the read-ahead. Append gives both sides the same buffer size: after a
# write still in the buffer its tell() is not the file's end, with the built-in open as here.
@pytest.mark.parametrize("mode, bufsize", [("r+b", 0), ("r+b", 7), ("r+b", -1),
                                           ("r+b", BLOCK + 5), ("a+b", 4096), ("w+b", 7),
                                           ("rb", 0), ("rb", -1)])
def test_random_operations_match_a_local_file(session, work, mode, bufsize):
    rng = random.Random(mode + str(bufsize))
    data = rng.randbytes(3 * BLOCK + 1234)
    (work / "remote").write_bytes(data)
    (work / "local").write_bytes(data)
    remote = session.open(str(work / "remote"), mode, bufsize)
    local = open(work / "local", mode, buffering=bufsize)
    sizes = [0, 1, 100, 4096, BLOCK - 1, BLOCK + 1, 3 * BLOCK]

    def readinto(f, n):
        b = bytearray(n)
        k = f.readinto(b)
        return k, bytes(b[:k])

    ops = [
        ("seek", lambda f, n: f.seek(n % (4 * BLOCK))),
        ("seek-cur", lambda f, n: f.seek(n % 5000 - 2500, os.SEEK_CUR) if f.tell() > 2500
         else f.tell()),
        ("seek-end", lambda f, n: f.seek(-(n % 3000), os.SEEK_END)),
        ("read", lambda f, n: f.read(n)), ("readinto", readinto),
        ("readline", lambda f, n: f.readline(n % 300 or -1)),
        ("write", lambda f, n: f.write(bytes([n % 256]) * n)),
        ("tell", lambda f, n: f.tell()),
        ("truncate", lambda f, n: f.truncate(f.tell() + n % 70000)),
        ("flush", lambda f, n: f.flush()),
        # The read-ahead from here: what is written next must not read as the old bytes.
        ("prefetch", lambda f, n: getattr(f, "prefetch", lambda: None)()),
    ]
    done = []
    for _ in range(150):
        name, op = rng.choice(ops)
        n = rng.choice(sizes) if rng.random() < 0.5 else rng.randrange(20000)
        done.append((name, n))
        assert outcome(lambda: op(remote, n)) == outcome(lambda: op(local, n)), done
    remote.close()
    local.close()
    assert (work / "remote").read_bytes() == (work / "local").read_bytes(), done


def test_sequential_reads_whole_and_in_pieces(session, work):
    data = os.urandom(9 * BLOCK + 77)
    (work / "f").write_bytes(data)
    with session.open(str(work / "f"), "rb") as f:
        assert f.read() == data and f.read() == b""
    with session.open(str(work / "f"), "rb") as f:
        # 1 MiB reads, then a jump back and reads on from there: the read-ahead starts again.
        assert b"".join(iter(lambda: f.read(1 << 20), b"")) == data
        f.seek(100)
        assert f.read(BLOCK) + f.read(BLOCK) + f.read() == data[100:]
    with session.open(str(work / "f"), "rb", 0) as f:
        f.seek(5 * BLOCK + 3)
        f.prefetch()
        assert f.readall() == data[5 * BLOCK + 3:]
        assert f.read(10) == b""
        assert f.stat().st_size == len(data)


def test_a_position_past_the_largest_offset_is_refused(session, work):
    # The engine's offsets are 64 bits: 1 << 64 went out as 0, and a write there overwrote the
    # file's start.
    (work / "f").write_bytes(b"hello")
    with session.open(str(work / "f"), "r+b", 0) as f:
        for position in (1 << 63, 1 << 64):
            with pytest.raises(OverflowError):
                f.seek(position)
            with pytest.raises(OverflowError):
                f.seek(position - 2, os.SEEK_END)
        assert f.tell() == 0 and f.seek((1 << 63) - 1) == (1 << 63) - 1
        for chunk in ((1 << 64, 5), (-1, 5), (0, -1)):
            with pytest.raises(ValueError):
                f.readv([(0, 1), chunk])
        for size in (-1, 1 << 64):
            with pytest.raises(OSError) as e:
                f.truncate(size)
            assert e.value.errno == errno.EINVAL
    assert (work / "f").read_bytes() == b"hello"


def test_readv(session, work):
    data = os.urandom(5 * BLOCK)
    (work / "f").write_bytes(data)
    chunks = [(0, 0), (0, 10), (BLOCK - 5, 10), (3, 3 * BLOCK), (len(data) - 7, 100),
              (len(data) + 5, 10), (17, 1)] + [(random.randrange(len(data)), 4096)
                                              for _ in range(300)]
    with session.open(str(work / "f"), "rb") as f:
        f.seek(123)
        got = f.readv(chunks)
        assert f.tell() == 123
        assert f.read(5) == data[123:128]
        with pytest.raises(ValueError):
            f.readv([(0, 6)], -1)
    assert got == [data[o:o + n] for o, n in chunks]


def test_archives_read_straight_from_the_server(session, work):
    members = {f"m{i}": os.urandom(n) for i, n in enumerate([0, 1, 511, 512, BLOCK + 3,
                                                              3 * BLOCK])}
    with tarfile.open(work / "a.tar", "w") as t:
        for name, blob in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(blob)
            t.addfile(info, io.BytesIO(blob))
    with zipfile.ZipFile(work / "a.zip", "w", zipfile.ZIP_DEFLATED) as z:
        for name, blob in members.items():
            z.writestr(name, blob)
    with session.open(str(work / "a.tar"), "rb") as f, tarfile.open(fileobj=f) as t:
        # Members in reverse order: each a seek back into the archive.
        for info in reversed(t.getmembers()):
            assert t.extractfile(info).read() == members[info.name]
    with session.open(str(work / "a.zip"), "rb") as f, zipfile.ZipFile(f) as z:
        assert z.testzip() is None
        assert {n: z.read(n) for n in z.namelist()} == members


def test_large_writes_and_pipelining(session, work):
    data = os.urandom(70 * BLOCK + 9)
    with session.open(str(work / "w"), "wb") as f:
        f.write(data[:5])
        f.write(memoryview(data)[5:40 * BLOCK])
        f.set_pipelined()
        for i in range(40 * BLOCK, len(data), 100_000):
            f.write(bytearray(data[i:i + 100_000]))
        assert f.tell() == len(data)
    assert (work / "w").read_bytes() == data


def test_closed_files_and_sessions(server, work):
    (work / "f").write_bytes(b"abc")
    s = sftpengine.connect_local(server[1], version=server[2])
    f = s.open(str(work / "f"), "rb")
    f.close()
    f.close()
    with pytest.raises(ValueError):
        f.read()
    g = s.open(str(work / "f"), "r+b", 0)
    s.close()
    with pytest.raises(sftpengine.SFTPConnectionError):
        g.read()
    with pytest.raises(sftpengine.SFTPConnectionError):
        g.close()
    assert g.closed


def test_server_failures_are_raised(tmp_path):
    # A READ that fails in the middle of a read: the read fails, it returns no bytes past it.
    with scripted("file-hole") as s:
        f = s.open("/f", "rb")
        assert f.read(1000) == bytes(i % 251 for i in range(1000))
        f.seek(0)
        with pytest.raises(OSError) as e:
            f.read(3 * BLOCK)
        assert e.value.errno == errno.EIO and "bad sector in block 1" in e.value.strerror
        f.seek(2 * BLOCK)
        assert len(f.read(BLOCK)) == BLOCK
    # A file shorter than its stated size reads to where it ends.
    with scripted("file-short") as s:
        with s.open("/f", "rb") as f:
            assert len(f.read()) == 3 * BLOCK + 100
        with s.open("/f", "rb") as f:
            assert [len(b) for b in f.readv([(3 * BLOCK, BLOCK), (4 * BLOCK, 1)])] == [100, 0]


@pytest.mark.parametrize("pipelined", [False, True])
def test_a_failed_write_fails_the_close(pipelined):
    with scripted("file-nowrite") as s:
        f = s.open("/f", "wb")
        f.set_pipelined(pipelined)
        f.write(b"x" * 1000)
        with pytest.raises(OSError) as e:
            f.close()
        assert e.value.strerror == "no space left" and f.closed

    async def main():
        async with aio.connect_local(scripted_argv("file-nowrite")) as s:
            f = await s.open("/f", "wb")
            f.set_pipelined(pipelined)
            if not pipelined:
                with pytest.raises(OSError):
                    await f.write(b"x" * 1000)
            else:
                await f.write(b"x" * 1000)
                with pytest.raises(OSError) as e:
                    await f.close()
                assert e.value.strerror == "no space left" and f.closed

    asyncio.run(asyncio.wait_for(main(), 60))


def test_a_size_the_server_does_not_tell_is_not_taken_for_0(tmp_path):
    log = tmp_path / "log"
    with scripted("file-nosize", log) as s:
        with pytest.raises(OSError) as e:
            s.open("/f", "ab")
        assert e.value.errno == errno.ENOTSUP
        with s.open("/f", "rb") as f:
            with pytest.raises(OSError):
                f.seek(0, os.SEEK_END)
            assert f.tell() == 0
    # The append's OPEN, its FSTAT and a CLOSE: the handle is not left open.
    assert log.read_text().split()[1:5] == ["3", "8", "4", "3"]


def test_a_sequential_reader_asks_for_each_block_once(tmp_path):
    log = tmp_path / "log"
    with scripted("file-whole", log) as s:
        with s.open("/f", "rb") as f:
            data = b"".join(iter(lambda: f.read(100_000), b""))
    assert data == bytes(i % 251 for i in range(4 * BLOCK))
    reads = [tuple(map(int, line.split()[2:])) for line in log.read_text().splitlines()
             if line.startswith("5 ")]
    offsets = [o for o, _ in reads]
    assert len(set(offsets)) == len(offsets), reads


def test_a_relative_path_is_taken_from_the_cwd(session, server, work):
    """open() joins a relative name to chdir's directory, as every other call does."""
    (work / "sub").mkdir()
    (work / "sub" / "f").write_bytes(b"in sub")
    session.chdir(str(work / "sub"))
    with session.open("f", "rb") as f:
        assert f.read() == b"in sub"
    with session.open("g", "wb") as f:
        f.write(b"new")
    assert (work / "sub" / "g").read_bytes() == b"new"

    async def main():
        async with aio.connect_local(server[1], version=server[2]) as s:
            await s.chdir(str(work / "sub"))
            async with await s.open("f", "rb") as f:
                assert await f.read() == b"in sub"

    asyncio.run(main())


def test_asyncio_file(server, work):
    data = os.urandom(3 * BLOCK + 5).replace(b"\n", b"-") + b"\nline two\nend"
    (work / "f").write_bytes(data)

    async def main():
        async with aio.connect_local(server[1], version=server[2]) as s:
            async with await s.open(str(work / "f"), "rb") as f, \
                    await s.open(str(work / "f"), "rb") as g:
                whole, first = await asyncio.gather(f.read(), g.readline())
                assert whole == data and first == data[:3 * BLOCK + 6]
                assert [line async for line in g] == [b"line two\n", b"end"]
                await g.seek(10)
                b = bytearray(5)
                assert await g.readinto(b) == 5 and bytes(b) == data[10:15]
                assert await g.tell() == 15
                assert await g.readv([(0, 3), (len(data) - 3, 9)]) == [data[:3], data[-3:]]
                assert (await g.stat()).st_size == len(data)
                # Calls on one file take turns: two reads get the next bytes one after the other.
                await g.seek(100)
                assert b"".join(await asyncio.gather(g.read(BLOCK), g.read(BLOCK))) == \
                    data[100:100 + 2 * BLOCK]
                # A cancelled read leaves nothing out that could land later.
                await g.seek(0)
                task = asyncio.ensure_future(g.read())
                await asyncio.sleep(0)
                task.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await task
                await g.seek(7)
                assert await g.read(3 * BLOCK) == data[7:7 + 3 * BLOCK]
            async with await s.open(str(work / "w"), "w+b") as w:
                w.set_pipelined()
                assert await w.write(data) == len(data)
                await w.seek(0)
                assert await w.readline() == data[:3 * BLOCK + 6]
                await w.truncate(7)
                assert await w.tell() == 3 * BLOCK + 6
            with pytest.raises(ValueError):
                await s.open(str(work / "f"), "r")
            with pytest.raises(FileNotFoundError):
                await s.open(str(work / "missing"), "rb")

    asyncio.run(asyncio.wait_for(main(), 60))
    assert (work / "w").read_bytes() == data[:7]


def test_a_file_call_from_a_split_transfers_callback_fails(server, work, monkeypatch):
    monkeypatch.setattr(sftpengine.client, "SPLIT_SIZE", 1)
    data = os.urandom(3 * BLOCK)
    (work / "src").write_bytes(data)
    with sftpengine.connect_local(server[1], version=server[2], channels=3) as s:
        f = s.open(str(work / "src"), "rb", 0)
        # Each part's callback fails at once, and does not wait for the session the get holds.
        with pytest.raises(RuntimeError):
            s.get(str(work / "src"), str(work / "down"), progress=lambda d, t: f.read(1))
        assert f.read(3) == data[:3]
