import os
import shutil
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

import sftpengine  # noqa: E402

HERE = Path(__file__).resolve().parent
OPENSSH = "/usr/lib/openssh/sftp-server"
GESFTP = next((p for p in ("/usr/libexec/gesftpserver", "/usr/lib/gesftpserver",
                           "/usr/lib/sftp-server/gesftpserver") if os.path.exists(p)), None)

# (id, command line, version asked for): the versions each server speaks.
SERVERS = [("openssh-v3", [OPENSSH], 3)]
if GESFTP:
    SERVERS += [("gesftp-v3", [GESFTP], 3), ("gesftp-v4", [GESFTP], 4)]


@pytest.fixture(params=SERVERS, ids=[s[0] for s in SERVERS])
def server(request):
    if not os.path.exists(request.param[1][0]):
        pytest.skip(f"{request.param[1][0]} is not installed")
    return request.param


@pytest.fixture
def session(server):
    with sftpengine.connect_local(server[1], version=server[2]) as s:
        assert s.version == server[2]
        yield s


@pytest.fixture
def work(tmp_path):
    """A directory both sides see (the servers run here)."""
    d = tmp_path / "w"
    d.mkdir()
    yield d
    shutil.rmtree(d, ignore_errors=True)


def scripted(scenario, log=None, **kw):
    argv = [sys.executable, str(HERE / "scripted_server.py"), scenario]
    if log is not None:
        argv.append(str(log))
    return sftpengine.connect_local(argv, **kw)
