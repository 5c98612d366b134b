"""How the package is found and installed, and the ssh form against the CI's sshd."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import sftpengine

PACKAGE = Path(__file__).resolve().parent.parent


def test_library_from_the_environment(tmp_path):
    env = dict(os.environ, SFTPENGINE_LIBRARY=str(tmp_path / "nothing.so"))
    r = subprocess.run([sys.executable, "-c", "import sftpengine"], cwd=PACKAGE, env=env,
                       capture_output=True, text=True)
    assert r.returncode != 0
    assert "SFTPENGINE_LIBRARY" in r.stderr and "nothing.so" in r.stderr


def test_installs_outside_a_checkout_only_without_the_library(tmp_path):
    target = tmp_path / "site"
    build = tmp_path / "src"
    shutil.copytree(PACKAGE, build, ignore=shutil.ignore_patterns("__pycache__", "tests"))
    pip = [sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-index",
           "--no-deps", "--quiet", "--target", str(target), str(build)]
    env = {k: v for k, v in os.environ.items() if k != "SFTPENGINE_BUNDLE"}
    r = subprocess.run(pip, env=env, capture_output=True, text=True)
    assert r.returncode != 0
    assert "no sftpengine checkout" in r.stdout + r.stderr
    assert "SFTPENGINE_BUNDLE=0" in r.stdout + r.stderr
    r = subprocess.run(pip, env=dict(env, SFTPENGINE_BUNDLE="0"), capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert not list((target / "sftpengine").glob("*sftpengine.*"))
    code = ("import sftpengine, sys; s = sftpengine.connect_local(); print(sftpengine.__file__);"
            "print(s.normalize('/')); s.close()")
    env = dict(os.environ, PYTHONPATH=str(target), SFTPENGINE_LIBRARY=sftpengine.library_path)
    r = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True,
                       text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == [str(target / "sftpengine" / "__init__.py"), "/"]


# Which library a package loads, given which of these are there: SFTPENGINE_LIBRARY, the one
# bundled inside the package, a build tree of its checkout.
@pytest.mark.parametrize("present, winner", [
    (("explicit", "bundled", "build"), "explicit"),
    (("bundled", "build"), "bundled"),
    (("build",), "build"),
])
def test_load_order(tmp_path, present, winner):
    tmp_path = tmp_path.resolve()
    package = tmp_path / "checkout" / "python" / "sftpengine"
    package.mkdir(parents=True)
    for source in (PACKAGE / "sftpengine").glob("*.py"):
        shutil.copy(source, package)
    places = {"explicit": tmp_path / "explicit.so", "bundled": package / "libsftpengine.so.1",
              "build": tmp_path / "checkout" / "build" / "libsftpengine.so.1"}
    places["build"].parent.mkdir()
    for name in present:
        places[name].symlink_to(sftpengine.library_path)
    env = {k: v for k, v in os.environ.items() if k != "SFTPENGINE_LIBRARY"}
    if "explicit" in present:
        env["SFTPENGINE_LIBRARY"] = str(places["explicit"])
    env["PYTHONPATH"] = str(package.parent)
    r = subprocess.run([sys.executable, "-c", "import sftpengine; print(sftpengine.library_path)"],
                       cwd=tmp_path, env=env, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == str(places[winner])


def test_ssh_checks_the_connection_unless_told_otherwise(tmp_path):
    # The stand-in for ssh notes its arguments and runs the server: the session still works.
    fake = tmp_path / "ssh"
    fake.write_text(f'#!/bin/sh\nprintf "%s\\n" "$@" > "{tmp_path}/argv"\n'
                    "exec /usr/lib/openssh/sftp-server\n")
    fake.chmod(0o755)
    for options, first in (((), "ServerAliveInterval=15"),
                           (["ServerAliveInterval=0"], "ServerAliveInterval=0")):
        with sftpengine.connect("host", options=options, ssh=str(fake)) as s:
            assert s.normalize("/") == "/"
        argv = (tmp_path / "argv").read_text().split("\n")
        alive = [a for a in argv if a.startswith("-oServerAlive")]
        # ssh takes an option's first value: the caller's wins.
        assert alive[0] == "-o" + first and "-oServerAliveCountMax=4" in alive


SSH = {k: os.environ.get("SFTPX_TEST_SSH_" + k) for k in ("PORT", "KEY", "USER")}


@pytest.mark.skipif(not all(SSH.values()), reason="SFTPX_TEST_SSH_PORT, _KEY and _USER unset")
def test_over_ssh(tmp_path):
    data = os.urandom(1 << 20)
    (tmp_path / "src").write_bytes(data)
    opts = ["StrictHostKeyChecking=no", "UserKnownHostsFile=/dev/null", "LogLevel=ERROR"]
    with sftpengine.connect(f"{SSH['USER']}@127.0.0.1", port=int(SSH["PORT"]),
                            identity=SSH["KEY"], options=opts) as s:
        s.put(str(tmp_path / "src"), str(tmp_path / "up"))
        s.get(str(tmp_path / "up"), str(tmp_path / "down"))
        assert s.stat(str(tmp_path / "up")).st_size == len(data)
        with pytest.raises(FileNotFoundError):
            s.stat(str(tmp_path / "missing"))
    assert (tmp_path / "down").read_bytes() == data
