"""The blocking session against the real servers, versions 3 and 4."""

import errno
import io
import os
import stat
import threading

import pytest

import sftpengine

BLOCK = 256 << 10
# Around the protocol's 32 KiB and the wide window's 256 KiB blocks, and past one batch.
SIZES = [0, 1, 32767, 32768, BLOCK - 1, BLOCK, BLOCK + 1, 3 * BLOCK + 17, 70 * BLOCK + 5]


@pytest.mark.parametrize("size", SIZES)
def test_put_then_get_is_byte_exact(session, work, size):
    data = os.urandom(size)
    (work / "src").write_bytes(data)
    assert session.put(str(work / "src"), str(work / "up")) == size
    assert (work / "up").read_bytes() == data
    assert session.get(str(work / "up"), str(work / "down")) == size
    assert (work / "down").read_bytes() == data


def test_file_objects_and_progress(session, work):
    data = os.urandom(5 * BLOCK + 3)
    seen = []
    assert session.put(io.BytesIO(data), str(work / "up"),
                       progress=lambda done, total: seen.append((done, total))) == len(data)
    assert (work / "up").read_bytes() == data
    # An upload from a file object of unknown size still counts what the server took.
    assert seen[-1] == (len(data), None)
    assert all(a[0] < b[0] for a, b in zip(seen, seen[1:]))

    (work / "big").write_bytes(data)
    with open(work / "big", "rb") as f:
        seen = []
        session.put(f, str(work / "up2"), progress=lambda d, t: seen.append((d, t)))
    assert seen[-1] == (len(data), len(data))

    out = io.BytesIO()
    seen = []
    assert session.get(str(work / "up"), out, progress=lambda d, t: seen.append((d, t))) \
        == len(data)
    assert out.getvalue() == data
    assert seen[-1][0] == len(data)
    assert seen[-1][1] in (len(data), None)


def test_failed_get_leaves_the_local_file_alone(session, work):
    (work / "keep").write_bytes(b"precious")
    with pytest.raises(FileNotFoundError):
        session.get(str(work / "missing"), str(work / "keep"))
    assert (work / "keep").read_bytes() == b"precious"


def test_local_failures_end_the_transfer_and_not_the_session(session, work):
    (work / "src").write_bytes(os.urandom(4 * BLOCK))

    class Full(io.RawIOBase):
        def writable(self):
            return True

        def write(self, b):
            raise OSError(errno.ENOSPC, "full")

    with pytest.raises(OSError) as e:
        session.get(str(work / "src"), Full())
    assert e.value.errno == errno.ENOSPC

    class Unreadable(io.RawIOBase):
        def __init__(self):
            self.calls = 0

        def readable(self):
            return True

        def readinto(self, b):
            self.calls += 1
            if self.calls > 2:
                raise OSError(errno.EIO, "bad sector")
            b[:] = b"y" * len(b)
            return len(b)

    with pytest.raises(OSError) as e:
        session.put(Unreadable(), str(work / "up"))
    assert e.value.errno == errno.EIO and e.value.strerror == "bad sector"

    def stop(done, total):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        session.put(str(work / "src"), str(work / "up"), progress=stop)
    with pytest.raises(RuntimeError):
        session.get(str(work / "src"), str(work / "again"),
                    progress=lambda d, t: session.stat(str(work / "src")))
    with pytest.raises(FileNotFoundError):
        session.get(str(work / "src"), str(work / "no" / "such" / "dir"))

    assert session.get(str(work / "src"), str(work / "again")) == 4 * BLOCK
    assert session.stat(str(work / "src")).st_size == 4 * BLOCK


def test_listdir(session, work):
    for name in ("a", "b c", "ünï"):
        (work / name).write_bytes(b"12345")
    (work / "sub").mkdir()
    os.symlink("a", work / "link")
    os.symlink("sub", work / "dirlink")
    os.symlink("nowhere", work / "dangling")
    for i in range(1500):  # more than one NAME packet
        (work / "sub" / f"n{i:04}").touch()
    assert sorted(session.listdir(str(work))) == sorted(os.listdir(work))
    assert sorted(session.listdir(str(work / "sub"))) == sorted(os.listdir(work / "sub"))

    entries = {e.filename: e for e in session.listdir_attr(str(work))}
    assert sorted(entries) == sorted(os.listdir(work))
    assert entries["a"].st_size == 5 and entries["a"].is_file()
    assert entries["sub"].is_dir()
    assert entries["link"].is_link and stat.S_ISLNK(entries["link"].st_mode)

    followed = {e.filename: e for e in session.listdir_attr(str(work), follow_links=True)}
    assert sorted(followed) == sorted(os.listdir(work))
    # A followed link has its target's type; a dangling one stays a link.
    assert followed["link"].is_link and followed["link"].is_file()
    assert followed["link"].st_size == 5
    assert followed["dirlink"].is_link and followed["dirlink"].is_dir()
    assert followed["dangling"].is_link and stat.S_ISLNK(followed["dangling"].st_mode)


def test_stat_and_lstat(session, work):
    (work / "f").write_bytes(b"x" * 1234)
    os.utime(work / "f", (1_000_000_000, 1_200_000_000))
    os.chmod(work / "f", 0o640)
    os.symlink("f", work / "l")
    st = session.stat(str(work / "f"))
    assert (st.st_size, st.st_mode, st.st_atime, st.st_mtime) == \
        (1234, stat.S_IFREG | 0o640, 1_000_000_000, 1_200_000_000)
    assert session.stat(str(work / "l")).st_size == 1234
    link = session.lstat(str(work / "l"))
    assert stat.S_ISLNK(link.st_mode) and link.is_link
    if session.version == 3:
        assert (st.st_uid, st.st_gid) == (os.getuid(), os.getgid())


def test_names(session, work):
    session.mkdir(str(work / "d"))
    assert (work / "d").is_dir()
    (work / "f").write_bytes(b"one")
    (work / "g").write_bytes(b"two")
    session.rename(str(work / "f"), str(work / "f2"))
    assert (work / "f2").read_bytes() == b"one"
    if session._engine.has_extension(b"posix-rename@openssh.com"):
        session.rename(str(work / "g"), str(work / "f2"))  # replaces, as os.rename
        assert (work / "f2").read_bytes() == b"two"
    session.chmod(str(work / "f2"), 0o600)
    assert stat.S_IMODE(os.stat(work / "f2").st_mode) == 0o600
    session.symlink("f2", str(work / "l"))
    assert os.readlink(work / "l") == "f2"
    assert session.readlink(str(work / "l")) == "f2"
    assert session.normalize(str(work / "d" / "..")) == str(work)
    session.remove(str(work / "l"))
    session.rmdir(str(work / "d"))
    assert sorted(os.listdir(work)) == ["f2"] + (["g"] if (work / "g").exists() else [])
    vfs = session.statvfs(str(work))
    assert vfs.f_bsize == os.statvfs(work).f_bsize


# Each call on a work directory holding the file f and the directory d with x in it.
ERRORS = {
    "stat-missing": (lambda s, w: s.stat(f"{w}/missing"), FileNotFoundError),
    "get-missing": (lambda s, w: s.get(f"{w}/missing", f"{w}/out"), FileNotFoundError),
    "remove-missing": (lambda s, w: s.remove(f"{w}/missing"), FileNotFoundError),
    "put-into-missing-dir": (lambda s, w: s.put(f"{w}/f", f"{w}/no/f"), FileNotFoundError),
    "rmdir-not-empty": (lambda s, w: s.rmdir(f"{w}/d"), OSError),
    "mkdir-exists": (lambda s, w: s.mkdir(f"{w}/d"), OSError),
    "remove-directory": (lambda s, w: s.remove(f"{w}/d"), OSError),
    "listdir-of-a-file": (lambda s, w: s.listdir(f"{w}/f"), OSError),
    "get-a-directory": (lambda s, w: s.get(f"{w}/d", f"{w}/out"), OSError),
}


@pytest.mark.parametrize("call, exc", ERRORS.values(), ids=ERRORS.keys())
def test_errors(session, work, call, exc):
    (work / "f").write_bytes(b"f")
    (work / "d").mkdir()
    (work / "d" / "x").write_bytes(b"x")
    with pytest.raises(exc) as e:
        call(session, work)
    err = e.value
    assert isinstance(err, sftpengine.SFTPError)
    assert err.errno and err.status and err.strerror
    # The server's own words (after what a look of our own found, where it says no more than
    # "Failure"), and the path that failed.
    assert err.server_message
    assert err.strerror in (err.server_message, f"{err.strerror.split(' (')[0]} (the server "
                                                f"said: {err.server_message})")
    assert err.filename and err.filename.startswith(str(work))
    assert not (work / "out").exists()


def test_mkdir_and_rmdir_say_why_where_the_server_says_failure(session, work):
    (work / "d").mkdir()
    (work / "f").write_bytes(b"")
    (work / "d" / "x").write_bytes(b"x")
    # Version 3 has no code for either: a STAT, a listing tells; version 4 has codes.
    for name in ("d", "f"):
        with pytest.raises(FileExistsError) as e:
            session.mkdir(str(work / name))
        assert e.value.errno == errno.EEXIST and e.value.filename == str(work / name)
    with pytest.raises(OSError) as e:
        session.rmdir(str(work / "d"))
    assert e.value.errno == errno.ENOTEMPTY
    # Where the look finds nothing, the server's failure stands.
    with pytest.raises(FileNotFoundError):
        session.mkdir(str(work / "no" / "d"))
    with pytest.raises(OSError) as e:
        session.rmdir(str(work / "f"))
    assert e.value.errno != errno.ENOTEMPTY


def test_paths_that_cannot_go_on_the_wire(session):
    with pytest.raises(ValueError):
        session.stat("a\0b")


def test_closed_session(server):
    s = sftpengine.connect_local(server[1], version=server[2])
    s.close()
    s.close()
    with pytest.raises(ConnectionError):
        s.stat("/")


@pytest.mark.parametrize("size", [3 * BLOCK, 3 * BLOCK + 1, 40 * BLOCK + 7])
def test_transfers_split_over_channels(server, work, monkeypatch, size):
    monkeypatch.setattr(sftpengine.client, "SPLIT_SIZE", 1)
    data = os.urandom(size)
    (work / "src").write_bytes(data)
    (work / "down").write_bytes(b"older and longer" * 100_000)
    (work / "up").write_bytes(b"older and longer" * 100_000)
    with sftpengine.connect_local(server[1], version=server[2], channels=3) as s:
        for transfer, target in ((s.get, "down"), (s.put, "up")):
            seen = []
            assert transfer(str(work / "src"), str(work / target),
                            progress=lambda d, t: seen.append((d, t))) == size
            assert (work / target).read_bytes() == data
            assert seen[-1] == (size, size)
        assert len(s._more) == 2

        def stop(done, total):
            raise KeyboardInterrupt

        for transfer in (s.get, s.put):
            with pytest.raises(KeyboardInterrupt):
                transfer(str(work / "src"), str(work / "stopped"), progress=stop)
            # A callback on any part's thread that calls the session fails, and does not wait
            # for the session the transfer holds.
            with pytest.raises(RuntimeError):
                transfer(str(work / "src"), str(work / "stopped"),
                         progress=lambda d, t: s.stat(str(work / "src")))
        with pytest.raises(FileNotFoundError):
            s.get(str(work / "missing"), str(work / "down3"))
        with pytest.raises(FileNotFoundError):
            s.put(str(work / "src"), str(work / "no" / "dir"))
        # Every channel is still in step with its server.
        assert s.get(str(work / "src"), str(work / "down4")) == size
        assert s.put(str(work / "src"), str(work / "up4")) == size
        assert (work / "down4").read_bytes() == data == (work / "up4").read_bytes()


def test_tree_transfers_split_their_large_files(server, work, monkeypatch):
    monkeypatch.setattr(sftpengine.client, "SPLIT_SIZE", 2 * BLOCK)
    (work / "t" / "d").mkdir(parents=True)
    big, small = os.urandom(5 * BLOCK + 3), os.urandom(100)
    (work / "t" / "d" / "big").write_bytes(big)
    (work / "t" / "small").write_bytes(small)
    os.utime(work / "t" / "d" / "big", (1_000_000_000, 1_100_000_000))
    with sftpengine.connect_local(server[1], version=server[2], channels=2) as s:
        s.chdir(str(work))  # the further channel has none: the split's paths are whole
        for call, src, dst in ((s.get_r, "t", work / "got"), (s.put_r, str(work / "t"), "up")):
            seen = []
            assert call(src, str(dst), preserve=True,
                        progress=lambda d, t: seen.append((d, t))) == len(big) + len(small)
            out = work / dst
            assert (out / "d" / "big").read_bytes() == big
            assert (out / "small").read_bytes() == small
            assert os.stat(out / "d" / "big").st_mtime == 1_100_000_000
            assert seen[-1] == (len(big) + len(small),) * 2
        assert len(s._more) == 1


def test_a_split_put_of_a_file_that_shrinks_fails(server, work, monkeypatch):
    monkeypatch.setattr(sftpengine.client, "SPLIT_SIZE", 1)
    # Two ranges of 80 blocks, more than the 64 read ahead of the first acknowledgement: each
    # range reads on past the point where the file was cut.
    size = 160 * BLOCK
    (work / "src").write_bytes(os.urandom(size))

    def shrink(done, total):
        os.truncate(work / "src", BLOCK)

    with sftpengine.connect_local(server[1], version=server[2], channels=2) as s:
        with pytest.raises(OSError) as e:
            s.put(str(work / "src"), str(work / "up"), progress=shrink)
        assert f"before its size of {size}" in e.value.strerror
        assert s.put(str(work / "src"), str(work / "up")) == BLOCK


def test_threads_share_a_session(session, work):
    data = os.urandom(3 * BLOCK + 5)
    (work / "f").write_bytes(data)
    errors = []

    def worker(k):
        try:
            for i in range(15):
                assert session.stat(str(work / "f")).st_size == len(data)
                assert session.get(str(work / "f"), str(work / f"down{k}")) == len(data)
                assert "f" in session.listdir(str(work))
                session.put(str(work / "f"), str(work / f"up{k}"))
        except BaseException as e:  # noqa: B902 - the main thread reports it
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for k in range(4):
        assert (work / f"down{k}").read_bytes() == data == (work / f"up{k}").read_bytes()
