"""As a paramiko user meets the package: the calls paramiko has give what paramiko's give, on
the same server; and a script written for paramiko runs with only its import and connect line
changed."""

import io
import os
import select
import socket
import stat
import subprocess

import pytest

import sftpengine
from conftest import ONLY_THE_KEY, OPENSSH

paramiko = pytest.importorskip("paramiko")


class ParamikoSocket(socket.socket):
    """paramiko's SFTPClient over a plain socket: it asks for recv_ready while uploading."""

    def recv_ready(self):
        return bool(select.select([self], [], [], 0)[0])

    def get_name(self):
        return "sftp-server"


@pytest.fixture
def both():
    """paramiko's SFTPClient and ours, each on a sftp-server of its own."""
    ours, theirs = socket.socketpair()
    proc = subprocess.Popen([OPENSSH], stdin=theirs, stdout=theirs)
    theirs.close()
    theirs = paramiko.SFTPClient(ParamikoSocket(fileno=ours.detach()))
    with sftpengine.connect_local(OPENSSH) as mine:
        yield theirs, mine
    theirs.close()
    proc.wait()


def outcome(f):
    try:
        return f()
    except (IOError, paramiko.SFTPError) as e:
        return ("raises", getattr(e, "errno", None))


# Each step on a directory holding the file f (5 bytes), the directory d and the link l to f,
# one after the other in this order on the one session (chdir's directory holds on).
STEPS = {
    "chdir-getcwd": lambda s, w: (s.chdir(str(w)), s.getcwd()),
    "normalize": lambda s, w: s.normalize("d/.."),
    "listdir": lambda s, w: sorted(s.listdir()),
    # (A listing entry of the C interface carries no uid or gid: st_uid stays None there.)
    "listdir_attr": lambda s, w: sorted((a.filename, a.st_size, a.st_mode, a.st_mtime)
                                        for a in s.listdir_attr(".")),
    "stat": lambda s, w: (lambda a: (a.st_size, a.st_mode, a.st_mtime, a.st_gid))(s.stat("f")),
    "lstat": lambda s, w: stat.S_ISLNK(s.lstat("l").st_mode),
    "readlink": lambda s, w: s.readlink("l"),
    "symlink": lambda s, w: (s.symlink("f", "l2"), os.readlink(w / "l2")),
    "utime": lambda s, w: (s.utime("f", (1000, 2000)), os.stat(w / "f").st_mtime),
    "truncate": lambda s, w: (s.truncate("f", 2), (w / "f").read_bytes()),
    "chmod": lambda s, w: (s.chmod("f", 0o604), stat.S_IMODE(os.stat(w / "f").st_mode)),
    "chown": lambda s, w: s.chown("f", os.getuid(), os.getgid()),
    "putfo": lambda s, w: s.putfo(io.BytesIO(b"abc"), "p").st_size,
    "getfo": lambda s, w: s.getfo("p", io.BytesIO()),
    "mkdir": lambda s, w: (s.mkdir("n"), (w / "n").is_dir()),
    "rename": lambda s, w: (s.rename("p", "q"), sorted(os.listdir(w))),
    "posix_rename": lambda s, w: (s.posix_rename("q", "f"), (w / "f").read_bytes()),
    "rmdir": lambda s, w: (s.rmdir("n"), (w / "n").exists()),
    "remove": lambda s, w: (s.remove("l2"), os.path.lexists(w / "l2")),
    "stat-missing": lambda s, w: s.stat("missing"),
    "remove-missing": lambda s, w: s.remove("missing"),
    "listdir-missing": lambda s, w: s.listdir("missing"),
    "chdir-none": lambda s, w: (s.chdir(None), s.getcwd()),
}


def test_the_calls_paramiko_has_answer_as_paramikos_do(both, tmp_path):
    results = []
    for i, s in enumerate(both):
        w = tmp_path / str(i)
        w.mkdir()
        (w / "f").write_bytes(b"hello")
        (w / "d").mkdir()
        os.symlink("f", w / "l")
        # Paths as each session prints them: the same but for the directory's number.
        results.append({name: repr(outcome(lambda: step(s, w))).replace(str(w), "W")
                        for name, step in STEPS.items()})
    for name in STEPS:
        assert results[1][name] == results[0][name], name


PARAMIKO_SCRIPT = '''
import stat

{connect}
sftp.chdir("srv")
print(sftp.getcwd().endswith("/srv"))
for attr in sorted(sftp.listdir_attr(), key=lambda a: a.filename):
    print(attr.filename, attr.st_size, stat.S_ISDIR(attr.st_mode))
for dirpath, dirnames, filenames in sftp.walk("tree"):
    print(dirpath, sorted(dirnames), sorted(filenames))
sftp.get_r("tree", LOCAL, preserve=True)
sftp.rmtree("tree")
print(sftp.listdir())
sftp.close()
'''


def test_a_paramiko_script_runs_with_only_its_connect_line_changed(tmp_path, request, capsys):
    home = tmp_path / "home"
    (home / "srv" / "tree" / "sub").mkdir(parents=True)
    (home / "srv" / "tree" / "a.txt").write_bytes(b"a" * 10)
    (home / "srv" / "tree" / "sub" / "b.bin").write_bytes(b"b" * 20_000)
    os.utime(home / "srv" / "tree" / "a.txt", (1_000_000_000, 1_000_000_000))
    (home / "srv" / "notes").write_bytes(b"n")
    local = tmp_path / "copy"
    try:
        ssh = request.getfixturevalue("sshd")
        d = ssh["dir"]
        connect = (f"sftp = sftpengine.connect('127.0.0.1', port={ssh['port']}, "
                   f"identity={str(d / 'user')!r}, options={ONLY_THE_KEY!r}, "
                   f"known_hosts={str(d / 'known')!r})\nsftp.chdir({str(home)!r})")
    except pytest.skip.Exception:
        connect = f"sftp = sftpengine.connect_local()\nsftp.chdir({str(home)!r})"
    tree_size = os.stat(home / "srv" / "tree").st_size
    script = PARAMIKO_SCRIPT.replace("{connect}", "import sftpengine\n" + connect)
    exec(compile(script, "paramiko_script", "exec"), {"LOCAL": str(local)})
    assert capsys.readouterr().out.splitlines() == [
        "True", "notes 1 False", f"tree {tree_size} True", "tree ['sub'] ['a.txt']",
        "tree/sub [] ['b.bin']", "['notes']"]
    assert (local / "sub" / "b.bin").read_bytes() == b"b" * 20_000
    assert os.stat(local / "a.txt").st_mtime == 1_000_000_000
