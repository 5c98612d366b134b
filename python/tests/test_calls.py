"""The calls of paramiko's and os's names against the real servers, versions 3 and 4, each case
run by the blocking session and by the asyncio one (through a blocking front of its own)."""

import asyncio
import errno
import inspect
import io
import os
import stat
import time

import pytest

import sftpengine
from sftpengine import aio


class Blocking:
    """An AsyncSFTPClient whose calls run to their end on a loop of its own, so that the
    table's cases run on it unchanged; an async iterator comes back as a list."""

    def __init__(self, argv, version):
        self.loop = asyncio.new_event_loop()
        self.s = self.loop.run_until_complete(aio.connect_local(argv, version=version))

    def __getattr__(self, name):
        attr = getattr(self.s, name)
        if not callable(attr):
            return attr

        async def collect(it):
            return [x async for x in it]

        def call(*args, **kwargs):
            r = attr(*args, **kwargs)
            if inspect.isasyncgen(r):
                return self.loop.run_until_complete(collect(r))
            return self.loop.run_until_complete(r) if inspect.iscoroutine(r) else r
        return call

    def close(self):
        self.loop.run_until_complete(self.s.close())
        self.loop.close()


@pytest.fixture(params=["blocking", "asyncio"])
def client(request, server):
    s = (sftpengine.connect_local(server[1], version=server[2]) if request.param == "blocking"
         else Blocking(server[1], server[2]))
    yield s
    s.close()


def tree(w):
    """w/t: files of several sizes, an empty file and directory, a nested directory, a link
    to a file and to a directory inside, and one to a directory outside."""
    t = w / "t"
    (t / "a" / "b").mkdir(parents=True)
    (t / "empty").mkdir()
    (t / "f0").write_bytes(b"")
    (t / "f1").write_bytes(os.urandom(1000))
    (t / "a" / "f2").write_bytes(os.urandom(300_000))
    (t / "a" / "b" / "f3").write_bytes(os.urandom(5))
    (w / "outside").mkdir()
    (w / "outside" / "keep").write_bytes(b"keep")
    os.symlink("f1", t / "lf")
    os.symlink("a", t / "ld")
    os.symlink(str(w / "outside"), t / "a" / "lout")
    os.chmod(t / "a" / "f2", 0o640)
    os.utime(t / "a" / "f2", (1_500_000_000, 1_600_000_000))
    os.chmod(t / "a", 0o750)
    os.utime(t / "a", (1_400_000_000, 1_400_000_000))
    return t


def local_walk(top, strip):
    return sorted((d[len(strip):], sorted(dirs), sorted(files))
                  for d, dirs, files in os.walk(top))


def case_chdir(s, w):
    assert s.getcwd() is None
    (w / "d").mkdir()
    (w / "f").write_bytes(b"hello")
    s.chdir(str(w))
    assert s.getcwd() == s.normalize(str(w)) == s.normalize(".")
    # Relative paths of every kind of call are the cwd's.
    assert s.stat("f").st_size == 5 and s.listdir("d") == []
    s.put(io.BytesIO(b"up"), "d/up")
    assert (w / "d" / "up").read_bytes() == b"up"
    s.chdir("d")
    assert s.getcwd() == str(w / "d") and s.isfile("up")
    s.symlink("up", "link")  # the target as given, beside the link
    assert os.readlink(w / "d" / "link") == "up"
    with pytest.raises(NotADirectoryError):
        s.chdir("up")
    with pytest.raises(FileNotFoundError):
        s.chdir("missing")
    assert s.getcwd() == str(w / "d")  # a failed chdir leaves it
    s.chdir(None)
    assert s.getcwd() is None and s.normalize(".") != str(w / "d")


def case_kinds(s, w):
    (w / "d").mkdir()
    (w / "f").write_bytes(b"")
    os.symlink("d", w / "ld")
    os.symlink("missing", w / "dangling")
    # name: exists, isdir, isfile, islink
    for name, expected in {"d": (True, True, False, False), "f": (True, False, True, False),
                           "ld": (True, True, False, True),
                           "dangling": (False, False, False, True),
                           "missing": (False, False, False, False)}.items():
        p = str(w / name)
        assert (s.exists(p), s.isdir(p), s.isfile(p), s.islink(p)) == expected, name


def case_makedirs(s, w):
    s.makedirs(str(w / "a" / "b" / "c"))
    assert (w / "a" / "b" / "c").is_dir()
    with pytest.raises(FileExistsError):
        s.makedirs(str(w / "a" / "b"))
    s.makedirs(str(w / "a" / "b"), exist_ok=True)
    (w / "f").write_bytes(b"")
    with pytest.raises(FileExistsError):  # a file is no directory, exist_ok or not
        s.makedirs(str(w / "f"), exist_ok=True)
    with pytest.raises(OSError):
        s.makedirs(str(w / "f" / "x"), exist_ok=True)
    s.makedirs(str(w / "m" / "n"), mode=0o700)
    assert stat.S_IMODE(os.stat(w / "m" / "n").st_mode) == 0o700
    s.mkdir(str(w / "p"), 0o750)
    assert stat.S_IMODE(os.stat(w / "p").st_mode) == 0o750


def case_attributes(s, w):
    f = w / "f"
    f.write_bytes(b"0123456789")
    s.utime(str(f), (1_000_000_000, 1_200_000_000))
    st = os.stat(f)
    assert (st.st_atime, st.st_mtime) == (1_000_000_000, 1_200_000_000)
    s.utime(str(f))
    assert abs(os.stat(f).st_mtime - time.time()) < 5
    s.truncate(str(f), 4)
    assert f.read_bytes() == b"0123"
    s.truncate(str(f), 6)
    assert f.read_bytes() == b"0123\0\0"
    # Owners: numeric ids go in version 3, names in version 4; the other form cannot.
    me = os.stat(f)
    if s.version == 3:
        s.chown(str(f), me.st_uid, me.st_gid)
        with pytest.raises(OSError) as e:
            s.chown(str(f), "root", "root")
    else:
        import grp
        import pwd
        s.chown(str(f), pwd.getpwuid(me.st_uid).pw_name, grp.getgrgid(me.st_gid).gr_name)
        with pytest.raises(OSError) as e:
            s.chown(str(f), me.st_uid, me.st_gid)
    assert e.value.errno == errno.ENOTSUP
    assert (os.stat(f).st_uid, os.stat(f).st_gid) == (me.st_uid, me.st_gid)
    with pytest.raises(FileNotFoundError):
        s.utime(str(w / "missing"), (1, 1))


def case_file_objects(s, w):
    data = os.urandom(700_000)
    seen = []
    a = s.putfo(io.BytesIO(data), str(w / "up"), callback=lambda d, t: seen.append(d))
    assert a.st_size == len(data) and seen[-1] == len(data)
    assert (w / "up").read_bytes() == data
    out = io.BytesIO()
    assert s.getfo(str(w / "up"), out) == len(data) and out.getvalue() == data
    assert s.putfo(io.BytesIO(b"x"), str(w / "x"), confirm=False).st_size == 1


def case_links_copies_renames(s, w):
    (w / "f").write_bytes(b"data")
    s.hardlink(str(w / "f"), str(w / "h"))  # os.link's order
    assert os.stat(w / "h").st_ino == os.stat(w / "f").st_ino
    (w / "g").write_bytes(b"old")
    s.posix_rename(str(w / "h"), str(w / "g"))  # replaces g
    assert (w / "g").read_bytes() == b"data" and not (w / "h").exists()
    assert s.put(io.BytesIO(b"synced"), str(w / "s"), fsync=True) == 6
    assert (w / "s").read_bytes() == b"synced"
    if s._engine.has_extension(b"copy-data"):
        s.copy(str(w / "f"), str(w / "c"))
        assert (w / "c").read_bytes() == b"data"
        # Onto itself, by any name, copy-data would empty it.
        for same in ("c", "./c", "../w/c"):
            with pytest.raises(OSError) as e:
                s.copy(str(w / "c"), str(w / same))
            assert e.value.errno == errno.EINVAL
        assert (w / "c").read_bytes() == b"data"
    else:
        with pytest.raises(OSError) as e:
            s.copy(str(w / "f"), str(w / "c"))
        assert e.value.errno == errno.ENOTSUP and not (w / "c").exists()


def case_walk(s, w):
    t = tree(w)
    strip = str(w)
    got = sorted((d[len(strip):], sorted(dirs), sorted(files))
                 for d, dirs, files in s.walk(str(t)))
    assert got == local_walk(t, strip)
    # Top-down lists a directory before what is in it; bottom-up after.
    down = [d for d, _, _ in s.walk(str(t))]
    up = [d for d, _, _ in s.walk(str(t), topdown=False)]
    assert down[0] == str(t) and up[-1] == str(t)
    assert down.index(str(t / "a")) < down.index(str(t / "a" / "b"))
    assert up.index(str(t / "a" / "b")) < up.index(str(t / "a"))
    followed = sorted(d[len(strip):] for d, _, _ in s.walk(str(t), followlinks=True))
    assert followed == sorted(d[len(strip):] for d, _, _ in os.walk(t, followlinks=True))
    errors = []
    assert list(s.walk(str(w / "missing"), onerror=errors.append)) == []
    assert len(errors) == 1 and isinstance(errors[0], FileNotFoundError)


def case_listdir_iter(s, w):
    for i in range(300):
        (w / f"n{i}").write_bytes(b"x" * i)
    entries = list(s.listdir_iter(str(w)))
    assert sorted(e.filename for e in entries) == sorted(os.listdir(w))
    assert {e.filename: e.st_size for e in entries}["n299"] == 299
    with pytest.raises(FileNotFoundError):
        list(s.listdir_iter(str(w / "missing")))


def case_rmtree(s, w):
    t = tree(w)
    s.rmtree(str(t))
    assert not t.exists() and not os.path.lexists(t)
    # The link out of the tree went; what it pointed to stays.
    assert (w / "outside" / "keep").read_bytes() == b"keep"
    with pytest.raises(FileNotFoundError):
        s.rmtree(str(w / "missing"))


def case_get_r(s, w):
    t = tree(w)
    seen = []
    moved = s.get_r(str(t), str(w / "got"), preserve=True,
                    progress=lambda done, total: seen.append((done, total)))
    files = {"f0": 0, "f1": 1000, "a/f2": 300_000, "a/b/f3": 5}
    assert moved == sum(files.values())
    assert seen[-1] == (moved, moved) and all(a[0] < b[0] for a, b in zip(seen, seen[1:]))
    # Directories and regular files, byte for byte; links left out.
    got = w / "got"
    assert local_walk(got, str(got)) == [("", ["a", "empty"], ["f0", "f1"]),
                                         ("/a", ["b"], ["f2"]), ("/a/b", [], ["f3"]),
                                         ("/empty", [], [])]
    for name in files:
        assert (got / name).read_bytes() == (t / name).read_bytes()
    # Times and permission bits, of files and of directories.
    for name in ("a/f2", "a"):
        mine, theirs = os.stat(got / name), os.stat(t / name)
        assert (int(mine.st_mtime), stat.S_IMODE(mine.st_mode)) == \
            (int(theirs.st_mtime), stat.S_IMODE(theirs.st_mode)), name
    # Without preserve, the times are the copy's own.
    s.get_r(str(t), str(w / "plain"))
    assert os.stat(w / "plain" / "a" / "f2").st_mtime > 1_600_000_000
    with pytest.raises(NotADirectoryError):
        s.get_r(str(t / "f1"), str(w / "nowhere"))
    with pytest.raises(FileNotFoundError):
        s.get_r(str(w / "missing"), str(w / "nowhere"))


def case_put_r(s, w):
    t = tree(w)
    os.chmod(t / "f1", 0o600)
    moved = s.put_r(str(t), str(w / "up" / "deep"), preserve=True)
    assert moved == 302_005
    up = w / "up" / "deep"
    # A link to a file is read through; a link to a directory is not entered.
    assert local_walk(up, str(up)) == [("", ["a", "empty"], ["f0", "f1", "lf"]),
                                       ("/a", ["b"], ["f2"]), ("/a/b", [], ["f3"]),
                                       ("/empty", [], [])]
    assert (up / "lf").read_bytes() == (t / "f1").read_bytes()
    for name in ("a/f2", "f1", "a"):
        mine, theirs = os.stat(up / name), os.stat(t / name)
        assert (int(mine.st_mtime), stat.S_IMODE(mine.st_mode)) == \
            (int(theirs.st_mtime), stat.S_IMODE(theirs.st_mode)), name
    # Into a tree that is there: files replaced, directories kept.
    (t / "f1").write_bytes(b"new")
    s.put_r(str(t), str(up))
    assert (up / "f1").read_bytes() == b"new"


CASES = {name[5:]: f for name, f in dict(globals()).items() if name.startswith("case_")}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_call(client, work, case):
    case(client, work)


def test_tree_calls_refuse_names_that_climb_out(tmp_path):
    from conftest import scripted
    local = tmp_path / "a" / "b"
    with scripted("escape-tree") as s:
        for call in (lambda: s.get_r("/d", str(local)), lambda: s.rmtree("/d"),
                     lambda: list(s.walk("/d"))):
            with pytest.raises(OSError) as e:
                call()
            assert e.value.errno == errno.EINVAL and "../../escaped" in e.value.strerror
    assert not (tmp_path / "escaped").exists()
    assert not [p for p in tmp_path.rglob("*") if p.is_file()]


def test_tree_calls_stop_at_a_depth_no_tree_has(tmp_path):
    """A server whose every directory holds another: get_r and rmtree stop 64 levels down
    (ELOOP), as OpenSSH's sftp does, where they would list for ever."""
    from conftest import scripted
    with scripted("deep-tree") as s:
        for call in (lambda: s.get_r("/d", str(tmp_path / "copy")), lambda: s.rmtree("/d")):
            with pytest.raises(OSError) as e:
                call()
            assert e.value.errno == errno.ELOOP
